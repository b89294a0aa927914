// SPDX-License-Identifier: GPL-2.0
/*
 * The component's PCM side: buffers, constraints, the RDMA/WDMA engines for
 * the AP's streams, and the period timers that stand in for the interrupts
 * the engines do not raise.
 */
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/iommu.h>
#include <linux/ktime.h>
#include <linux/pm_runtime.h>
#include <linux/sizes.h>
#include <linux/timekeeping.h>
#include <linux/uio.h>
#include <sound/pcm_params.h>
#include <sound/soc.h>

#include "abox.h"

// Every PCM buffer is preallocated at exactly this size, and a firmware-owned stream's IOMMU map
// always covers all of it.
#define ABOX_BUF_BYTES (256 * 1024)
#define ABOX_DMA_INFO                                                                                  \
	(SNDRV_PCM_INFO_INTERLEAVED | SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID |                \
	 SNDRV_PCM_INFO_BLOCK_TRANSFER)

// Indexed by substream->stream: playback first (S32, 2-4 channels), capture second (S16 or S32,
// stereo), both at 48 kHz only.
static const struct snd_pcm_hardware abox_pcm_hw[2] = {
	{
		.info = ABOX_DMA_INFO,
		.formats = SNDRV_PCM_FMTBIT_S32_LE,
		.rates = SNDRV_PCM_RATE_48000,
		.rate_min = 48000,
		.rate_max = 48000,
		.channels_min = 2,
		.channels_max = 4,
		.buffer_bytes_max = ABOX_BUF_BYTES,
		.period_bytes_min = 1024,
		.period_bytes_max = 131072,
		.periods_min = 2,
		.periods_max = 32,
	},
	{
		.info = ABOX_DMA_INFO,
		.formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S32_LE,
		.rates = SNDRV_PCM_RATE_48000,
		.rate_min = 48000,
		.rate_max = 48000,
		.channels_min = 2,
		.channels_max = 2,
		.buffer_bytes_max = ABOX_BUF_BYTES,
		.period_bytes_min = 1024,
		.period_bytes_max = 131072,
		.periods_min = 2,
		.periods_max = 32,
	},
};

// For DAI 3, which runs on dma[2].
static const struct snd_pcm_hardware abox_ul_hw = {
	.info = ABOX_DMA_INFO,
	.formats = SNDRV_PCM_FMTBIT_S32_LE,
	.rates = SNDRV_PCM_RATE_48000,
	.rate_min = 48000,
	.rate_max = 48000,
	.channels_min = 2,
	.channels_max = 4,
	.buffer_bytes_max = ABOX_BUF_BYTES,
	.period_bytes_min = 1024,
	.period_bytes_max = 131072,
	.periods_min = 2,
	.periods_max = 32,
};

// DAI 2 has no engine of its own; its pointer comes from tap_pos, which is reset at prepare.
static const struct snd_pcm_hardware abox_tap_hw = {
	.info = ABOX_DMA_INFO,
	.formats = SNDRV_PCM_FMTBIT_S16_LE,
	.rates = SNDRV_PCM_RATE_16000 | SNDRV_PCM_RATE_32000,
	.rate_min = 16000,
	.rate_max = 32000,
	.channels_min = 2,
	.channels_max = 2,
	.buffer_bytes_max = ABOX_BUF_BYTES,
	.period_bytes_min = 256,
	.period_bytes_max = 131072,
	.periods_min = 2,
	.periods_max = 32,
};

static int abox_dai_id(struct snd_pcm_substream *substream)
{
	return snd_soc_rtd_to_cpu(snd_soc_substream_to_rtd(substream), 0)->id;
}

// DAI 3 uses dma[2]; DAI 2 is the engine-less tap, returned as NULL, which each caller checks; any
// other DAI uses dma[0] for playback or dma[1] for capture.
static struct abox_dma *abox_dma_of(struct abox_data *abox, struct snd_pcm_substream *substream)
{
	switch (abox_dai_id(substream)) {
	case 3:
		return &abox->dma[2];
	case 2:
		return NULL;
	default:
		return &abox->dma[substream->stream == SNDRV_PCM_STREAM_PLAYBACK ? 0 : 1];
	}
}

