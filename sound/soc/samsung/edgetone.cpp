// edgetone: a test card "VeskHDMI" that sends PCM audio over the DisplayPort
// link edgelink brings up, fed into the controller's audio FIFO by PDMA0,
// which the module's own overlay describes. With `bist` it switches on the
// controller's built-in sine instead. The module has no device match and is
// loaded by name; it touches only the controller's audio registers and its
// own bits of 0x001C and 0x5000, whose updates go through edgelink.
#include <sound/dmaengine_pcm.h>
#include <sound/pcm_params.h>
#include <sound/soc.h>

#include <linux/bitfield.h>
#include <linux/bits.h>
#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/math64.h>
#include <linux/mfd/max77705.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>
#include <linux/sizes.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>

#include "edgelink.h"
#include "edgetone.h"

// Drives the controller's audio block as an ASoC playback DAI. dpa_init takes edgelink's gtc clock
// and maps the controller. It then either starts the sine, or applies the overlay and populates
// its bus so that dpa_probe registers the DAI, the dmaengine PCM, the card and a Type-C port
// notifier. Hotplug events set dpa_hpd and dpa_live and queue dpa_port_work_fn, which holds the
// gtc clock and polls every 500 ms to mirror a running stream into the jack. The PCM ops check the
// link in startup, save the format in hw_params, program it in prepare and flip the DMA and run
// bits in trigger.
#define DPA_PHYS 0x130b0000
#define DPA_SIZE SZ_64K
// The FIFO's bus address, given to the DMA engine as the playback target with 4-byte writes.
#define DPA_FIFO_PHYS (DPA_PHYS + DPA_FIFO)

/* Registers of the controller (the audio side and the two shared words). */
#define DPA_POWER_CTRL 0x001c /* shared: bits 0, 5 a running stream; 1, 2 audio */
#define DPA_VIDEO_CTRL0 0x5000 /* shared: bit 10 audio */
#define DPA_AUD_CTRL 0x5004
#define DPA_AUD_RATE 0x505c
#define DPA_AUD_LS 0x5060
#define DPA_AUD_MAUD 0x5064
#define DPA_AUD_NAUD 0x5068
#define DPA_AUD_CONFIG 0x5800
#define DPA_AUD_ENABLE 0x5804
#define DPA_AUD_DMA 0x5808
#define DPA_AUD_FIFO_CTRL 0x580c
#define DPA_FIFO 0x5818
#define DPA_AUD_BIST 0x5830
#define DPA_CS0 0x5834
#define DPA_CS1 0x5838
#define DPA_AUD_CH 0x583c
#define DPA_CH_MAP0 0x5840
#define DPA_CH_MAP1 0x5844
#define DPA_CS0_COPY 0x5860
#define DPA_CS1_COPY 0x5864
#define DPA_SDP_CTRL0 0x5c04
#define DPA_SDP_CTRL1 0x5c08
#define DPA_SDP_CH 0x5c50
#define DPA_SDP_X 0x5c54
#define DPA_SDP_Y 0x5c58

// Both bits must be set for a stream to count as running. dpa_startup, dpa_prepare, the jack poll
// and BIST start all test this.
#define STREAM_RUNNING (BIT(0) | BIT(5)) /* edgelink: link powered, LH granted */
// Fields of DPA_AUD_CONFIG as dpa_start fills them: word length from L, container 0 for 32-bit
// slots and 2 otherwise, and burst minus one.
#define CFG_WORD_LEN GENMASK(14, 13)
#define CFG_CONTAINER GENMASK(17, 16)
#define CFG_BURST GENMASK(20, 18)
#define CFG_ON BIT(5)
#define CFG_RUN BIT(30)
// CH_COUNT holds the channel count minus one. FIFO_LEVEL is read out of DPA_AUD_CH by the regs
// dump.
#define CH_COUNT GENMASK(16, 12)
#define FIFO_LEVEL GENMASK(11, 5)
#define CS0_FIELDS GENMASK(29, 16)

/* link_khz x 500 must fit 0x5060. */
#define LINK_KHZ_MAX 8589934u

