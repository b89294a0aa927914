#pragma once
/* PCM on a dmaengine channel: the generic platform component of ASoC and its helpers. */
#include <sound/pcm.h>
#include <sound/soc.h>
#include <linux/dmaengine.h>

struct snd_dmaengine_dai_dma_data {
	dma_addr_t addr;
	enum dma_slave_buswidth addr_width;
	u32 maxburst;
	void *filter_data;
	const char *chan_name;
	unsigned int fifo_size;
	unsigned int flags;
};

struct snd_dmaengine_pcm_config {
	int (*prepare_slave_config)(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params,
				    struct dma_slave_config *slave_config);
	const char *chan_names[SNDRV_PCM_STREAM_LAST + 1];
	const struct snd_pcm_hardware *pcm_hardware;
	unsigned int prealloc_buffer_size;
};

/* No channel of the given direction is needed. */
#define SND_DMAENGINE_PCM_FLAG_HALF_DUPLEX (1 << 3)

static inline enum dma_transfer_direction snd_pcm_substream_to_dma_direction(const struct snd_pcm_substream *s)
{
	return s->stream == SNDRV_PCM_STREAM_PLAYBACK ? DMA_MEM_TO_DEV : DMA_DEV_TO_MEM;
}

int snd_hwparams_to_dma_slave_config(const struct snd_pcm_substream *substream,
				     const struct snd_pcm_hw_params *params, struct dma_slave_config *slave_config);
void snd_dmaengine_pcm_set_config_from_dai_data(const struct snd_pcm_substream *substream,
						const struct snd_dmaengine_dai_dma_data *dma_data,
						struct dma_slave_config *config);
/* The default: width from the format, the FIFO and burst from the CPU DAI's DMA data. */
int snd_dmaengine_pcm_prepare_slave_config(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params,
					   struct dma_slave_config *slave_config);

int snd_dmaengine_pcm_register(struct device *dev, const struct snd_dmaengine_pcm_config *config,
			       unsigned int flags);
void snd_dmaengine_pcm_unregister(struct device *dev);
int devm_snd_dmaengine_pcm_register(struct device *dev, const struct snd_dmaengine_pcm_config *config,
				    unsigned int flags);
