// SPDX-License-Identifier: GPL-2.0
/*
 * The handset's sound card "Vesk": the ABOX serial ports and call DAIs, the
 * CS47L93 codec for the microphones and the headphone, and the two CS35L41
 * speaker amplifiers on one TDM bus.
 */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <sound/pcm_params.h>
#include <sound/soc.h>

#define VESK_SYSCLK 1
#define VESK_SYSCLK_SRC_FLL1 4
#define VESK_FLL1 1
#define VESK_FLL1_SRC_MCLK1 0
#define VESK_MCLK1_HZ 26000000
#define VESK_SYSCLK_HZ 98304000

// DAPM calls this for every context on the card, so it acts only when the context belongs to the
// codec of link 0. Going to OFF stops SYSCLK and then FLL1. Going from OFF to STANDBY does the
// reverse: it starts FLL1 from the 26 MHz MCLK1 at 98.304 MHz, then puts SYSCLK on FLL1 at that
// rate. Other levels change nothing.
static int vesk_set_bias_level(struct snd_soc_card *card, struct snd_soc_dapm_context *dapm,
			       enum snd_soc_bias_level level)
{
	struct snd_soc_pcm_runtime *rtd = snd_soc_get_pcm_runtime(card, &card->dai_link[0]);
	struct snd_soc_component *codec;
	int ret;

	// Until link 0 has a runtime there is no codec to clock, so this returns success.
	if (!rtd)
		return 0;
	codec = snd_soc_rtd_to_codec(rtd, 0)->component;
	// The card's and the amplifiers' DAPM contexts return here, so only the codec's context drives
	// the clocks.
	if (dapm->dev != codec->dev)
		return 0;

	switch (level) {
	case SND_SOC_BIAS_OFF:
		ret = snd_soc_component_set_sysclk(codec, VESK_SYSCLK, VESK_SYSCLK_SRC_FLL1, 0, 0);
		// A SYSCLK failure is only logged, so FLL1 is still stopped after it.
		if (ret)
			dev_err(card->dev, "Failed to stop SYSCLK: %d\n", ret);
		ret = snd_soc_component_set_pll(codec, VESK_FLL1, 0, 0, 0);
		if (ret) {
			dev_err(card->dev, "Failed to stop FLL1: %d\n", ret);
			return ret;
		}
		break;
	case SND_SOC_BIAS_STANDBY:
		// STANDBY is also reached on the way down from PREPARE, so the clocks are started only on
		// the OFF to STANDBY step and are never reprogrammed while running.
		if (dapm->bias_level != SND_SOC_BIAS_OFF)
			break;
		ret = snd_soc_component_set_pll(codec, VESK_FLL1, VESK_FLL1_SRC_MCLK1, VESK_MCLK1_HZ, VESK_SYSCLK_HZ);
		if (ret) {
			dev_err(card->dev, "Failed to start FLL1: %d\n", ret);
			return ret;
		}
		ret = snd_soc_component_set_sysclk(codec, VESK_SYSCLK, VESK_SYSCLK_SRC_FLL1, VESK_SYSCLK_HZ, 0);
		if (ret) {
			dev_err(card->dev, "Failed to set SYSCLK: %d\n", ret);
			return ret;
		}
		break;
	default:
		break;
	}
	return 0;
}

// The TDM bit clock is rate × channels × physical width, for example 48000 × 2 × 32 = 3072000 Hz.
// Each amplifier takes it as both its component sysclk and its DAI sysclk. Each amplifier then
// takes the TDM slot equal to its position in the link's codec list, so amp 0 uses slot 0 and amp
// 1 uses slot 1.
static int vesk_amp_hw_params(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params)
{
	struct snd_soc_pcm_runtime *rtd = snd_soc_substream_to_rtd(substream);
	unsigned int bclk = params_rate(params) * params_channels(params) * params_physical_width(params);
	struct snd_soc_dai *dai;
	unsigned int i;
	int ret;

	for_each_rtd_codec_dais(rtd, i, dai) {
		// This is a local copy because set_channel_map takes a pointer to a slot list.
		unsigned int slot = i;

		ret = snd_soc_component_set_sysclk(dai->component, 0, 0, bclk, 0);
		if (!ret)
			ret = snd_soc_dai_set_sysclk(dai, 0, bclk, SND_SOC_CLOCK_IN);
		if (!ret)
			ret = snd_soc_dai_set_channel_map(dai, 0, NULL, 1, &slot);
		// The first failing step ends the whole call with its error, and later amplifiers are left
		// unset.
		if (ret) {
			dev_err(rtd->card->dev, "amp %d clock/slot setup: %d\n", i, ret);
			return ret;
		}
	}
	return 0;
}