#define DPA_JACK_BITS (SND_JACK_LINEOUT | SND_JACK_VIDEOOUT)

// Saved by dpa_hw_params and applied by dpa_prepare. is24 selects L 2 or 0, and burst is the DMA
// maxburst.
struct dpa_stream_cfg {
	u32 rate;
	u32 channels;
	bool is24;
	u32 container;
	u32 burst;
};

static bool bist;
module_param(bist, bool, 0444);
MODULE_PARM_DESC(bist, "play the controller's own sine instead of registering a card");

// Always read with READ_ONCE, since the link_khz parameter can change it at run time.
static unsigned int link_khz = 540000;

static void __iomem *dpa_regs;
static struct clk *dpa_gtc;
// True while dpa_port_work_fn holds the gtc clock for a plugged link; changed only under
// dpa_port_lock.
static bool dpa_gtc_held;
static DEFINE_MUTEX(dpa_port_lock);
static DEFINE_SPINLOCK(dpa_trigger_lock);
// dpa_live is set only after the gtc clock is held. dpa_port_event clears it at once on unplug,
// and the work clears it under dpa_trigger_lock. dpa_hpd is the last notified plug state.
static bool dpa_live;
static bool dpa_hpd;
static bool dpa_jack_in;
// Set once dpa_late_probe has created the jack and cleared in dpa_port_stop; jack reports are
// skipped while false.
static bool dpa_jack_ready;
static struct snd_soc_jack dpa_jack;
static struct work_struct dpa_port_work;
static struct delayed_work dpa_poll;
// Overlay changeset id, -1 while none is applied.
static int dpa_ovcs = -1;
static struct device_node *dpa_bus;
static struct clk *dpa_clks[4];
static bool dpa_driver_registered;
static struct platform_device *dpa_root;
static struct notifier_block dpa_nb;
static struct snd_dmaengine_dai_dma_data dpa_dma;
static struct dpa_stream_cfg dpa_cfg;

static u32 dpa_read(u32 off)
{
	return readl((u8 __iomem *)dpa_regs + off);
}

static void dpa_write(u32 off, u32 val)
{
	writel(val, (u8 __iomem *)dpa_regs + off);
}

// Read-modify-write without locking, used only for registers this module does not share.
static void dpa_update(u32 off, u32 clear, u32 set)
{
	dpa_write(off, (dpa_read(off) & ~clear) | set);
}

/* 0x001C and 0x5000 are edgelink's too: their updates go through its lock. */
static void dpa_update_shared(u32 off, u32 clear, u32 set)
{
	e9820_dp_update_shared((u8 __iomem *)dpa_regs + off, clear, set);
}

static bool dpa_stream_running(void)
{
	return (dpa_read(DPA_POWER_CTRL) & STREAM_RUNNING) == STREAM_RUNNING;
}

/* IEC 60958-3 sampling-frequency code. */
static u32 dpa_fs_code(u32 rate)
{
	switch (rate) {
	case 32000:
		return 0x3;
	case 44100:
		return 0x0;
	case 48000:
		return 0x2;
	case 88200:
		return 0x8;
	case 176400:
		return 0xc;
	case 192000:
		return 0xe;
	default:
		return 0xa; /* 96000 and anything unexpected */
	}
}

/* IEC 60958-3 word-length code of L (0: 16, 1: 20, 2: 24 bits). */
static u32 dpa_wl_code(u32 l)
{
	return l == 2 ? 0xb : l == 1 ? 0xa : 0x2;
}