static u32 dma_readl(struct abox_dma *dma, u32 off) { return abox_readl(dma->abox, dma->reg + off); }
static void dma_writel(struct abox_dma *dma, u32 off, u32 v) { abox_writel(dma->abox, dma->reg + off, v); }

// Stands in for the period interrupt: it advances the software position by one period, wrapping at
// the buffer size (buffer 16384, period 4096: 12288 becomes 0), and rearms one period from now. A
// cleared substream ends the timer.
static enum hrtimer_restart abox_period_timer(struct hrtimer *timer)
{
	struct abox_dma *dma = container_of(timer, struct abox_dma, timer);
	struct snd_pcm_substream *substream = READ_ONCE(dma->substream);

	if (!substream)
		return HRTIMER_NORESTART;
	dma->pos = (u32)((dma->pos + snd_pcm_lib_period_bytes(substream)) % snd_pcm_lib_buffer_bytes(substream));
	snd_pcm_period_elapsed(substream);
	hrtimer_forward_now(timer, ns_to_ktime(dma->period_ns));
	return HRTIMER_RESTART;
}

// dma[0] (RDMA0) and dma[1] (WDMA1) are shared, the ones the firmware may take; dma[2] (RDMA6)
// stays with the AP. Hard-mode timers run their callbacks in hard interrupt context.
void abox_dma_init(struct abox_data *abox)
{
	static const struct {
		u32 reg;
		bool shared;
	} ctx[ABOX_NUM_DMA] = {
		{abox_dma_reg(false, 0), true}, {abox_dma_reg(true, 1), true}, {abox_dma_reg(false, 6), false}};

	for (int i = 0; i < ABOX_NUM_DMA; i++) {
		struct abox_dma *dma = &abox->dma[i];
		dma->abox = abox;
		dma->reg = ctx[i].reg;
		dma->shared = ctx[i].shared;
		hrtimer_setup(&dma->timer, abox_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	}
	hrtimer_setup(&abox->tap_timer, abox_tap_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	spin_lock_init(&abox->tap_lock);
	spin_lock_init(&abox->ul_lock);
	spin_lock_init(&abox->gw_lock);
	spin_lock_init(&abox->ipc_lock);
	// The tap starts in the state that prepare restores.
	abox->tap_src_off = -1;
	abox->ul_pos = 0xFFFFFFFF;
}

// Each substream is cleared before its timer is cancelled, so a later callback stops without
// rearming; hrtimer_cancel waits for one that is already running.
void abox_timers_cancel(struct abox_data *abox)
{
	for (auto &dma : abox->dma) {
		WRITE_ONCE(dma.substream, NULL);
		hrtimer_cancel(&dma.timer);
	}
	WRITE_ONCE(abox->tap_substream, NULL);
	hrtimer_cancel(&abox->tap_timer);
}

static int abox_pcm_new(struct snd_soc_component *component, struct snd_soc_pcm_runtime *rtd)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);

	abox->card_dev = rtd->card->dev;
	// Buffers are fixed at 256 KiB. With an IOMMU domain they are allocated for the card's device,
	// since prepare hands runtime->dma_addr to iommu_map as the physical address.
	snd_pcm_set_managed_buffer_all(rtd->pcm, SNDRV_DMA_TYPE_DEV, abox->domain ? abox->card_dev : abox->dev,
				       ABOX_BUF_BYTES, ABOX_BUF_BYTES);
	return 0;
}

