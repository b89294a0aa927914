#pragma once
/* Sound cards: numbering, registration, disconnect and the /proc/asound view. */
#include <sound/asound.h>
#include <linux/device.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/types.h>

#define SNDRV_CARDS 8
#define SNDRV_DEFAULT_IDX1 (-1)
#define SNDRV_DEFAULT_STR1 NULL

struct snd_card {
	int number;
	char id[16];
	char driver[16];
	char shortname[32];
	char longname[80];
	char mixername[80];
	char components[128];
	struct module *module;
	void *private_data;
	void (*private_free)(struct snd_card *card);
	struct device *dev;     /* the parent device */
	bool registered;
	bool shutdown;          /* disconnected: files see -ENODEV */
	struct mutex controls_lock;
	void *vesk;             /* the stand-in's bookkeeping */
};

int snd_card_new(struct device *parent, int idx, const char *xid, struct module *module, int extra_size,
		 struct snd_card **card_ret);
int snd_card_register(struct snd_card *card);
/* Stops every open stream, releases it from the driver and hides the card. */
void snd_card_disconnect(struct snd_card *card);
void snd_card_disconnect_sync(struct snd_card *card);
int snd_card_free(struct snd_card *card);
static inline void snd_card_set_dev(struct snd_card *card, struct device *dev) { card->dev = dev; }

/* Card by number while it is registered; NULL otherwise. */
struct snd_card *snd_card_ref(int idx);