// Programs the whole audio path except CFG_RUN, which dpa_trigger sets for PCM playback. Audio is
// first cleared in VIDEO_CTRL0, then Maud and Naud, the power bits, format and channel count, rate
// and link speed, channel map, both channel-status copies and the secondary data packets are set.
// With sine set, the BIST generator is also switched on.
static void dpa_start(u32 rate, u32 channels, u32 l, u32 container, u32 burst, bool sine)
{
	const u64 khz = READ_ONCE(link_khz);

	dpa_update_shared(DPA_VIDEO_CTRL0, BIT(10), 0);
	// Maud is rate × 2^24 / (link_khz × 1000), rounded to nearest. 48000 Hz on 540000 kHz gives
	// 805306368000 / 540000000 ≈ 1491.3, written as 1491. A link_khz of 0 writes 0 instead of
	// dividing.
	dpa_write(DPA_AUD_MAUD, khz ? (u32)div64_u64(((u64)rate << 24) + khz * 500, khz * 1000) : 0);
	dpa_write(DPA_AUD_NAUD, 0x8000);
	dpa_update_shared(DPA_POWER_CTRL, 0, BIT(1));
	dpa_update(DPA_AUD_CONFIG, CFG_WORD_LEN | CFG_CONTAINER | CFG_BURST,
		   l << 13 | container << 16 | (burst - 1) << 18);
	dpa_update(DPA_AUD_CH, CH_COUNT, (channels - 1) << 12);
	dpa_update(DPA_AUD_CTRL, BIT(3), 0);
	dpa_update_shared(DPA_POWER_CTRL, 0, BIT(2));
	dpa_write(DPA_AUD_RATE, rate);
	// link_khz × 500, which is 270000000 for 540000. LINK_KHZ_MAX gives 4294967000, the largest
	// multiple of 500 in 32 bits.
	dpa_write(DPA_AUD_LS, (u32)(khz * 500));
	dpa_write(DPA_CH_MAP0, 0x03040201);
	dpa_write(DPA_CH_MAP1, 0x08070605);
	dpa_update(DPA_AUD_ENABLE, 0, BIT(0));
	if (sine)
		dpa_write(DPA_AUD_BIST, 0xf1);
	// Puts the channel count in bits 16–19 and 20–23, the sampling-frequency code in 24–27 and 3
	// in 28–29. Only CS0_FIELDS is replaced, in both the register and its copy.
	const u32 cs0 = (channels & 0xf) << 16 | (channels & 0xf) << 20 | dpa_fs_code(rate) << 24 | 3u << 28;
	dpa_update(DPA_CS0, CS0_FIELDS, cs0);
	dpa_update(DPA_CS0_COPY, CS0_FIELDS, cs0);
	dpa_update(DPA_CS1, 0xf, dpa_wl_code(l));
	dpa_update(DPA_CS1_COPY, 0xf, dpa_wl_code(l));
	dpa_update(DPA_AUD_CONFIG, 0, CFG_ON);
	dpa_update(DPA_AUD_DMA, 0, BIT(0));
	dpa_write(DPA_SDP_CH, channels - 1);
	dpa_write(DPA_SDP_X, 0);
	dpa_write(DPA_SDP_Y, 0);
	dpa_update(DPA_SDP_CTRL0, 0, BIT(3));
	dpa_update(DPA_SDP_CTRL1, 0, BIT(3));
}

// Reverses dpa_start. The DMA, run and BIST bits go first. Only if audio was enabled does it wait
// 1–2 ms, disable audio, clear power bit 2 and set AUD_CTRL bit 3 again. The SDP enables are
// cleared either way.
static void dpa_stop(void)
{
	dpa_update(DPA_AUD_DMA, BIT(0), 0);
	dpa_update(DPA_AUD_CONFIG, CFG_RUN, 0);
	dpa_update(DPA_AUD_BIST, BIT(0), 0);
	if (dpa_read(DPA_AUD_ENABLE) & BIT(0)) {
		usleep_range(1000, 2000);
		dpa_update(DPA_AUD_ENABLE, BIT(0), 0);
		dpa_update_shared(DPA_POWER_CTRL, BIT(2), 0);
		dpa_update(DPA_AUD_CTRL, 0, BIT(3));
	}
	dpa_update(DPA_SDP_CTRL0, BIT(3), 0);
	dpa_update(DPA_SDP_CTRL1, BIT(3), 0);
}

// Base 0, so hex and octal forms are accepted. The new value takes effect at the next dpa_start.
static int dpa_link_khz_set(const char *val, const struct kernel_param *kp)
{
	unsigned int khz;
	int ret = kstrtouint(val, 0, &khz);

	if (ret)
		return ret;
	/* A wrapped 0x5060 would leave the sink dividing by nothing. */
	if (khz > LINK_KHZ_MAX)
		return -EINVAL;
	WRITE_ONCE(*(unsigned int *)kp->arg, khz);
	return 0;
}

