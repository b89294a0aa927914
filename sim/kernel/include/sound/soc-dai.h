/*
 * Declares digital audio interfaces: a format word packs four 4-bit fields (format, clock gating,
 * inversion, clock provider), and each field is read back with its mask. A DAI driver gives the
 * capture and playback capabilities and a table of operations. A DAI instance keeps the runtime
 * state: its widgets, its slot masks, the running stream's parameters and data for each
 * direction's DMA. The inline helpers pick playback or capture from a stream number.
 */
#pragma once
/* ASoC DAIs: the digital audio interfaces of components, their formats and clocks. */
#include <sound/pcm.h>

struct snd_soc_component;
struct snd_soc_dapm_widget;
struct snd_pcm_hw_params;

#define SND_SOC_DAIFMT_I2S 1
#define SND_SOC_DAIFMT_RIGHT_J 2
#define SND_SOC_DAIFMT_LEFT_J 3
#define SND_SOC_DAIFMT_DSP_A 4
#define SND_SOC_DAIFMT_DSP_B 5
#define SND_SOC_DAIFMT_AC97 6
#define SND_SOC_DAIFMT_PDM 7
/* MSB and LSB are only aliases and share the values of LEFT_J and RIGHT_J. */
#define SND_SOC_DAIFMT_MSB SND_SOC_DAIFMT_LEFT_J
#define SND_SOC_DAIFMT_LSB SND_SOC_DAIFMT_RIGHT_J

#define SND_SOC_DAIFMT_CONT (1 << 4)
/* GATED is zero, so a format word without the CONT bit already means gated. */
#define SND_SOC_DAIFMT_GATED (0 << 4)

/* The inversion codes are counts, not bits, within bits 8 to 11, so two of them must never be ORed
   together. */
#define SND_SOC_DAIFMT_NB_NF (1 << 8)
#define SND_SOC_DAIFMT_NB_IF (2 << 8)
#define SND_SOC_DAIFMT_IB_NF (3 << 8)
#define SND_SOC_DAIFMT_IB_IF (4 << 8)

/* Clock provider codes take bits 12 to 15; for example I2S | NB_NF | CBC_CFC is 0x1 | 0x100 |
   0x4000 = 0x4101. */
#define SND_SOC_DAIFMT_CBP_CFP (1 << 12)
#define SND_SOC_DAIFMT_CBC_CFP (2 << 12)
#define SND_SOC_DAIFMT_CBP_CFC (3 << 12)
#define SND_SOC_DAIFMT_CBC_CFC (4 << 12)
/* The older provider names map onto the same four codes. */
#define SND_SOC_DAIFMT_CBM_CFM SND_SOC_DAIFMT_CBP_CFP
#define SND_SOC_DAIFMT_CBS_CFM SND_SOC_DAIFMT_CBC_CFP
#define SND_SOC_DAIFMT_CBM_CFS SND_SOC_DAIFMT_CBP_CFC
#define SND_SOC_DAIFMT_CBS_CFS SND_SOC_DAIFMT_CBC_CFC

/* Masking 0x4101 gives a format of 0x1 (I2S), a clock field of 0 (gated), an inversion of 0x100
   (NB_NF) and a provider of 0x4000 (CBC_CFC). */
#define SND_SOC_DAIFMT_FORMAT_MASK 0x000f
#define SND_SOC_DAIFMT_CLOCK_MASK 0x00f0
#define SND_SOC_DAIFMT_INV_MASK 0x0f00
#define SND_SOC_DAIFMT_CLOCK_PROVIDER_MASK 0xf000
#define SND_SOC_DAIFMT_MASTER_MASK SND_SOC_DAIFMT_CLOCK_PROVIDER_MASK

#define SND_SOC_CLOCK_IN 0
#define SND_SOC_CLOCK_OUT 1

struct snd_soc_pcm_stream {
	const char *stream_name;
	/* formats is a 64-bit set of sample-format bits, and rates is a set of rate bits whose range
	   is bounded by rate_min and rate_max. */
	u64 formats;
	unsigned int rates;
	unsigned int rate_min;
	unsigned int rate_max;
	unsigned int channels_min;
	unsigned int channels_max;
	unsigned int sig_bits;
};

struct snd_soc_dai;

