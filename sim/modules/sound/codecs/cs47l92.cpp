// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the CS47L92/93 codec driver: AIF1 with the microphone inputs
 * and the headphone output the handset uses, FLL1 and SYSCLK. Its register
 * map is our own, over I2C.
 */
#include <linux/delay.h>
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/regmap.h>
#include <sound/pcm_params.h>
#include <sound/soc.h>

#define CS47L92_ID 0x00
#define CS47L92_ID_VALUE 0x93
#define CS47L92_FLL1_CTRL 0x10 /* bit 0 enable, bits 2:1 source */
#define CS47L92_FLL1_IN_MHZ 0x11
#define CS47L92_FLL1_OUT 0x12 /* output in units of 3.072 MHz */
#define CS47L92_FLL1_STATUS 0x13 /* bit 0 locked */
#define CS47L92_SYSCLK 0x18 /* bit 0 enable, bits 3:1 source, bits 7:4 rate */
#define CS47L92_INPUTS 0x20
#define CS47L92_MICBIAS 0x21
#define CS47L92_AIF1_TX 0x22
#define CS47L92_AIF1_RX 0x23
#define CS47L92_OUTPUTS 0x24
#define CS47L92_AIF1_FMT 0x25 /* bit 0 DSP mode A (else I2S), bit 1 bit clock inverted */
#define CS47L92_AIF1_WIDTH 0x26 /* slot width in bits; 0 while the AIF has no parameters */

// Identifiers accepted by set_sysclk and set_pll. CS47L92_SYSCLK_98MHZ is the rate field value
// used with 98.304 MHz.
#define CS47L92_CLK_SYSCLK 1
#define CS47L92_CLK_SRC_FLL1 4
#define CS47L92_FLL1 1
#define CS47L92_SYSCLK_98MHZ 3

// Only FLL1 is accepted; freq_out 0 writes 0 to the control register, clearing enable and source.
// Otherwise source must be 0, freq_in a whole number of MHz, and freq_out a multiple of 3.072 MHz.
// For example, 24 MHz in and 98.304 MHz out write 24 and 32.
static int cs47l92_set_pll(struct snd_soc_component *component, int pll_id, int source, unsigned int freq_in,
			   unsigned int freq_out)
{
	struct regmap *map = component->regmap;
	unsigned int status;

	if (pll_id != CS47L92_FLL1)
		return -EINVAL;
	if (!freq_out)
		return regmap_write(map, CS47L92_FLL1_CTRL, 0);
	if (source != 0 || freq_in % 1000000 || freq_out % 3072000)
		return -EINVAL;
	int ret = regmap_write(map, CS47L92_FLL1_IN_MHZ, freq_in / 1000000);
	// Each write runs only if the previous one succeeded. The enable comes last, so the FLL starts
	// with both frequencies set; source being 0, the control register gets 1.
	if (!ret)
		ret = regmap_write(map, CS47L92_FLL1_OUT, freq_out / 3072000);
	if (!ret)
		ret = regmap_write(map, CS47L92_FLL1_CTRL, 1 | (unsigned)source << 1);
	if (ret)
		return ret;
	// Polls up to 100 times with 100 to 200 us pauses, about 10 to 20 ms, before -ETIMEDOUT. A
	// failed read ends the wait with its error.
	for (int i = 0; i < 100; i++) {
		ret = regmap_read(map, CS47L92_FLL1_STATUS, &status);
		if (ret)
			return ret;
		if (status & 1)
			return 0;
		usleep_range(100, 200);
	}
	dev_err(component->dev, "FLL1 did not lock\n");
	return -ETIMEDOUT;
}

static int cs47l92_set_sysclk(struct snd_soc_component *component, int clk_id, int source, unsigned int freq,
			      int dir)
{
	if (clk_id != CS47L92_CLK_SYSCLK)
		return -EINVAL;
	// freq 0 turns SYSCLK off whatever the source.
	if (!freq)
		return regmap_write(component->regmap, CS47L92_SYSCLK, 0);
	// Only FLL1 at 98.304 MHz is accepted. The register then gets 1 | 4 << 1 | 3 << 4 = 0x39; the
	// direction is ignored.
	if (source != CS47L92_CLK_SRC_FLL1 || freq != 98304000)
		return -EINVAL;
	return regmap_write(component->regmap, CS47L92_SYSCLK,
			    1 | (unsigned)source << 1 | CS47L92_SYSCLK_98MHZ << 4);
}