static const struct kernel_param_ops dpa_link_khz_ops = {
	.set = dpa_link_khz_set,
	.get = param_get_uint,
};
module_param_cb(link_khz, &dpa_link_khz_ops, &link_khz, 0644);
MODULE_PARM_DESC(link_khz, "the link's symbol clock in kHz (162000, 270000, 540000), as edgelink trained it");

static const u32 dpa_dump_offsets[] = {
	DPA_POWER_CTRL, DPA_VIDEO_CTRL0, DPA_AUD_CTRL, 0x5028, DPA_AUD_CONFIG, DPA_AUD_ENABLE,
	DPA_AUD_DMA, DPA_AUD_FIFO_CTRL, DPA_AUD_BIST, DPA_AUD_CH, DPA_SDP_CTRL1,
};

// Reads registers only in bist mode or while dpa_live is set, which happens only after the gtc
// clock is enabled. dpa_port_lock keeps the work from releasing the clock mid-dump.
static int dpa_regs_get(char *buf, const struct kernel_param *)
{
	int n = 0;

	if (!dpa_regs)
		return sprintf(buf, "not mapped\n");
	mutex_lock(&dpa_port_lock);
	if (!bist && !READ_ONCE(dpa_live)) {
		n = sprintf(buf, "no link (jack %s)\n", dpa_jack_in ? "in" : "out");
	} else {
		for (u32 off : dpa_dump_offsets)
			n += sprintf(buf + n, "%04x: %08x\n", off, dpa_read(off));
		n += sprintf(buf + n, "fifo level %lu\n",
			     (unsigned long)FIELD_GET(FIFO_LEVEL, dpa_read(DPA_AUD_CH)));
		n += sprintf(buf + n, "jack %s\n", dpa_jack_in ? "in" : "out");
	}
	mutex_unlock(&dpa_port_lock);
	return n;
}

static const struct kernel_param_ops dpa_regs_ops = {
	.get = dpa_regs_get,
};
module_param_cb(regs, &dpa_regs_ops, NULL, 0444);

static void dpa_report_jack(bool in)
{
	dpa_jack_in = in;
	snd_soc_jack_report(&dpa_jack, in ? DPA_JACK_BITS : 0, DPA_JACK_BITS);
	pr_info("edgetone: jack %s\n", in ? "in" : "out");
}

// While live, reports the jack in whenever a stream runs and out otherwise, rescheduling itself
// every 500 ms. Once dpa_live is false it stops rescheduling, and the unplug path cancels it.
static void dpa_poll_fn(struct work_struct *)
{
	if (!READ_ONCE(dpa_live))
		return;
	const bool running = dpa_stream_running();
	if (dpa_jack_ready && running != dpa_jack_in)
		dpa_report_jack(running);
	queue_delayed_work(system_freezable_wq, &dpa_poll, msecs_to_jiffies(500));
}

// Does the sleeping half of a hotplug event under dpa_port_lock. On plug it enables the gtc clock
// once and starts the poll on the first transition to live. On unplug it clears dpa_live, waits
// out the poll, reports the jack out and releases the clock.
static void dpa_port_work_fn(struct work_struct *)
{
	unsigned long flags;

	mutex_lock(&dpa_port_lock);
	if (READ_ONCE(dpa_hpd)) {
		if (!dpa_gtc_held) {
			if (clk_prepare_enable(dpa_gtc))
				goto out; /* the next notification tries again */
			dpa_gtc_held = true;
		}
		if (!READ_ONCE(dpa_live)) {
			WRITE_ONCE(dpa_live, true);
			queue_delayed_work(system_freezable_wq, &dpa_poll, 0);
		}
	} else {
		/* A trigger either finished before this or sees the link gone. */
		spin_lock_irqsave(&dpa_trigger_lock, flags);
		WRITE_ONCE(dpa_live, false);
		spin_unlock_irqrestore(&dpa_trigger_lock, flags);
		// Waiting for a running poll means no stale jack report follows the one below.
		cancel_delayed_work_sync(&dpa_poll);
		if (dpa_jack_ready && dpa_jack_in)
			dpa_report_jack(false);
		if (dpa_gtc_held) {
			clk_disable_unprepare(dpa_gtc);
			dpa_gtc_held = false;
		}
	}
out:
	mutex_unlock(&dpa_port_lock);
}