struct snd_soc_dai_ops {
	int (*probe)(struct snd_soc_dai *dai);
	int (*remove)(struct snd_soc_dai *dai);
	int (*set_sysclk)(struct snd_soc_dai *dai, int clk_id, unsigned int freq, int dir);
	int (*set_pll)(struct snd_soc_dai *dai, int pll_id, int source, unsigned int freq_in, unsigned int freq_out);
	int (*set_fmt)(struct snd_soc_dai *dai, unsigned int fmt);
	int (*set_tdm_slot)(struct snd_soc_dai *dai, unsigned int tx_mask, unsigned int rx_mask, int slots,
			    int slot_width);
	int (*set_channel_map)(struct snd_soc_dai *dai, unsigned int tx_num, const unsigned int *tx_slot,
			       unsigned int rx_num, const unsigned int *rx_slot);
	int (*startup)(struct snd_pcm_substream *substream, struct snd_soc_dai *dai);
	void (*shutdown)(struct snd_pcm_substream *substream, struct snd_soc_dai *dai);
	int (*hw_params)(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params,
			 struct snd_soc_dai *dai);
	int (*hw_free)(struct snd_pcm_substream *substream, struct snd_soc_dai *dai);
	int (*prepare)(struct snd_pcm_substream *substream, struct snd_soc_dai *dai);
	int (*trigger)(struct snd_pcm_substream *substream, int cmd, struct snd_soc_dai *dai);
	int (*mute_stream)(struct snd_soc_dai *dai, int mute, int stream);
};

struct snd_soc_dai_driver {
	const char *name;
	unsigned int id;
	unsigned int base;
	const struct snd_soc_dai_ops *ops;
	struct snd_soc_pcm_stream capture;
	struct snd_soc_pcm_stream playback;
	unsigned int symmetric_rate : 1;
};

struct snd_soc_dai {
	const char *name;
	int id;
	struct device *dev;
	struct snd_soc_dai_driver *driver;
	struct snd_soc_component *component;
	/* Indexed by stream direction, playback or capture. */
	unsigned int stream_active[2];
	struct snd_soc_dapm_widget *playback_widget;
	struct snd_soc_dapm_widget *capture_widget;
	unsigned int tx_mask;
	unsigned int rx_mask;
	/* the parameters of the running stream */
	unsigned int rate;
	unsigned int channels;
	unsigned int sample_bits;
	bool probed;
	/* what the DMA of each direction needs to know (the FIFO, its width and burst) */
	void *playback_dma_data;
	void *capture_dma_data;
};

static inline void *snd_soc_dai_get_drvdata(struct snd_soc_dai *dai) { return dev_get_drvdata(dai->dev); }
static inline struct snd_soc_pcm_stream *snd_soc_dai_get_pcm_stream(const struct snd_soc_dai *dai, int stream)
{
	/* Any stream value other than playback selects capture. */
	return stream == SNDRV_PCM_STREAM_PLAYBACK ? &dai->driver->playback : &dai->driver->capture;
}
bool snd_soc_dai_stream_valid(const struct snd_soc_dai *dai, int stream);

static inline void *snd_soc_dai_dma_data_get(const struct snd_soc_dai *dai, int stream)
{
	/* Same choice as for the pcm stream: anything but playback reads the capture pointer. */
	return stream == SNDRV_PCM_STREAM_PLAYBACK ? dai->playback_dma_data : dai->capture_dma_data;
}
static inline void *snd_soc_dai_get_dma_data(const struct snd_soc_dai *dai, const struct snd_pcm_substream *ss)
{
	return snd_soc_dai_dma_data_get(dai, ss->stream);
}
static inline void snd_soc_dai_init_dma_data(struct snd_soc_dai *dai, void *playback, void *capture)
{
	/* Both pointers are overwritten together, so a call meant for one direction still replaces the
	   other. */
	dai->playback_dma_data = playback;
	dai->capture_dma_data = capture;
}

int snd_soc_dai_set_sysclk(struct snd_soc_dai *dai, int clk_id, unsigned int freq, int dir);
int snd_soc_dai_set_pll(struct snd_soc_dai *dai, int pll_id, int source, unsigned int freq_in, unsigned int freq_out);
int snd_soc_dai_set_fmt(struct snd_soc_dai *dai, unsigned int fmt);
int snd_soc_dai_set_tdm_slot(struct snd_soc_dai *dai, unsigned int tx_mask, unsigned int rx_mask, int slots,
			     int slot_width);
int snd_soc_dai_set_channel_map(struct snd_soc_dai *dai, unsigned int tx_num, const unsigned int *tx_slot,
				unsigned int rx_num, const unsigned int *rx_slot);
int snd_soc_dai_digital_mute(struct snd_soc_dai *dai, int mute, int direction);
