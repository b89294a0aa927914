// SPDX-License-Identifier: GPL-2.0
/*
 * Firmware mode and the call path. Without an IOMMU for the ABOX there is no
 * firmware mode: the engines belong to the AP, buffers use bus addresses,
 * the call path stays down and the gateway has nothing to apply.
 */
#include <sound/soc.h>

#include "abox.h"

int abox_fw_probe(struct abox_data *abox)
{
	return 0;
}

bool abox_dma_fw_owned(struct abox_data *abox, struct abox_dma *dma)
{
	return dma->shared && abox->fw_running && !abox->ap_owns;
}

void abox_gw_update(struct abox_data *abox)
{
	/* The gateway is wanted only while a call is up, and no call comes up here. */
}

static int abox_call_active_get(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol)
{
	struct snd_soc_component *component = snd_soc_kcontrol_component(kcontrol);
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);

	ucontrol->value.integer.value[0] = abox->in_call;
	return 0;
}

static int abox_ul_switch_get(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol)
{
	struct snd_soc_component *component = snd_soc_kcontrol_component(kcontrol);
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);

	ucontrol->value.integer.value[0] = abox->ul_switch;
	return 0;
}

static int abox_ul_switch_put(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol)
{
	struct snd_soc_component *component = snd_soc_kcontrol_component(kcontrol);
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	bool on = ucontrol->value.integer.value[0] != 0;

	if (on == abox->ul_switch)
		return 0;
	abox->ul_switch = on;
	abox_gw_update(abox);
	return 1;
}

const struct snd_kcontrol_new abox_controls[2] = {
	{
		.iface = SNDRV_CTL_ELEM_IFACE_MIXER,
		.name = "Call Active",
		.access = SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_VOLATILE,
		.info = snd_ctl_boolean_mono_info,
		.get = abox_call_active_get,
	},
	{
		.iface = SNDRV_CTL_ELEM_IFACE_MIXER,
		.name = "Call Uplink Switch",
		.info = snd_ctl_boolean_mono_info,
		.get = abox_ul_switch_get,
		.put = abox_ul_switch_put,
	},
};