static int dpa_port_event(struct notifier_block *, unsigned long state, void *)
{
	// The link counts as present only with both HPD and CONFIGURED set; any other state is handled
	// as unplug.
	const bool hpd = (state & (MAX77705_DP_HPD | MAX77705_DP_CONFIGURED)) ==
			 (MAX77705_DP_HPD | MAX77705_DP_CONFIGURED);

	WRITE_ONCE(dpa_hpd, hpd);
	// On unplug dpa_live drops here at once, so triggers stop touching the hardware before the
	// queued work runs.
	if (!hpd)
		WRITE_ONCE(dpa_live, false);
	queue_work(system_percpu_wq, &dpa_port_work);
	return NOTIFY_OK;
}

// Device-managed teardown. Unregistering the notifier first stops new work. Forcing the unplugged
// state and cancelling any queued run, then calling the work function inline, runs the down path
// one final time.
static void dpa_port_stop(void *)
{
	max77705_dp_unregister_notifier(&dpa_nb);
	WRITE_ONCE(dpa_hpd, false);
	WRITE_ONCE(dpa_live, false);
	cancel_work_sync(&dpa_port_work);
	dpa_port_work_fn(&dpa_port_work); /* releases the clock, jack out */
	dpa_jack_ready = false;
}

static int dpa_dai_probe(struct snd_soc_dai *dai)
{
	// Gives dpa_dma to the generic dmaengine PCM as the playback DMA data. dpa_probe fills it, and
	// dpa_hw_params updates maxburst for each stream.
	snd_soc_dai_init_dma_data(dai, &dpa_dma, NULL);
	return 0;
}

static int dpa_startup(struct snd_pcm_substream *, struct snd_soc_dai *)
{
	int ret;

	mutex_lock(&dpa_port_lock);
	// Opening fails with -ENODEV unless a link is live and edgelink has a stream running.
	ret = READ_ONCE(dpa_live) && dpa_stream_running() ? 0 : -ENODEV;
	mutex_unlock(&dpa_port_lock);
	return ret;
}

static int dpa_hw_params(struct snd_pcm_substream *, struct snd_pcm_hw_params *params, struct snd_soc_dai *)
{
	const unsigned int rate = params_rate(params);
	const int phys = params_physical_width(params);
	bool is24;

	switch (params_width(params)) {
	case 16:
		is24 = false;
		break;
	case 24:
		is24 = true;
		break;
	default:
		return -EINVAL;
	}
	switch (rate) {
	case 32000:
	case 44100:
	case 48000:
	case 88200:
	case 96000:
	case 176400:
	case 192000:
		break;
	default:
		return -EINVAL;
	}
	dpa_cfg.rate = rate;
	dpa_cfg.channels = params_channels(params);
	dpa_cfg.is24 = is24;
	// burst counts 32-bit words per frame: 2 channels × 16 bits gives 1, and 2 × 32 gives 2.
	dpa_cfg.container = phys == 32 ? 0 : 2;
	dpa_cfg.burst = dpa_cfg.channels * (u32)phys / 32;
	dpa_dma.maxburst = dpa_cfg.burst;
	return 0;
}

static int dpa_hw_free(struct snd_pcm_substream *, struct snd_soc_dai *)
{
	mutex_lock(&dpa_port_lock);
	// After unplug, the registers are left alone.
	if (READ_ONCE(dpa_live))
		dpa_stop();
	mutex_unlock(&dpa_port_lock);
	return 0;
}

static int dpa_prepare(struct snd_pcm_substream *, struct snd_soc_dai *)
{
	int ret = -ENODEV;

	mutex_lock(&dpa_port_lock);
	// Reprograms from dpa_cfg each time, stopping first so that every prepare starts from a
	// cleared path.
	if (READ_ONCE(dpa_live) && dpa_stream_running()) {
		dpa_stop();
		dpa_start(dpa_cfg.rate, dpa_cfg.channels, dpa_cfg.is24 ? 2 : 0, dpa_cfg.container, dpa_cfg.burst,
			  false);
		ret = 0;
	}
	mutex_unlock(&dpa_port_lock);
	return ret;
}