static const struct snd_soc_ops vesk_amp_ops = {
	.hw_params = vesk_amp_hw_params,
};

// Links name their DAIs only by name here. Probe fills in the of_node of every CPU and platform,
// the codec of link 0 and both speaker codecs. The two identical cs35l41-pcm entries are told
// apart only by those nodes.
SND_SOC_DAILINK_DEFS(codec_aif1, DAILINK_COMP_ARRAY(COMP_CPU("abox-uaif0")),
		     DAILINK_COMP_ARRAY(COMP_CODEC(NULL, "cs47l92-aif1")), DAILINK_COMP_ARRAY(COMP_EMPTY()));
SND_SOC_DAILINK_DEFS(speaker, DAILINK_COMP_ARRAY(COMP_CPU("abox-uaif1")),
		     DAILINK_COMP_ARRAY(COMP_CODEC(NULL, "cs35l41-pcm"), COMP_CODEC(NULL, "cs35l41-pcm")),
		     DAILINK_COMP_ARRAY(COMP_EMPTY()));
SND_SOC_DAILINK_DEFS(call_dl, DAILINK_COMP_ARRAY(COMP_CPU("abox-call-dl")), DAILINK_COMP_ARRAY(COMP_DUMMY()),
		     DAILINK_COMP_ARRAY(COMP_EMPTY()));
SND_SOC_DAILINK_DEFS(call_ul, DAILINK_COMP_ARRAY(COMP_CPU("abox-call-ul")), DAILINK_COMP_ARRAY(COMP_DUMMY()),
		     DAILINK_COMP_ARRAY(COMP_EMPTY()));

// Probe and vesk_set_bias_level rely on this order: index 0 is the codec link and index 1 the
// speaker link. In both codec links the ABOX side provides the bit clock and frame clock
// (CBC_CFC).
static struct snd_soc_dai_link vesk_dai_links[] = {
	{
		.name = "Codec AIF1",
		.stream_name = "Codec AIF1",
		SND_SOC_DAILINK_REG(codec_aif1),
		.dai_fmt = SND_SOC_DAIFMT_I2S | SND_SOC_DAIFMT_NB_NF | SND_SOC_DAIFMT_CBC_CFC,
		.capture_only = 1,
		.ignore_suspend = 1,
	},
	{
		.name = "Speaker",
		.stream_name = "Speaker",
		SND_SOC_DAILINK_REG(speaker),
		.dai_fmt = SND_SOC_DAIFMT_DSP_A | SND_SOC_DAIFMT_IB_NF | SND_SOC_DAIFMT_CBC_CFC,
		.ops = &vesk_amp_ops,
		.playback_only = 1,
	},
	{
		.name = "Call Downlink",
		.stream_name = "Call Downlink",
		SND_SOC_DAILINK_REG(call_dl),
		.capture_only = 1,
		.ignore_suspend = 1,
	},
	{
		.name = "Call Uplink",
		.stream_name = "Call Uplink",
		SND_SOC_DAILINK_REG(call_ul),
		.playback_only = 1,
		.ignore_suspend = 1,
	},
};

// Each pin switch turns one endpoint on or off for DAPM, and its name must match a widget below.
static const struct snd_kcontrol_new vesk_controls[] = {
	SOC_DAPM_PIN_SWITCH("Headphone"),
	SOC_DAPM_PIN_SWITCH("Main Mic"),
	SOC_DAPM_PIN_SWITCH("Sub Mic"),
	SOC_DAPM_PIN_SWITCH("Headset Mic"),
};

