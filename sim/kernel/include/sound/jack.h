#pragma once
/* Jacks: what is plugged into a card's connectors, seen by user space as "<name> Jack" controls. */
#include <sound/core.h>

struct snd_kcontrol;

enum snd_jack_types {
	SND_JACK_HEADPHONE = 0x0001,
	SND_JACK_MICROPHONE = 0x0002,
	SND_JACK_HEADSET = SND_JACK_HEADPHONE | SND_JACK_MICROPHONE,
	SND_JACK_LINEOUT = 0x0004,
	SND_JACK_MECHANICAL = 0x0008,
	SND_JACK_VIDEOOUT = 0x0010,
	SND_JACK_AVOUT = SND_JACK_LINEOUT | SND_JACK_VIDEOOUT,
	SND_JACK_LINEIN = 0x0020,
};

struct snd_jack {
	struct snd_card *card;
	const char *id;
	int type;
	int hw_status_cache;
	struct snd_kcontrol *kctl;
};

/* With initial_kctl, the control "<id> Jack" comes with the jack. */
int snd_jack_new(struct snd_card *card, const char *id, int type, struct snd_jack **jack, bool initial_kctl,
		 bool phantom_jack);
void snd_jack_report(struct snd_jack *jack, int status);