static int dpa_trigger(struct snd_pcm_substream *, int cmd, struct snd_soc_dai *)
{
	unsigned long flags;
	int ret = 0;

	// Only flips the DMA and run bits. Because dpa_port_work_fn clears dpa_live under the same
	// lock, a start either finishes before unplug handling or fails with -EIO.
	spin_lock_irqsave(&dpa_trigger_lock, flags);
	switch (cmd) {
	case SNDRV_PCM_TRIGGER_START:
	case SNDRV_PCM_TRIGGER_PAUSE_RELEASE:
		if (!READ_ONCE(dpa_live)) {
			ret = -EIO;
			break;
		}
		dpa_update(DPA_AUD_DMA, 0, BIT(0));
		dpa_update(DPA_AUD_CONFIG, 0, CFG_RUN);
		break;
	case SNDRV_PCM_TRIGGER_STOP:
	case SNDRV_PCM_TRIGGER_PAUSE_PUSH:
	case SNDRV_PCM_TRIGGER_SUSPEND:
		// Stopping on a link that is gone is not an error; the hardware is just not touched.
		if (READ_ONCE(dpa_live)) {
			dpa_update(DPA_AUD_DMA, BIT(0), 0);
			dpa_update(DPA_AUD_CONFIG, CFG_RUN, 0);
		}
		break;
	default:
		ret = -EINVAL;
	}
	spin_unlock_irqrestore(&dpa_trigger_lock, flags);
	return ret;
}

static const struct snd_soc_dai_ops dpa_dai_ops = {
	.probe = dpa_dai_probe,
	.startup = dpa_startup,
	.hw_params = dpa_hw_params,
	.hw_free = dpa_hw_free,
	.prepare = dpa_prepare,
	.trigger = dpa_trigger,
};

static struct snd_soc_dai_driver dpa_dai = {
	.name = "edgetone",
	.ops = &dpa_dai_ops,
	.playback = {
		.stream_name = "Playback",
		.formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S24_LE,
		.rates = SNDRV_PCM_RATE_32000 | SNDRV_PCM_RATE_44100 | SNDRV_PCM_RATE_48000 |
			 SNDRV_PCM_RATE_88200 | SNDRV_PCM_RATE_96000 | SNDRV_PCM_RATE_176400 |
			 SNDRV_PCM_RATE_192000,
		.channels_min = 2,
		.channels_max = 2,
	},
};

static const struct snd_soc_component_driver dpa_component = {
	.name = "edgetone",
	.legacy_dai_naming = 1,
};

// Matches the DAI: stereo only, 16 or 24 bit, with buffers up to the 256 KiB preallocated below.
static const struct snd_pcm_hardware dpa_pcm_hw = {
	.info = SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID | SNDRV_PCM_INFO_INTERLEAVED |
		SNDRV_PCM_INFO_BLOCK_TRANSFER,
	.formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S24_LE,
	.channels_min = 2,
	.channels_max = 2,
	.buffer_bytes_max = SZ_256K,
	.period_bytes_min = 256,
	.period_bytes_max = SZ_64K,
	.periods_min = 2,
	.periods_max = 128,
	.fifo_size = 32,
};

static const struct snd_dmaengine_pcm_config dpa_pcm_config = {
	.prepare_slave_config = snd_dmaengine_pcm_prepare_slave_config,
	.pcm_hardware = &dpa_pcm_hw,
	.prealloc_buffer_size = SZ_256K,
};

// Runs once the card is bound. The jack starts out, and dpa_jack_ready lets the poll and unplug
// path report it from then on.
static int dpa_late_probe(struct snd_soc_card *card)
{
	int ret = snd_soc_card_jack_new(card, "HDMI", DPA_JACK_BITS, &dpa_jack);

	if (!ret) {
		dpa_jack_in = false;
		dpa_jack_ready = true;
	}
	return ret;
}