static int abox_pcm_open(struct snd_soc_component *component, struct snd_pcm_substream *substream)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	struct snd_pcm_runtime *runtime = substream->runtime;
	int id = abox_dai_id(substream);
	int ret;

	// Each open holds a runtime PM reference, which close drops.
	ret = pm_runtime_resume_and_get(abox->dev);
	if (ret)
		return ret;
	abox_trace(abox, "pcm open: dai %d stream %d", id, substream->stream);
	if (id == 3)
		snd_soc_set_runtime_hwparams(substream, &abox_ul_hw);
	else if (id == 2)
		snd_soc_set_runtime_hwparams(substream, &abox_tap_hw);
	else
		snd_soc_set_runtime_hwparams(substream, &abox_pcm_hw[substream->stream]);
	snd_pcm_hw_constraint_step(runtime, 0, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, 64);
	snd_pcm_hw_constraint_step(runtime, 0, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, 64);
	return 0;
}

static int abox_pcm_close(struct snd_soc_component *component, struct snd_pcm_substream *substream)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);

	abox_trace(abox, "pcm close: dai %d stream %d", abox_dai_id(substream), substream->stream);
	pm_runtime_mark_last_busy(abox->dev);
	pm_runtime_put_autosuspend(abox->dev);
	return 0;
}

static int abox_pcm_hw_params(struct snd_soc_component *component, struct snd_pcm_substream *substream,
			      struct snd_pcm_hw_params *params)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	struct abox_dma *dma = abox_dma_of(abox, substream);

	abox_trace(abox, "pcm hw_params: dai %d stream %d", abox_dai_id(substream), substream->stream);
	if (!dma)
		return 0;
	// Packs the physical sample width minus 8 with the channel count minus 1; the fields never
	// overlap, since width - 8 is 8 or 24 and channels - 1 is at most 3: S32 with 4 channels gives
	// 24 | 3 = 0x1B.
	dma->fmt = ((u32)params_physical_width(params) - 8) | (params_channels(params) - 1);
	// Period length in ns for the timer: 1024 frames at 48000 Hz give 21333333 ns.
	dma->period_ns = (u64)params_period_size(params) * 1000000000ULL / params_rate(params);
	return 0;
}

static int abox_pcm_hw_free(struct snd_soc_component *component, struct snd_pcm_substream *substream)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	struct abox_dma *dma = abox_dma_of(abox, substream);

	abox_trace(abox, "pcm hw_free: dai %d stream %d", abox_dai_id(substream), substream->stream);
	if (!dma)
		return 0;
	// mapped holds the length of the map, with 0 meaning there is none.
	if (dma->mapped)
		iommu_unmap(abox->domain, dma->iova, dma->mapped);
	dma->mapped = 0;
	return 0;
}

static int abox_pcm_prepare(struct snd_soc_component *component, struct snd_pcm_substream *substream)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	struct abox_dma *dma = abox_dma_of(abox, substream);
	struct snd_pcm_runtime *runtime = substream->runtime;

	abox_trace(abox, "pcm prepare: dai %d stream %d", abox_dai_id(substream), substream->stream);
	// The tap has no engine, so only its position and accumulator are reset.
	if (!dma) {
		abox->tap_pos = 0;
		abox->tap_acc = 0;
		abox->tap_src_off = -1;
		return 0;
	}
	dma->pos = 0;
	// Until the engine is seen running, pointer reports the software position.
	dma->hw_seen = false;
	u32 addr = (u32)runtime->dma_addr;
	bool fw_owned = abox_dma_fw_owned(abox, dma);
	// The map is redone on every prepare, since the buffer size can change between prepares; the
	// old map goes first so the IOVA is free.
	if (abox->domain) {
		/* The firmware may use the whole buffer, whatever the stream's size. */
		size_t len = fw_owned ? ABOX_BUF_BYTES : ALIGN(snd_pcm_lib_buffer_bytes(substream), SZ_4K);
		if (dma->mapped)
			iommu_unmap(abox->domain, dma->iova, dma->mapped);
		dma->mapped = 0;
		abox_trace(abox, "pcm prepare: iommu map 0x%x", dma->iova);
		int ret = iommu_map(abox->domain, dma->iova, runtime->dma_addr, len, IOMMU_READ | IOMMU_WRITE,
				    GFP_KERNEL);
		if (ret)
			return ret;
		// From here on the engine addresses the buffer through its IOVA.
		addr = dma->iova;
		dma->mapped = len;
	}
	// A firmware-owned engine is not programmed: the buffer is zeroed, and the period timer alone
	// moves the position.
	if (fw_owned) {
		memset(runtime->dma_area, 0, snd_pcm_lib_buffer_bytes(substream));
		return 0;
	}
	abox_trace(abox, "pcm prepare: dma 0x%x", dma->reg);
	// The format goes into bits 8-12 above the fixed bits: fmt 0x1B gives 0x00401B20.
	dma_writel(dma, ABOX_DMA_CTRL0, 0x00400020 | (dma->fmt & 0x1F) << 8);
	dma_writel(dma, ABOX_DMA_BUF_START, addr);
	dma_writel(dma, ABOX_DMA_BUF_END, addr + (u32)snd_pcm_lib_buffer_bytes(substream));
	dma_writel(dma, ABOX_DMA_PERIOD, (u32)snd_pcm_lib_period_bytes(substream));
	dma_writel(dma, ABOX_DMA_START_POS, addr);
	dma_writel(dma, ABOX_DMA_VOLUME, 0x00800000);
	dma->pos = 0;
	return 0;
}

