// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the CS35L41 amplifier driver on I2C: one ASP receive slot,
 * the bit clock it is told, and its amplifier path. Its register map is our
 * own.
 */
#include <linux/i2c.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/regmap.h>
#include <sound/pcm_params.h>
#include <sound/soc.h>

#define CS35L41_ID 0x00
#define CS35L41_ID_VALUE 0x41
// The bit clock is kept in kHz, split across a low and a high byte.
#define CS35L41_BCLK_KHZ_LO 0x10
#define CS35L41_BCLK_KHZ_HI 0x11
#define CS35L41_RX_SLOT 0x12
#define CS35L41_ASP_FMT 0x13 /* bit 0 DSP mode A (else I2S), bit 1 bit clock inverted */
#define CS35L41_ASP_WIDTH 0x15 /* slot width in bits; 0 while the port has no parameters */
#define CS35L41_AMP 0x14 /* bit 0 amplifier on */

// Accepts only a nonzero whole number of kHz up to 65535. For example, 3072000 Hz becomes 3072
// (0x0C00), so LO gets 0x00 and HI gets 0x0C. If the low write fails, the high byte is not
// written.
static int cs35l41_set_bclk(struct regmap *map, unsigned int freq)
{
	if (!freq || freq % 1000 || freq / 1000 > 0xFFFF)
		return -EINVAL;
	int ret = regmap_write(map, CS35L41_BCLK_KHZ_LO, (freq / 1000) & 0xFF);
	return ret ? ret : regmap_write(map, CS35L41_BCLK_KHZ_HI, (freq / 1000) >> 8);
}

static int cs35l41_component_set_sysclk(struct snd_soc_component *component, int clk_id, int source,
					unsigned int freq, int dir)
{
	// Only clock 0 from source 0 is accepted; unlike the DAI callback, the direction is not
	// checked.
	if (clk_id != 0 || source != 0)
		return -EINVAL;
	return cs35l41_set_bclk(component->regmap, freq);
}

static int cs35l41_dai_set_sysclk(struct snd_soc_dai *dai, int clk_id, unsigned int freq, int dir)
{
	// The DAI takes the bit clock only as an input.
	if (clk_id != 0 || dir != SND_SOC_CLOCK_IN)
		return -EINVAL;
	return cs35l41_set_bclk(dai->component->regmap, freq);
}

static int cs35l41_set_channel_map(struct snd_soc_dai *dai, unsigned int tx_num, const unsigned int *tx_slot,
				   unsigned int rx_num, const unsigned int *rx_slot)
{
	// Exactly one receive slot, numbered 0 to 7; the transmit arguments are ignored.
	if (rx_num != 1 || !rx_slot || rx_slot[0] > 7)
		return -EINVAL;
	return regmap_write(dai->component->regmap, CS35L41_RX_SLOT, rx_slot[0]);
}

static int cs35l41_set_fmt(struct snd_soc_dai *dai, unsigned int fmt)
{
	unsigned int v;

	// The host must provide both the bit clock and the frame clock.
	if ((fmt & SND_SOC_DAIFMT_CLOCK_PROVIDER_MASK) != SND_SOC_DAIFMT_CBC_CFC)
		return -EINVAL;
	// Format goes in bit 0 and inversion in bit 1: DSP_A with an inverted bit clock writes 3. An
	// inverted frame clock is rejected.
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
	return regmap_write(dai->component->regmap, CS35L41_ASP_FMT, v);
}

static int cs35l41_hw_params(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params,
			     struct snd_soc_dai *dai)
{
	// The physical width is the slot size, not the sample depth: S24_LE writes 32.
	return regmap_write(dai->component->regmap, CS35L41_ASP_WIDTH, params_physical_width(params));
}

static int cs35l41_hw_free(struct snd_pcm_substream *substream, struct snd_soc_dai *dai)
{
	// The port stays unconfigured until the next hw_params.
	return regmap_write(dai->component->regmap, CS35L41_ASP_WIDTH, 0);
}

