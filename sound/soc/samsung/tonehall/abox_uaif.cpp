// SPDX-License-Identifier: GPL-2.0
/*
 * The serial audio ports UAIF0 and UAIF1 and the four CPU DAIs: format
 * checks, the bit-clock divider and the port control words.
 */
#include <sound/pcm_params.h>
#include <sound/soc.h>

#include "abox.h"

// Provides the DAI operations for the two serial ports: set_fmt records the format per DAI id,
// hw_params programs the bit-clock divider and the port's control words and sets its enable bit,
// trigger switches the direction bit in CTRL0, and hw_free clears the enable bit. The call
// downlink and uplink DAIs have no operations, so these callbacks run only for ids 0 and 1.
#define UAIF_CTRL0_PARAMS 0x01000014
#define UAIF_CTRL1_DSP_A BIT(22)
#define UAIF_CTRL1_BCLK_NORMAL BIT(23)

static int abox_uaif_set_fmt(struct snd_soc_dai *dai, unsigned int fmt)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_dai_get_drvdata(dai);

	switch (fmt & SND_SOC_DAIFMT_FORMAT_MASK) {
	case SND_SOC_DAIFMT_I2S:
	case SND_SOC_DAIFMT_DSP_A:
		break;
	default:
		return -EINVAL;
	}
	// Only the CBP_CFP clock-provider setting is accepted.
	if ((fmt & SND_SOC_DAIFMT_CLOCK_PROVIDER_MASK) != SND_SOC_DAIFMT_CBP_CFP)
		return -EINVAL;
	// Kept per DAI id for hw_params; no register is written here.
	abox->uaif_fmt[dai->id] = fmt;
	return 0;
}

static int abox_uaif_hw_params(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params,
			       struct snd_soc_dai *dai)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_dai_get_drvdata(dai);
	unsigned int id = (unsigned int)dai->id;
	u32 fmt = abox->uaif_fmt[id];
	int w = params_physical_width(params);
	u32 c = params_channels(params);
	u32 r = params_rate(params);
	int ret;

	if (w != 16 && w != 24 && w != 32)
		return -EINVAL;
	unsigned long bclk = (unsigned long)w * c * r;
	// The divider must be exact: width × channels × rate has to divide ABOX_AUDIF_HZ. Example:
	// 32-bit stereo at 48 kHz needs 3072000 Hz.
	if (!bclk || ABOX_AUDIF_HZ % bclk) {
		dev_err(dai->dev, "BCLK %lu Hz not reachable\n", bclk);
		return -EINVAL;
	}
	// The register takes the ratio minus one: a ratio of 8 writes 7.
	u32 div = (u32)(ABOX_AUDIF_HZ / bclk - 1);
	abox_trace(abox, "uaif%u hw_params: div %u", id, div);
	writel(div, abox_cmu(abox, CMU_UAIF_DIV(id)));
	ret = abox_cmu_div_wait(abox, CMU_UAIF_DIV(id));
	if (ret)
		return ret;

	// Channels minus 1 in bits 18 to 20, width minus 1 in bits 12 to 17, (width − 8) | (channels −
	// 1) in bits 24 to 28; 32-bit stereo gives 0x1905F000.
	u32 ctrl1 = ((c - 1) & 0x7) << 18 | (((u32)w - 1) & 0x3F) << 12 | ((((u32)w - 8) | (c - 1)) & 0x1F) << 24;
	if ((fmt & SND_SOC_DAIFMT_FORMAT_MASK) == SND_SOC_DAIFMT_DSP_A)
		ctrl1 |= UAIF_CTRL1_DSP_A | ((u32)w - 1) | ((u32)w - 1) << 6;
	// Non-inverted clocks set BCLK_NORMAL; IB_NF leaves it clear and any other inversion is
	// refused.
	switch (fmt & SND_SOC_DAIFMT_INV_MASK) {
	case SND_SOC_DAIFMT_NB_NF:
		ctrl1 |= UAIF_CTRL1_BCLK_NORMAL;
		break;
	case SND_SOC_DAIFMT_IB_NF:
		break;
	default:
		return -EINVAL;
	}

	abox_trace(abox, "uaif%u hw_params: ctrl", id);
	abox_writel(abox, ABOX_UAIF_CTRL1(id), ctrl1);
	// CTRL0 is rewritten with bits 0 and 1 clear, so the port stays idle until trigger sets one.
	abox_writel(abox, ABOX_UAIF_CTRL0(id), UAIF_CTRL0_PARAMS);
	if (id == 1)
		abox_writel(abox, ABOX_UAIF1_EXTRA, 0);
	// Sets the port's bit, id + 2, which hw_free clears.
	abox_rmw(abox, ABOX_UAIF_ENABLE, 0, BIT(id + 2));
	dev_dbg(dai->dev, "UAIF%u %u ch x %u bit, BCLK %lu Hz, CTRL1 0x%08x\n", id, c, w, bclk, ctrl1);
	return 0;
}