// Input gains sit on bits 0, 2 and 3 of CS47L92_INPUTS. Bias supplies sit on bits 0 to 2 of
// CS47L92_MICBIAS, each AIF channel on its own bit of the TX or RX register, and the headphone
// stages on bits 0 and 1 of CS47L92_OUTPUTS. No route in cs47l92_routes names a MICBIAS supply.
static const struct snd_soc_dapm_widget cs47l92_widgets[] = {
	SND_SOC_DAPM_INPUT("IN1BLN"),
	SND_SOC_DAPM_INPUT("IN1BLP"),
	SND_SOC_DAPM_INPUT("IN3L"),
	SND_SOC_DAPM_INPUT("IN4L"),
	SND_SOC_DAPM_PGA("IN1L PGA", CS47L92_INPUTS, 0, 0, NULL, 0),
	SND_SOC_DAPM_PGA("IN3L PGA", CS47L92_INPUTS, 2, 0, NULL, 0),
	SND_SOC_DAPM_PGA("IN4L PGA", CS47L92_INPUTS, 3, 0, NULL, 0),
	SND_SOC_DAPM_SUPPLY("MICBIAS1A", CS47L92_MICBIAS, 0, 0, NULL, 0),
	SND_SOC_DAPM_SUPPLY("MICBIAS1B", CS47L92_MICBIAS, 1, 0, NULL, 0),
	SND_SOC_DAPM_SUPPLY("MICBIAS2A", CS47L92_MICBIAS, 2, 0, NULL, 0),
	SND_SOC_DAPM_AIF_OUT("AIF1TX1", "AIF1 Capture", 0, CS47L92_AIF1_TX, 0, 0),
	SND_SOC_DAPM_AIF_OUT("AIF1TX2", "AIF1 Capture", 1, CS47L92_AIF1_TX, 1, 0),
	SND_SOC_DAPM_AIF_IN("AIF1RX1", "AIF1 Playback", 0, CS47L92_AIF1_RX, 0, 0),
	SND_SOC_DAPM_AIF_IN("AIF1RX2", "AIF1 Playback", 1, CS47L92_AIF1_RX, 1, 0),
	SND_SOC_DAPM_PGA("OUT2L", CS47L92_OUTPUTS, 0, 0, NULL, 0),
	SND_SOC_DAPM_PGA("OUT2R", CS47L92_OUTPUTS, 1, 0, NULL, 0),
	SND_SOC_DAPM_OUTPUT("HPOUT2L"),
	SND_SOC_DAPM_OUTPUT("HPOUT2R"),
};

// Capture slot 1 is fed by both IN3L and IN1L, and slot 2 by IN4L. Playback slots 1 and 2 drive
// the left and right headphone outputs.
static const struct snd_soc_dapm_route cs47l92_routes[] = {
	{"IN1L PGA", NULL, "IN1BLN"},
	{"IN1L PGA", NULL, "IN1BLP"},
	{"IN3L PGA", NULL, "IN3L"},
	{"IN4L PGA", NULL, "IN4L"},
	{"AIF1TX1", NULL, "IN3L PGA"},
	{"AIF1TX1", NULL, "IN1L PGA"},
	{"AIF1TX2", NULL, "IN4L PGA"},
	{"OUT2L", NULL, "AIF1RX1"},
	{"OUT2R", NULL, "AIF1RX2"},
	{"HPOUT2L", NULL, "OUT2L"},
	{"HPOUT2R", NULL, "OUT2R"},
};

static int cs47l92_set_fmt(struct snd_soc_dai *dai, unsigned int fmt)
{
	/* The AIF follows the host's clocks here. */
	if ((fmt & SND_SOC_DAIFMT_CLOCK_PROVIDER_MASK) != SND_SOC_DAIFMT_CBC_CFC)
		return -EINVAL;
	unsigned int v;

	// I2S with normal clocks writes 0.
	switch (fmt & SND_SOC_DAIFMT_FORMAT_MASK) {
	case SND_SOC_DAIFMT_I2S:
		v = 0;
		break;
	case SND_SOC_DAIFMT_DSP_A:
		v = 1;
		break;
	default:
		return -EINVAL;
	}
	switch (fmt & SND_SOC_DAIFMT_INV_MASK) {
	case SND_SOC_DAIFMT_NB_NF:
		break;
	case SND_SOC_DAIFMT_IB_NF:
		v |= 2;
		break;
	default:
		return -EINVAL;
	}
	return regmap_write(dai->component->regmap, CS47L92_AIF1_FMT, v);
}