static bool abox_cmd_starts(int cmd)
{
	return cmd == SNDRV_PCM_TRIGGER_START || cmd == SNDRV_PCM_TRIGGER_PAUSE_RELEASE;
}

// The tap and firmware-owned paths treat every other command as a stop; the engine path answers
// commands outside both sets with -EINVAL.
static bool abox_cmd_stops(int cmd)
{
	return cmd == SNDRV_PCM_TRIGGER_STOP || cmd == SNDRV_PCM_TRIGGER_PAUSE_PUSH ||
	       cmd == SNDRV_PCM_TRIGGER_SUSPEND;
}

static int abox_pcm_trigger(struct snd_soc_component *component, struct snd_pcm_substream *substream, int cmd)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	struct abox_dma *dma = abox_dma_of(abox, substream);

	abox_trace(abox, "pcm trigger: dai %d stream %d cmd %d", abox_dai_id(substream), substream->stream, cmd);
	if (!dma) {
		// tap_tbase records when the stream started; its timer first fires 1 ms later.
		if (abox_cmd_starts(cmd)) {
			abox->tap_tbase = ktime_get_ns();
			WRITE_ONCE(abox->tap_substream, substream);
			hrtimer_start(&abox->tap_timer, ms_to_ktime(1), HRTIMER_MODE_REL_HARD);
		} else {
			hrtimer_try_to_cancel(&abox->tap_timer);
			WRITE_ONCE(abox->tap_substream, NULL);
		}
		return 0;
	}
	if (abox_dma_fw_owned(abox, dma)) {
		if (abox_cmd_starts(cmd)) {
			// A firmware-owned engine's registers are left alone, and only the timer runs.
			WRITE_ONCE(dma->substream, substream);
			hrtimer_start(&dma->timer, ns_to_ktime(dma->period_ns), HRTIMER_MODE_REL_HARD);
		} else {
			hrtimer_try_to_cancel(&dma->timer);
			WRITE_ONCE(dma->substream, NULL);
		}
		return 0;
	}
	if (abox_cmd_starts(cmd)) {
		// The substream is published before the timer starts, so the first callback finds it; for
		// dma[2], abox_gw_update runs after the pointer is set or cleared.
		WRITE_ONCE(dma->substream, substream);
		abox_rmw(abox, dma->reg + ABOX_DMA_CTRL0, 0, ABOX_DMA_ENABLE);
		hrtimer_start(&dma->timer, ns_to_ktime(dma->period_ns), HRTIMER_MODE_REL_HARD);
		if (dma == &abox->dma[2])
			abox_gw_update(abox);
		return 0;
	}
	if (abox_cmd_stops(cmd)) {
		// A callback on another CPU takes the stream lock in snd_pcm_period_elapsed, and trigger
		// already holds that lock, so waiting for the callback here could deadlock.
		hrtimer_try_to_cancel(&dma->timer);
		WRITE_ONCE(dma->substream, NULL);
		if (dma == &abox->dma[2])
			abox_gw_update(abox);
		// The wait for RUNNING to clear is bounded at 4000 polls of 10 us, which is 40 ms.
		abox_rmw(abox, dma->reg + ABOX_DMA_CTRL0, ABOX_DMA_ENABLE, 0);
		/* The engine stops at its next burst; a late stop is not an error. */
		for (int i = 0; i < 4000 && (dma_readl(dma, ABOX_DMA_STATUS) & ABOX_DMA_RUNNING); i++)
			udelay(10);
		return 0;
	}
	return -EINVAL;
}