static int abox_uaif_hw_free(struct snd_pcm_substream *substream, struct snd_soc_dai *dai)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_dai_get_drvdata(dai);

	abox_trace(abox, "uaif%d hw_free", dai->id);
	abox_rmw(abox, ABOX_UAIF_ENABLE, BIT(dai->id + 2), 0);
	return 0;
}

static int abox_uaif_trigger(struct snd_pcm_substream *substream, int cmd, struct snd_soc_dai *dai)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_dai_get_drvdata(dai);
	// Bit 0 of CTRL0 for playback, bit 1 for capture.
	u32 enable = substream->stream == SNDRV_PCM_STREAM_PLAYBACK ? BIT(0) : BIT(1);

	abox_trace(abox, "uaif%d trigger %d", dai->id, cmd);
	switch (cmd) {
	case SNDRV_PCM_TRIGGER_START:
	case SNDRV_PCM_TRIGGER_PAUSE_RELEASE:
		abox_rmw(abox, ABOX_UAIF_CTRL0(dai->id), 0, enable);
		return 0;
	case SNDRV_PCM_TRIGGER_STOP:
	case SNDRV_PCM_TRIGGER_PAUSE_PUSH:
	case SNDRV_PCM_TRIGGER_SUSPEND:
		abox_rmw(abox, ABOX_UAIF_CTRL0(dai->id), enable, 0);
		return 0;
	// Any other command, resume included, returns -EINVAL.
	default:
		return -EINVAL;
	}
}

static const struct snd_soc_dai_ops abox_uaif_ops = {
	.set_fmt = abox_uaif_set_fmt,
	.hw_params = abox_uaif_hw_params,
	.hw_free = abox_uaif_hw_free,
	.trigger = abox_uaif_trigger,
};

// Each .id indexes uaif_fmt and the per-port registers in the callbacks.
struct snd_soc_dai_driver abox_dais[4] = {
	{
		.name = "abox-uaif0",
		.id = 0,
		.ops = &abox_uaif_ops,
		.capture = {.stream_name = "UAIF0 Capture", .formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S32_LE,
			    .rates = SNDRV_PCM_RATE_48000, .channels_min = 2, .channels_max = 2},
	},
	{
		.name = "abox-uaif1",
		.id = 1,
		.ops = &abox_uaif_ops,
		.playback = {.stream_name = "UAIF1 Playback", .formats = SNDRV_PCM_FMTBIT_S32_LE,
			     .rates = SNDRV_PCM_RATE_48000, .channels_min = 2, .channels_max = 4},
	},
	{
		.name = "abox-call-dl",
		.id = 2,
		.capture = {.stream_name = "Call Downlink Capture", .formats = SNDRV_PCM_FMTBIT_S16_LE,
			    .rates = SNDRV_PCM_RATE_16000 | SNDRV_PCM_RATE_32000, .channels_min = 2, .channels_max = 2},
	},
	{
		.name = "abox-call-ul",
		.id = 3,
		.playback = {.stream_name = "Call Uplink Playback", .formats = SNDRV_PCM_FMTBIT_S32_LE,
			     .rates = SNDRV_PCM_RATE_48000, .channels_min = 2, .channels_max = 4},
	},
};
