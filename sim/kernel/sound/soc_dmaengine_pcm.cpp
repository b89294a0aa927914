// The generic dmaengine PCM: a platform component whose streams run as
// cyclic DMA transfers on the device's "tx" and "rx" channels. The position
// comes from the transfer's residue, every period's completion is passed on
// as a period notification, and the buffer is preallocated in DMA memory.
#include <sound/dmaengine_pcm.h>

#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/slab.h>

#include "soc_internal.h"

namespace {

// Name of the registered component; snd_dmaengine_pcm_unregister finds this driver's component by
// it.
constexpr const char *DRV_NAME = "snd_dmaengine_pcm";

// One per registered device: a channel per stream direction, null where that direction has none,
// and the component driver embedded so callbacks can get back here through container_of.
struct dmaengine_pcm {
	struct dma_chan *chan[SNDRV_PCM_STREAM_LAST + 1];
	const struct snd_dmaengine_pcm_config *config;
	struct snd_soc_component_driver driver;
	unsigned int flags;
};

// What a running stream keeps.
struct dmaengine_pcm_runtime_data {
	struct dma_chan *dma_chan;
	// Cookie of the submitted cyclic transfer, used to read its residue.
	dma_cookie_t cookie;
	// Byte offset advanced by one period per completion and wrapped at the buffer size; the
	// pointer callback uses it only when the transfer is not running.
	unsigned int pos;
};

// The component's private data sits in its driver copy.
struct dmaengine_pcm *pcm_of(struct snd_soc_component *c)
{
	// Valid only for components registered here, whose driver pointer is &pcm->driver.
	return container_of(c->driver, struct dmaengine_pcm, driver);
}

struct dmaengine_pcm_runtime_data *prtd_of(struct snd_pcm_substream *s)
{
	return static_cast<dmaengine_pcm_runtime_data *>(s->runtime->private_data);
}

struct snd_soc_dai *cpu_dai(struct snd_pcm_substream *s)
{
	// The DMA data comes from the runtime's first CPU DAI.
	return snd_soc_rtd_to_cpu(snd_soc_substream_to_rtd(s), 0);
}

int dmaengine_pcm_open(struct snd_soc_component *c, struct snd_pcm_substream *s)
{
	struct dmaengine_pcm *pcm = pcm_of(c);
	struct dma_chan *chan = pcm->chan[s->stream];
	if (!chan)
		return 0; // another component runs this direction
	// Hardware limits are applied only when a config supplies them.
	if (pcm->config && pcm->config->pcm_hardware) {
		if (int ret = snd_soc_set_runtime_hwparams(s, pcm->config->pcm_hardware))
			return ret;
	}
	// Periods must be a whole number, so the cyclic descriptor splits the buffer into equal
	// periods.
	if (int ret = snd_pcm_hw_constraint_integer(s->runtime, SNDRV_PCM_HW_PARAM_PERIODS); ret < 0)
		return ret;
	// Zeroed, so pos and cookie start at 0; dmaengine_pcm_close frees it.
	auto *prtd = static_cast<dmaengine_pcm_runtime_data *>(kzalloc(sizeof(dmaengine_pcm_runtime_data), GFP_KERNEL));
	if (!prtd)
		return -ENOMEM;
	prtd->dma_chan = chan;
	s->runtime->private_data = prtd;
	return 0;
}

int dmaengine_pcm_close(struct snd_soc_component *c, struct snd_pcm_substream *s)
{
	// A direction without a channel has no runtime data to free.
	if (!pcm_of(c)->chan[s->stream])
		return 0;
	struct dmaengine_pcm_runtime_data *prtd = prtd_of(s);
	// Waits for any running completion callback before its data is freed.
	dmaengine_synchronize(prtd->dma_chan);
	kfree(prtd);
	s->runtime->private_data = nullptr;
	return 0;
}

int dmaengine_pcm_hw_params(struct snd_soc_component *c, struct snd_pcm_substream *s,
			    struct snd_pcm_hw_params *params)
{
	struct dmaengine_pcm *pcm = pcm_of(c);
	struct dma_chan *chan = pcm->chan[s->stream];
	if (!chan)
		return 0;
	// A config's own slave-config hook replaces the default, which takes widths from the hw params
	// and addresses from the DAI's DMA data.
	auto prepare = pcm->config && pcm->config->prepare_slave_config ? pcm->config->prepare_slave_config
									 : snd_dmaengine_pcm_prepare_slave_config;
	struct dma_slave_config cfg = {};
	if (int ret = prepare(s, params, &cfg))
		return ret;
	return dmaengine_slave_config(chan, &cfg);
}

// Called from the DMA provider's bottom half after each period.
void dmaengine_pcm_dma_complete(void *arg)
{
	auto *s = static_cast<snd_pcm_substream *>(arg);
	unsigned long flags;
	// Held against close clearing the runtime; snd_pcm_period_elapsed is called after unlocking
	// because it takes the stream lock itself.
	snd_pcm_stream_lock_irqsave(s, flags);
	if (!s->runtime) {
		snd_pcm_stream_unlock_irqrestore(s, flags);
		return;
	}
	struct dmaengine_pcm_runtime_data *prtd = prtd_of(s);
	// Example: 4096-byte periods in a 16384-byte buffer give 4096, 8192 and 12288, and then 16384
	// wraps to 0.
	prtd->pos += (unsigned int)snd_pcm_lib_period_bytes(s);
	if (prtd->pos >= snd_pcm_lib_buffer_bytes(s))
		prtd->pos = 0;
	snd_pcm_stream_unlock_irqrestore(s, flags);
	snd_pcm_period_elapsed(s);
}

int prepare_and_submit(struct snd_pcm_substream *s)
{
	struct dmaengine_pcm_runtime_data *prtd = prtd_of(s);
	// One cyclic descriptor covers the whole buffer in period-sized pieces; with no_period_wakeup
	// no interrupt flag is requested.
	struct dma_async_tx_descriptor *desc = dmaengine_prep_dma_cyclic(
		prtd->dma_chan, s->runtime->dma_addr, snd_pcm_lib_buffer_bytes(s), snd_pcm_lib_period_bytes(s),
		snd_pcm_substream_to_dma_direction(s),
		s->runtime->no_period_wakeup ? 0 : DMA_PREP_INTERRUPT);
	if (!desc)
		return -ENOMEM;
	desc->callback = dmaengine_pcm_dma_complete;
	desc->callback_param = s;
	prtd->cookie = dmaengine_submit(desc);
	// dma_submit_error turns a negative cookie into its error and a valid cookie into 0.
	return dma_submit_error(prtd->cookie);
}

int dmaengine_pcm_trigger(struct snd_soc_component *c, struct snd_pcm_substream *s, int cmd)
{
	if (!pcm_of(c)->chan[s->stream])
		return 0;
	struct dmaengine_pcm_runtime_data *prtd = prtd_of(s);
	switch (cmd) {
	// Each start submits a fresh descriptor and then issues it; pause and resume act on the
	// running one.
	case SNDRV_PCM_TRIGGER_START:
		if (int ret = prepare_and_submit(s))
			return ret;
		dma_async_issue_pending(prtd->dma_chan);
		return 0;
	case SNDRV_PCM_TRIGGER_RESUME:
	case SNDRV_PCM_TRIGGER_PAUSE_RELEASE:
		return dmaengine_resume(prtd->dma_chan);
	case SNDRV_PCM_TRIGGER_SUSPEND:
	case SNDRV_PCM_TRIGGER_PAUSE_PUSH:
		return dmaengine_pause(prtd->dma_chan);
	case SNDRV_PCM_TRIGGER_STOP:
		// Stop does not wait; sync_stop and close wait for the channel.
		return dmaengine_terminate_async(prtd->dma_chan);
	}
	return -EINVAL;
}

int dmaengine_pcm_sync_stop(struct snd_soc_component *c, struct snd_pcm_substream *s)
{
	if (pcm_of(c)->chan[s->stream])
		dmaengine_synchronize(prtd_of(s)->dma_chan);
	return 0;
}

// The position from the residue of the running transfer.
snd_pcm_uframes_t dmaengine_pcm_pointer(struct snd_soc_component *c, struct snd_pcm_substream *s)
{
	if (!pcm_of(c)->chan[s->stream])
		return 0;
	struct dmaengine_pcm_runtime_data *prtd = prtd_of(s);
	struct dma_tx_state state;
	unsigned int buf_size = (unsigned int)snd_pcm_lib_buffer_bytes(s);
	unsigned int pos = 0;
	enum dma_status status = dmaengine_tx_status(prtd->dma_chan, prtd->cookie, &state);
	// While the transfer runs or is paused, the position is buffer size minus residue: 16384 bytes
	// with 4096 left gives 12288, and a residue of 0 or above the buffer gives 0. Otherwise the
	// callback's own count is used.
	if (status == DMA_IN_PROGRESS || status == DMA_PAUSED) {
		if (state.residue > 0 && state.residue <= buf_size)
			pos = buf_size - state.residue;
	} else {
		pos = prtd->pos;
	}
	return bytes_to_frames(s->runtime, pos);
}

int dmaengine_pcm_new(struct snd_soc_component *c, struct snd_soc_pcm_runtime *rtd)
{
	struct dmaengine_pcm *pcm = pcm_of(c);
	const struct snd_dmaengine_pcm_config *config = pcm->config;
	// Defaults to a 512 KiB preallocation, with no upper bound unless the config's hardware sets
	// buffer_bytes_max.
	size_t prealloc = config && config->prealloc_buffer_size ? config->prealloc_buffer_size : 512 * 1024;
	size_t max = config && config->pcm_hardware ? config->pcm_hardware->buffer_bytes_max : SIZE_MAX;
	for (int stream = 0; stream <= SNDRV_PCM_STREAM_LAST; stream++) {
		struct snd_pcm_substream *s = rtd->pcm->streams[stream].substream;
		// Only directions with both a substream and a channel get a buffer, allocated for the
		// channel's DMA device.
		if (!s || !pcm->chan[stream])
			continue;
		snd_pcm_set_managed_buffer(s, SNDRV_DMA_TYPE_DEV, dmaengine_get_dma_device(pcm->chan[stream]),
					   prealloc, max);
		// An empty area after allocation counts as failure.
		if (!s->dma_buffer.area)
			return -ENOMEM;
	}
	return 0;
}

void release_channels(struct dmaengine_pcm *pcm)
{
	// Each slot is nulled, so a second call releases nothing twice.
	for (struct dma_chan *&chan : pcm->chan) {
		if (chan)
			dma_release_channel(chan);
		chan = nullptr;
	}
}

void devm_dmaengine_pcm_release(void *dev)
{
	snd_dmaengine_pcm_unregister(static_cast<struct device *>(dev));
}

} // namespace

