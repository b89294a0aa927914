#pragma once
/* ASoC jacks: a card's jack whose status drivers report by mask. */
#include <sound/jack.h>
#include <linux/mutex.h>

struct snd_soc_card;

struct snd_soc_jack {
	struct mutex mutex;
	struct snd_jack *jack;
	struct snd_soc_card *card;
	int status;
};

int snd_soc_card_jack_new(struct snd_soc_card *card, const char *id, int type, struct snd_soc_jack *jack);
/* Changes the bits of mask to those of status; may sleep. */
void snd_soc_jack_report(struct snd_soc_jack *jack, int status, int mask);