SND_SOC_DAILINK_DEFS(dpa_hdmi, DAILINK_COMP_ARRAY(COMP_CPU("edgetone")), DAILINK_COMP_ARRAY(COMP_DUMMY()),
		     DAILINK_COMP_ARRAY(COMP_EMPTY()));

static struct snd_soc_dai_link dpa_link = {
	.name = "HDMI",
	.stream_name = "HDMI",
	SND_SOC_DAILINK_REG(dpa_hdmi),
	.playback_only = 1,
};

static struct snd_soc_card dpa_card = {
	.name = "VeskHDMI",
	.late_probe = dpa_late_probe,
	.dai_link = &dpa_link,
	.num_links = 1,
};

// Registers the DAI, the dmaengine PCM and the card, all device-managed, then subscribes to the
// port's DisplayPort events. devm_add_action_or_reset runs dpa_port_stop at unbind, or at once if
// adding the action fails.
static int dpa_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	int ret;

	dpa_dma.addr = DPA_FIFO_PHYS;
	dpa_dma.addr_width = DMA_SLAVE_BUSWIDTH_4_BYTES;
	dpa_dma.maxburst = 1;

	ret = devm_snd_soc_register_component(dev, &dpa_component, &dpa_dai, 1);
	if (ret)
		return dev_err_probe(dev, ret, "DAI\n");
	ret = devm_snd_dmaengine_pcm_register(dev, &dpa_pcm_config, 0);
	if (ret)
		return dev_err_probe(dev, ret, "PCM on PDMA0\n");
	// The CPU DAI and the platform are both matched to this device's node.
	dpa_hdmi_cpus[0].of_node = dev->of_node;
	dpa_hdmi_platforms[0].of_node = dev->of_node;
	dpa_card.dev = dev;
	dpa_card.owner = THIS_MODULE;
	ret = devm_snd_soc_register_card(dev, &dpa_card);
	if (ret)
		return dev_err_probe(dev, ret, "card\n");
	dpa_nb.notifier_call = dpa_port_event;
	dpa_nb.priority = 1;
	ret = max77705_dp_register_notifier(&dpa_nb);
	if (ret)
		return dev_err_probe(dev, ret, "Type-C port notifier\n");
	ret = devm_add_action_or_reset(dev, dpa_port_stop, NULL);
	if (ret)
		return ret;
	dev_info(dev, "card VeskHDMI, link %u kHz\n", READ_ONCE(link_khz));
	return 0;
}

static const struct of_device_id dpa_match[] = {
	{ .compatible = "vesk,dp-audio-test" },
	{},
};

static struct platform_driver dpa_driver = {
	.probe = dpa_probe,
	.driver = {
		.name = "edgetone",
		.of_match_table = dpa_match,
	},
};

// Undoes dpa_init_card in reverse. Each step checks its own state, so it also cleans up after an
// init that stopped part way.
static void dpa_teardown(void)
{
	if (dpa_root) {
		device_for_each_child_reverse(&dpa_root->dev, NULL, of_platform_device_destroy);
		// Clearing OF_POPULATED_BUS lets the bus be populated again once its children are
		// destroyed.
		if (dpa_bus)
			of_node_clear_flag(dpa_bus, OF_POPULATED_BUS);
		platform_device_unregister(dpa_root);
		dpa_root = NULL;
	}
	if (dpa_driver_registered) {
		platform_driver_unregister(&dpa_driver);
		dpa_driver_registered = false;
	}
	for (struct clk *&clk : dpa_clks) {
		if (!clk)
			continue;
		clk_disable_unprepare(clk);
		clk_put(clk);
		clk = NULL;
	}
	of_node_put(dpa_bus);
	dpa_bus = NULL;
	if (dpa_ovcs >= 0) {
		of_overlay_remove(&dpa_ovcs);
		dpa_ovcs = -1;
	}
}