int snd_hwparams_to_dma_slave_config(const struct snd_pcm_substream *s, const struct snd_pcm_hw_params *params,
				     struct dma_slave_config *cfg)
{
	enum dma_slave_buswidth width;
	// The physical sample width in bits selects the bus width; any other width fails with -EINVAL.
	switch (params_physical_width(params)) {
	case 8:
		width = DMA_SLAVE_BUSWIDTH_1_BYTE;
		break;
	case 16:
		width = DMA_SLAVE_BUSWIDTH_2_BYTES;
		break;
	case 24:
		width = DMA_SLAVE_BUSWIDTH_3_BYTES;
		break;
	case 32:
		width = DMA_SLAVE_BUSWIDTH_4_BYTES;
		break;
	case 64:
		width = DMA_SLAVE_BUSWIDTH_8_BYTES;
		break;
	default:
		return -EINVAL;
	}
	// Only the device-side width is set: dst for playback and src for capture.
	if (s->stream == SNDRV_PCM_STREAM_PLAYBACK) {
		cfg->direction = DMA_MEM_TO_DEV;
		cfg->dst_addr_width = width;
	} else {
		cfg->direction = DMA_DEV_TO_MEM;
		cfg->src_addr_width = width;
	}
	return 0;
}

void snd_dmaengine_pcm_set_config_from_dai_data(const struct snd_pcm_substream *s,
						const struct snd_dmaengine_dai_dma_data *dma_data,
						struct dma_slave_config *cfg)
{
	// Without DAI data, the config keeps what the hw params gave it.
	if (!dma_data)
		return;
	if (s->stream == SNDRV_PCM_STREAM_PLAYBACK) {
		cfg->dst_addr = dma_data->addr;
		cfg->dst_maxburst = dma_data->maxburst;
		// An undefined width in the DAI data keeps the width taken from the hw params.
		if (dma_data->addr_width != DMA_SLAVE_BUSWIDTH_UNDEFINED)
			cfg->dst_addr_width = dma_data->addr_width;
	} else {
		cfg->src_addr = dma_data->addr;
		cfg->src_maxburst = dma_data->maxburst;
		if (dma_data->addr_width != DMA_SLAVE_BUSWIDTH_UNDEFINED)
			cfg->src_addr_width = dma_data->addr_width;
	}
}

