// Jacks and their controls: "<name> Jack", a read-only boolean on the card
// that follows the reported status and tells subscribed control devices
// when it changes. The ASoC jack adds status by mask under a mutex.
#include <sound/control.h>
#include <sound/jack.h>
#include <sound/soc.h>

#include <linux/slab.h>
#include <linux/string.h>

#include <cstdio>

namespace {

int jack_ctl_get(struct snd_kcontrol *kctl, struct snd_ctl_elem_value *ucontrol)
{
	ucontrol->value.integer.value[0] = (long)kctl->private_value;
	return 0;
}

void jack_ctl_free(struct snd_kcontrol *kctl)
{
	auto *jack = static_cast<snd_jack *>(kctl->private_data);
	kfree((void *)jack->id);
	kfree(jack);
}

} // namespace

int snd_jack_new(struct snd_card *card, const char *id, int type, struct snd_jack **jjack, bool initial_kctl,
		 bool)
{
	auto *jack = static_cast<snd_jack *>(kzalloc(sizeof(snd_jack), GFP_KERNEL));
	if (!jack)
		return -ENOMEM;
	jack->id = kstrdup(id, GFP_KERNEL);
	jack->card = card;
	jack->type = type;
	if (!jack->id) {
		kfree(jack);
		return -ENOMEM;
	}
	if (initial_kctl) {
		char name[SNDRV_CTL_ELEM_ID_NAME_MAXLEN];
		snprintf(name, sizeof(name), "%s Jack", id);
		struct snd_kcontrol_new knew = {};
		knew.iface = SNDRV_CTL_ELEM_IFACE_CARD;
		knew.name = name;
		knew.access = SNDRV_CTL_ELEM_ACCESS_READ;
		knew.info = snd_ctl_boolean_mono_info;
		knew.get = jack_ctl_get;
		struct snd_kcontrol *kctl = snd_ctl_new1(&knew, jack);
		if (!kctl) {
			kfree((void *)jack->id);
			kfree(jack);
			return -ENOMEM;
		}
		kctl->private_free = jack_ctl_free;
		// The control owns the jack from here on: it goes with the card.
		if (int err = snd_ctl_add(card, kctl))
			return err;
		jack->kctl = kctl;
	}
	*jjack = jack;
	return 0;
}

void snd_jack_report(struct snd_jack *jack, int status)
{
	if (!jack)
		return;
	jack->hw_status_cache = status;
	if (!jack->kctl)
		return;
	unsigned long present = (status & jack->type) ? 1 : 0;
	if (jack->kctl->private_value == present)
		return;
	jack->kctl->private_value = present;
	snd_ctl_notify(jack->card, SNDRV_CTL_EVENT_MASK_VALUE, &jack->kctl->id);
}

int snd_soc_card_jack_new(struct snd_soc_card *card, const char *id, int type, struct snd_soc_jack *jack)
{
	mutex_init(&jack->mutex);
	jack->card = card;
	jack->status = 0;
	int ret = snd_jack_new(card->snd_card, id, type, &jack->jack, true, false);
	if (ret)
		dev_err(card->dev, "ASoC: error on %s: %d\n", id, ret);
	return ret;
}

void snd_soc_jack_report(struct snd_soc_jack *jack, int status, int mask)
{
	if (!jack || !jack->jack)
		return;
	mutex_lock(&jack->mutex);
	jack->status &= ~mask;
	jack->status |= status & mask;
	snd_jack_report(jack->jack, jack->status);
	mutex_unlock(&jack->mutex);
}