static snd_pcm_uframes_t abox_pcm_pointer(struct snd_soc_component *component, struct snd_pcm_substream *substream)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	struct abox_dma *dma = abox_dma_of(abox, substream);
	struct snd_pcm_runtime *runtime = substream->runtime;
	u32 pos;

	// Tap bytes become frames: stereo S16 has 32 frame bits, so 4096 bytes give 1024 frames.
	if (!dma)
		return (snd_pcm_uframes_t)abox->tap_pos * 8 / runtime->frame_bits;
	if (trace >= 2)
		dev_info(abox->dev, "pcm pointer: dma 0x%x\n", dma->reg);
	u32 status = dma_readl(dma, ABOX_DMA_STATUS);
	// Firmware-owned engines report the timer's position. Otherwise hw_seen latches once RUNNING
	// is seen, and from then on the status position is used, even after the engine stops.
	if (abox_dma_fw_owned(abox, dma)) {
		pos = dma->pos;
	} else if (dma->hw_seen || (status & ABOX_DMA_RUNNING)) {
		dma->hw_seen = true;
		pos = abox_status_pos(status);
	} else {
		pos = dma->pos;
	}
	// Bytes to frames: with 4-channel S32 (128 frame bits), byte 8192 is frame 512.
	return (snd_pcm_uframes_t)(pos % snd_pcm_lib_buffer_bytes(substream)) * 8 / runtime->frame_bits;
}

static int abox_pcm_copy(struct snd_soc_component *component, struct snd_pcm_substream *substream, int channel,
			 unsigned long pos, struct iov_iter *iter, unsigned long bytes)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	struct abox_dma *dma = abox_dma_of(abox, substream);
	unsigned char *area = substream->runtime->dma_area + pos;

	// Capture always copies out of the buffer; a short copy gives -EFAULT.
	if (substream->stream == SNDRV_PCM_STREAM_CAPTURE)
		return copy_to_iter(area, bytes, iter) == bytes ? 0 : -EFAULT;
	// Playback to a firmware-owned engine drops the user's data but advances the iterator, so ALSA
	// counts it as written.
	if (dma && abox_dma_fw_owned(abox, dma)) {
		iov_iter_advance(iter, bytes);
		return 0;
	}
	return copy_from_iter(area, bytes, iter) == bytes ? 0 : -EFAULT;
}

/* Trigger only tried to cancel: a callback running on another CPU is waited for here. */
static int abox_pcm_sync_stop(struct snd_soc_component *component, struct snd_pcm_substream *substream)
{
	struct abox_data *abox = (struct abox_data *)snd_soc_component_get_drvdata(component);
	struct abox_dma *dma = abox_dma_of(abox, substream);

	// With no engine, the tap timer is the one waited for.
	hrtimer_cancel(dma ? &dma->timer : &abox->tap_timer);
	return 0;
}

const struct snd_soc_component_driver abox_component = {
	.name = "exynos9820-abox",
	.controls = abox_controls,
	.num_controls = ARRAY_SIZE(abox_controls),
	.pcm_construct = abox_pcm_new,
	.open = abox_pcm_open,
	.close = abox_pcm_close,
	.hw_params = abox_pcm_hw_params,
	.hw_free = abox_pcm_hw_free,
	.prepare = abox_pcm_prepare,
	.trigger = abox_pcm_trigger,
	.sync_stop = abox_pcm_sync_stop,
	.pointer = abox_pcm_pointer,
	.copy = abox_pcm_copy,
};