int snd_dmaengine_pcm_prepare_slave_config(struct snd_pcm_substream *s, struct snd_pcm_hw_params *params,
					   struct dma_slave_config *cfg)
{
	auto *dma_data = static_cast<snd_dmaengine_dai_dma_data *>(snd_soc_dai_get_dma_data(cpu_dai(s), s));
	if (int ret = snd_hwparams_to_dma_slave_config(s, params, cfg))
		return ret;
	snd_dmaengine_pcm_set_config_from_dai_data(s, dma_data, cfg);
	return 0;
}

int snd_dmaengine_pcm_register(struct device *dev, const struct snd_dmaengine_pcm_config *config,
			       unsigned int flags)
{
	auto *pcm = static_cast<dmaengine_pcm *>(kzalloc(sizeof(dmaengine_pcm), GFP_KERNEL));
	if (!pcm)
		return -ENOMEM;
	pcm->config = config;
	pcm->flags = flags;
	static const char *const default_names[] = {"tx", "rx"};
	// Channels are requested by name for each direction: the config's names where given, else "tx"
	// for playback and "rx" for capture.
	for (int stream = 0; stream <= SNDRV_PCM_STREAM_LAST; stream++) {
		const char *name = config && config->chan_names[stream] ? config->chan_names[stream]
									: default_names[stream];
		struct dma_chan *chan = dma_request_chan(dev, name);
		if (IS_ERR(chan)) {
			// A controller still to come defers; a missing direction is fine.
			if (PTR_ERR(chan) == -EPROBE_DEFER) {
				release_channels(pcm);
				kfree(pcm);
				return -EPROBE_DEFER;
			}
			chan = nullptr;
		}
		pcm->chan[stream] = chan;
		// With the half-duplex flag, once one direction has a channel the rest are not requested
		// and stay null from kzalloc.
		if (flags & SND_DMAENGINE_PCM_FLAG_HALF_DUPLEX && chan)
			break;
	}
	// The driver lives inside pcm, so callbacks can find pcm again with pcm_of.
	pcm->driver = {};
	pcm->driver.name = DRV_NAME;
	pcm->driver.open = dmaengine_pcm_open;
	pcm->driver.close = dmaengine_pcm_close;
	pcm->driver.hw_params = dmaengine_pcm_hw_params;
	pcm->driver.trigger = dmaengine_pcm_trigger;
	pcm->driver.pointer = dmaengine_pcm_pointer;
	pcm->driver.sync_stop = dmaengine_pcm_sync_stop;
	pcm->driver.pcm_construct = dmaengine_pcm_new;
	// On failure the channels are released and pcm is freed.
	if (int ret = snd_soc_register_component(dev, &pcm->driver, nullptr, 0)) {
		release_channels(pcm);
		kfree(pcm);
		return ret;
	}
	return 0;
}

void snd_dmaengine_pcm_unregister(struct device *dev)
{
	using namespace vesk::sound;
	struct dmaengine_pcm *pcm = nullptr;
	// If several components match, the last one in the list is used.
	for (snd_soc_component *c : soc_area().components)
		if (c->dev == dev && c->driver->name && !strcmp(c->driver->name, DRV_NAME))
			pcm = pcm_of(c);
	if (!pcm)
		return;
	// The component is unregistered before its channels are released.
	snd_soc_unregister_component_by_driver(dev, &pcm->driver);
	release_channels(pcm);
	kfree(pcm);
}

int devm_snd_dmaengine_pcm_register(struct device *dev, const struct snd_dmaengine_pcm_config *config,
				    unsigned int flags)
{
	int ret = snd_dmaengine_pcm_register(dev, config, flags);
	if (ret)
		return ret;
	// devm_add_action_or_reset runs the release at once if the action can't be added.
	return devm_add_action_or_reset(dev, devm_dmaengine_pcm_release, dev);
}