static int cs47l92_hw_params(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params,
			     struct snd_soc_dai *dai)
{
	// Records the physical slot width, 32 for S24_LE.
	return regmap_write(dai->component->regmap, CS47L92_AIF1_WIDTH, params_physical_width(params));
}

static int cs47l92_hw_free(struct snd_pcm_substream *substream, struct snd_soc_dai *dai)
{
	return regmap_write(dai->component->regmap, CS47L92_AIF1_WIDTH, 0);
}

static const struct snd_soc_dai_ops cs47l92_dai_ops = {
	.set_fmt = cs47l92_set_fmt,
	.hw_params = cs47l92_hw_params,
	.hw_free = cs47l92_hw_free,
};

#define CS47L92_FORMATS (SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S24_LE | SNDRV_PCM_FMTBIT_S32_LE)

// Both directions take 1 to 8 channels at 8 to 192 kHz.
static struct snd_soc_dai_driver cs47l92_dai = {
	.name = "cs47l92-aif1",
	.id = 1,
	.ops = &cs47l92_dai_ops,
	.capture = {.stream_name = "AIF1 Capture", .formats = CS47L92_FORMATS, .rates = SNDRV_PCM_RATE_8000_192000,
		    .channels_min = 1, .channels_max = 8},
	.playback = {.stream_name = "AIF1 Playback", .formats = CS47L92_FORMATS,
		     .rates = SNDRV_PCM_RATE_8000_192000, .channels_min = 1, .channels_max = 8},
};

static int cs47l92_probe_component(struct snd_soc_component *component)
{
	// The regmap is the one stored by the I2C probe before registration.
	snd_soc_component_init_regmap(component, (struct regmap *)dev_get_drvdata(component->dev));
	return 0;
}

static const struct snd_soc_component_driver cs47l92_component = {
	.name = "cs47l92-codec",
	.dapm_widgets = cs47l92_widgets,
	.num_dapm_widgets = ARRAY_SIZE(cs47l92_widgets),
	.dapm_routes = cs47l92_routes,
	.num_dapm_routes = ARRAY_SIZE(cs47l92_routes),
	.probe = cs47l92_probe_component,
	.set_sysclk = cs47l92_set_sysclk,
	.set_pll = cs47l92_set_pll,
};

static const struct regmap_config cs47l92_regmap = {
	.reg_bits = 8,
	.val_bits = 8,
};

static int cs47l92_i2c_probe(struct i2c_client *client)
{
	struct regmap *map = devm_regmap_init_i2c(client, &cs47l92_regmap);
	unsigned int id;

	if (IS_ERR(map))
		return PTR_ERR(map);
	// A bus error or a wrong ID fails the probe before any component is registered.
	int ret = regmap_read(map, CS47L92_ID, &id);
	if (ret)
		return dev_err_probe(&client->dev, ret, "failed to read ID\n");
	if (id != CS47L92_ID_VALUE)
		return dev_err_probe(&client->dev, -ENODEV, "unknown device ID %#x\n", id);
	i2c_set_clientdata(client, map);
	return devm_snd_soc_register_component(&client->dev, &cs47l92_component, &cs47l92_dai, 1);
}

// Binds to the cs47l93 compatible string.
static const struct of_device_id cs47l92_of_match[] = {
	{.compatible = "cirrus,cs47l93"},
	{},
};
MODULE_DEVICE_TABLE(of, cs47l92_of_match);

static struct i2c_driver cs47l92_driver = {
	.probe = cs47l92_i2c_probe,
	.driver = {
		.name = "cs47l92-codec",
		.of_match_table = cs47l92_of_match,
	},
};
module_i2c_driver(cs47l92_driver);

MODULE_DESCRIPTION("CS47L92/93 codec (AIF1, FLL1, SYSCLK)");
MODULE_LICENSE("GPL");