static const struct snd_soc_dapm_widget vesk_widgets[] = {
	SND_SOC_DAPM_HP("Headphone", NULL),
	SND_SOC_DAPM_MIC("Main Mic", NULL),
	SND_SOC_DAPM_MIC("Sub Mic", NULL),
	SND_SOC_DAPM_MIC("Headset Mic", NULL),
};

// Each entry is sink, control, source. The headphone hangs on the codec's HPOUT2 pair, each
// microphone feeds a codec input and pulls in its MICBIAS supply, and the headset mic is wired to
// both IN1B pins.
static const struct snd_soc_dapm_route vesk_routes[] = {
	{"Headphone", NULL, "HPOUT2L"},
	{"Headphone", NULL, "HPOUT2R"},
	{"IN3L", NULL, "Main Mic"},
	{"Main Mic", NULL, "MICBIAS1A"},
	{"IN4L", NULL, "Sub Mic"},
	{"Sub Mic", NULL, "MICBIAS1B"},
	{"IN1BLN", NULL, "Headset Mic"},
	{"IN1BLP", NULL, "Headset Mic"},
	{"Headset Mic", NULL, "MICBIAS2A"},
};

static struct snd_soc_card vesk_card = {
	.name = "Vesk",
	.owner = THIS_MODULE,
	.set_bias_level = vesk_set_bias_level,
	.dai_link = vesk_dai_links,
	.num_links = ARRAY_SIZE(vesk_dai_links),
	.controls = vesk_controls,
	.num_controls = ARRAY_SIZE(vesk_controls),
	.dapm_widgets = vesk_widgets,
	.num_dapm_widgets = ARRAY_SIZE(vesk_widgets),
	.dapm_routes = vesk_routes,
	.num_dapm_routes = ARRAY_SIZE(vesk_routes),
};

// Probe fills the static link table from the device tree and only then registers the card. The
// samsung,audio-codec phandle becomes the codec of link 0. The samsung,audio-cpu phandle becomes
// CPU and platform of every link. One samsung,speaker-amps phandle goes to each speaker codec. A
// missing phandle fails the probe with -EINVAL.
static int vesk_madera_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	struct device_node *node;
	struct snd_soc_dai_link *link;
	unsigned int i;

	node = of_parse_phandle(np, "samsung,audio-codec", 0);
	if (!node)
		return dev_err_probe(&pdev->dev, -EINVAL, "missing samsung,audio-codec\n");
	vesk_dai_links[0].codecs[0].of_node = node;

	node = of_parse_phandle(np, "samsung,audio-cpu", 0);
	if (!node)
		return dev_err_probe(&pdev->dev, -EINVAL, "missing samsung,audio-cpu\n");
	// All four links, the call links included, use the same ABOX node for CPU and platform.
	for (i = 0; i < ARRAY_SIZE(vesk_dai_links); i++) {
		link = &vesk_dai_links[i];
		link->cpus[0].of_node = node;
		link->platforms[0].of_node = node;
	}

	link = &vesk_dai_links[1];
	// num_codecs is 2 from the speaker DAILINK_DEFS, so phandle indices 0 and 1 are both required.
	for (i = 0; i < link->num_codecs; i++) {
		node = of_parse_phandle(np, "samsung,speaker-amps", (int)i);
		if (!node)
			return dev_err_probe(&pdev->dev, -EINVAL, "missing samsung,speaker-amps %d\n", i);
		link->codecs[i].of_node = node;
	}

	// The devm registration unregisters the card when the device is unbound.
	vesk_card.dev = &pdev->dev;
	return devm_snd_soc_register_card(&pdev->dev, &vesk_card);
}

static const struct of_device_id vesk_madera_of_match[] = {
	{.compatible = "samsung,ketrel0lte-madera"},
	{},
};
MODULE_DEVICE_TABLE(of, vesk_madera_of_match);

static struct platform_driver vesk_madera_driver = {
	.probe = vesk_madera_probe,
	.driver = {
		.name = "vesk-madera",
		.of_match_table = vesk_madera_of_match,
	},
};
module_platform_driver(vesk_madera_driver);

MODULE_DESCRIPTION("Sound card of the ketrel0lte handset: ABOX, CS47L93 codec, two CS35L41");
MODULE_LICENSE("GPL");