static int dpa_init_card(void)
{
	struct device_node *audio;
	int ret;

	INIT_WORK(&dpa_port_work, dpa_port_work_fn);
	__INIT_DELAYED_WORK(&dpa_poll, dpa_poll_fn, TIMER_IRQSAFE);

	// The overlay provides the /soc@0/edgetone bus and its audio node, whose clocks are enabled
	// below.
	ret = of_overlay_fdt_apply(dp_audio_dtbo, dp_audio_dtbo_size, &dpa_ovcs, NULL);
	if (ret) {
		pr_err("edgetone: overlay: %d\n", ret);
		dpa_ovcs = -1;
		return ret;
	}
	dpa_bus = of_find_node_by_path("/soc@0/edgetone");
	audio = dpa_bus ? of_get_child_by_name(dpa_bus, "audio") : NULL;
	if (!audio)
		return -ENODEV;
	for (int i = 0; i < (int)ARRAY_SIZE(dpa_clks); i++) {
		struct clk *clk = of_clk_get(audio, i);

		// A clock that fails to enable is put here. Clocks already enabled stay in dpa_clks for
		// dpa_teardown.
		ret = IS_ERR(clk) ? (int)PTR_ERR(clk) : clk_prepare_enable(clk);
		if (ret) {
			if (!IS_ERR(clk))
				clk_put(clk);
			pr_err("edgetone: PDMA0 clocks: %d\n", ret);
			of_node_put(audio);
			return ret;
		}
		dpa_clks[i] = clk;
	}
	of_node_put(audio);
	ret = platform_driver_register(&dpa_driver);
	if (ret)
		return ret;
	dpa_driver_registered = true;
	dpa_root = platform_device_register_simple("edgetone-root", PLATFORM_DEVID_NONE, NULL, 0);
	if (IS_ERR(dpa_root)) {
		ret = (int)PTR_ERR(dpa_root);
		dpa_root = NULL;
		return ret;
	}
	// Populating the bus under dpa_root creates the devices that bind to dpa_driver and reach
	// dpa_probe.
	return of_platform_populate(dpa_bus, NULL, NULL, &dpa_root->dev);
}

// Keeps gtc enabled until dpa_exit. The sine runs at 48 kHz stereo with L 0, container 2 and burst
// 1.
static int dpa_init_bist(void)
{
	int ret = clk_prepare_enable(dpa_gtc);

	if (ret)
		return ret;
	if (!dpa_stream_running()) {
		pr_err("edgetone: no DisplayPort stream running\n");
		clk_disable_unprepare(dpa_gtc);
		return -ENODEV;
	}
	dpa_start(48000, 2, 0, 2, 1, true);
	pr_info("edgetone: BIST sine on, link %u kHz\n", READ_ONCE(link_khz));
	return 0;
}

/* Gives back the controller's mapping and its "gtc" clock. */
static void dpa_put_block(void)
{
	iounmap(dpa_regs);
	dpa_regs = NULL;
	clk_put(dpa_gtc);
	dpa_gtc = NULL;
}

static int __init dpa_init(void)
{
	struct device_node *np = of_find_compatible_node(NULL, NULL, "samsung,edgelink");
	int ret;

	if (!np)
		return -ENODEV;
	dpa_gtc = of_clk_get_by_name(np, "gtc");
	of_node_put(np);
	if (IS_ERR(dpa_gtc)) {
		ret = (int)PTR_ERR(dpa_gtc);
		dpa_gtc = NULL;
		return ret;
	}
	dpa_regs = ioremap(DPA_PHYS, DPA_SIZE);
	if (!dpa_regs) {
		clk_put(dpa_gtc);
		dpa_gtc = NULL;
		return -ENOMEM;
	}
	// dpa_teardown unwinds a failed card init, while dpa_init_bist undoes its own clock enable.
	ret = bist ? dpa_init_bist() : dpa_init_card();
	if (ret) {
		if (!bist)
			dpa_teardown();
		dpa_put_block();
	}
	return ret;
}

static void __exit dpa_exit(void)
{
	// In bist mode, the sine is stopped and the clock enabled by dpa_init_bist is released.
	if (bist) {
		dpa_stop();
		clk_disable_unprepare(dpa_gtc);
	} else {
		dpa_teardown();
	}
	dpa_put_block();
}

module_init(dpa_init);
module_exit(dpa_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Vesk DisplayPort audio over PDMA0 (test)");