static const struct snd_soc_dai_ops cs35l41_dai_ops = {
	.set_sysclk = cs35l41_dai_set_sysclk,
	.set_fmt = cs35l41_set_fmt,
	.set_channel_map = cs35l41_set_channel_map,
	.hw_params = cs35l41_hw_params,
	.hw_free = cs35l41_hw_free,
};

// Playback only, one or two channels, 8 to 48 kHz.
static struct snd_soc_dai_driver cs35l41_dai = {
	.name = "cs35l41-pcm",
	.ops = &cs35l41_dai_ops,
	.playback = {.stream_name = "AMP Playback",
		     .formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S24_LE | SNDRV_PCM_FMTBIT_S32_LE,
		     .rates = SNDRV_PCM_RATE_8000_48000, .channels_min = 1, .channels_max = 2},
};

// The receive widget has no register. The amplifier widget sets bit 0 of CS35L41_AMP while DAPM
// powers the path ASPRX1 to AMP to SPK.
static const struct snd_soc_dapm_widget cs35l41_widgets[] = {
	SND_SOC_DAPM_AIF_IN("ASPRX1", "AMP Playback", 0, SND_SOC_NOPM, 0, 0),
	SND_SOC_DAPM_PGA("AMP", CS35L41_AMP, 0, 0, NULL, 0),
	SND_SOC_DAPM_OUTPUT("SPK"),
};

static const struct snd_soc_dapm_route cs35l41_routes[] = {
	{"AMP", NULL, "ASPRX1"},
	{"SPK", NULL, "AMP"},
};

static int cs35l41_probe_component(struct snd_soc_component *component)
{
	// The regmap comes from the client data that the I2C probe sets before registering the
	// component.
	snd_soc_component_init_regmap(component, (struct regmap *)dev_get_drvdata(component->dev));
	return 0;
}

static const struct snd_soc_component_driver cs35l41_component = {
	.name = "cs35l41-codec",
	.dapm_widgets = cs35l41_widgets,
	.num_dapm_widgets = ARRAY_SIZE(cs35l41_widgets),
	.dapm_routes = cs35l41_routes,
	.num_dapm_routes = ARRAY_SIZE(cs35l41_routes),
	.probe = cs35l41_probe_component,
	.set_sysclk = cs35l41_component_set_sysclk,
};

// 8-bit register addresses and 8-bit values.
static const struct regmap_config cs35l41_regmap = {
	.reg_bits = 8,
	.val_bits = 8,
};

static int cs35l41_i2c_probe(struct i2c_client *client)
{
	struct regmap *map = devm_regmap_init_i2c(client, &cs35l41_regmap);
	unsigned int id;

	if (IS_ERR(map))
		return PTR_ERR(map);
	int ret = regmap_read(map, CS35L41_ID, &id);
	if (ret)
		return dev_err_probe(&client->dev, ret, "failed to read ID\n");
	// Any other ID fails the probe with -ENODEV before anything is registered.
	if (id != CS35L41_ID_VALUE)
		return dev_err_probe(&client->dev, -ENODEV, "unknown device ID %#x\n", id);
	// This must come before registration, because component probe reads it.
	i2c_set_clientdata(client, map);
	return devm_snd_soc_register_component(&client->dev, &cs35l41_component, &cs35l41_dai, 1);
}

static const struct of_device_id cs35l41_of_match[] = {
	{.compatible = "cirrus,cs35l41"},
	{},
};
MODULE_DEVICE_TABLE(of, cs35l41_of_match);

static struct i2c_driver cs35l41_driver = {
	.probe = cs35l41_i2c_probe,
	.driver = {
		.name = "cs35l41",
		.of_match_table = cs35l41_of_match,
	},
};
module_i2c_driver(cs35l41_driver);

MODULE_DESCRIPTION("CS35L41 amplifier on I2C (ASP slot and bit clock)");
MODULE_LICENSE("GPL");
