// Register helpers every part of scanhost shares: the dump, the link-error
// check, the wait for the frame in flight and the trigger mask.
#include "decon.h"

#include <linux/delay.h>
#include <linux/ratelimit.h>
#include <linux/timekeeping.h>

/* One limiter for every occasion, so a burst of errors cannot flood the log. */
static DEFINE_RATELIMIT_STATE(decon_err_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// Dumps three register ranges in rows of eight 32-bit words, skipping any row whose words all read
// zero, then samples the TE and frame counters 50 ms apart. Example: the first decon range
// 0x0000..0x02a8 gives rows at 0x0000, 0x0020 … 0x02a0; in the last row only 0x02a0 and 0x02a4 are
// read and the other six words print as zero. It sleeps, so it must not run in atomic context.
void decon_print_regs(struct decon_priv *priv, struct drm_printer *p, const char *prefix)
{
	// The range is half-open, [first, end), and dsim picks the DSIM base instead of DECON0.
	static const struct {
		const char *name;
		bool dsim;
		u32 first;
		u32 end;
	} blocks[] = {
		{"decon", false, 0x0000, 0x02a8},
		{"decon", false, 0x1000, 0x1120},
		{"dsim", true, 0x0000, 0x0100},
	};
	u32 te, te_after, frames, frames_after;

	for (const auto &b : blocks) {
		void __iomem *base = b.dsim ? priv->dsim_regs : priv->decon0_regs;

		for (u32 off = b.first; off < b.end; off += 32) {
			// Words that are skipped keep their zero, so every row always prints eight columns.
			u32 w[8] = {};
			bool any = false;

			for (u32 i = 0; i < 8; i++) {
				u32 reg = off + 4 * i;

				if (reg >= b.end)
					continue;
				/* reading the FIFO ports would pop or corrupt them */
				if (b.dsim && (reg == DSIM_HDR_FIFO || reg == DSIM_PAYLOAD_FIFO || reg == DSIM_RX_FIFO))
					continue;
				w[i] = readl((u8 __iomem *)base + reg);
				any |= w[i] != 0;
			}
			if (!any)
				continue;
			drm_printf(p, "%s%s+%04x %08x %08x %08x %08x %08x %08x %08x %08x\n", prefix, b.name, off,
				   w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
		}
	}

	te = readl((u8 __iomem *)priv->decon0_regs + DECON_TE_COUNT);
	frames = readl((u8 __iomem *)priv->decon0_regs + DECON_FRAME_COUNT);
	// The two samples show whether TE pulses and frames are still advancing.
	msleep(50);
	te_after = readl((u8 __iomem *)priv->decon0_regs + DECON_TE_COUNT);
	frames_after = readl((u8 __iomem *)priv->decon0_regs + DECON_FRAME_COUNT);
	drm_printf(p, "%sTE %08x -> %08x, frames %08x -> %08x in 50 ms\n", prefix, te, te_after, frames,
		   frames_after);
}

// Reads the DSIM interrupt status and the DECON error status, masked to their error bits, and
// writes the same bits back before logging them through the shared limiter. when names the
// occasion in the message.
void decon_check_errors(struct decon_priv *priv, const char *when)
{
	u32 dsim = readl((u8 __iomem *)priv->dsim_regs + DSIM_INT_STATUS) & DSIM_INT_ERRORS;
	u32 decon = readl((u8 __iomem *)priv->decon0_regs + DECON_ERR_STATUS) & DECON_ERR_BITS;

	if (!dsim && !decon)
		return;
	// The write-back happens even when the limiter suppresses the message.
	writel(dsim, (u8 __iomem *)priv->dsim_regs + DSIM_INT_STATUS);
	writel(decon, (u8 __iomem *)priv->decon0_regs + DECON_ERR_STATUS);
	if (__ratelimit(&decon_err_rs))
		dev_warn(decon_dev(priv), "link errors %s: DSIM 0x%08x, DECON 0x%03x\n", when, dsim, decon);
}

// When update_taken is true, a nonzero DECON_SHADOW_UPDATE also counts as not ended.
static bool decon_frame_ended(struct decon_priv *priv, bool update_taken)
{
	u32 ctrl = readl((u8 __iomem *)priv->decon0_regs + DECON_CTRL);
	u32 status = readl((u8 __iomem *)priv->decon0_regs + DECON_IRQ_STATUS);

	if (update_taken && readl((u8 __iomem *)priv->decon0_regs + DECON_SHADOW_UPDATE))
		return false;
	/* idle, and the frame start of the last frame has been handled */
	return (ctrl & DECON_CTRL_IDLE) && !(status & DECON_IRQ_FRAME_START);
}

// Polls every 26–100 µs for up to 50 ms and returns 0 or -ETIMEDOUT. After the deadline it checks
// once more, so a frame that ended during the last sleep is not reported as a timeout. It sleeps.
int decon_wait_frame_end(struct decon_priv *priv, bool update_taken)
{
	ktime_t deadline = ktime_add_ms(ktime_get(), 50);

	for (;;) {
		if (decon_frame_ended(priv, update_taken))
			return 0;
		if (ktime_after(ktime_get(), deadline))
			return decon_frame_ended(priv, update_taken) ? 0 : -ETIMEDOUT;
		usleep_range(26, 100);
	}
}

// Read-modify-write that changes only the DECON_TRIGGER_MASK bits and records the new state in
// trig_masked.
void decon_trigger_mask(struct decon_priv *priv, bool mask)
{
	void __iomem *reg = (u8 __iomem *)priv->decon0_regs + DECON_TRIGGER;
	u32 v = readl(reg);

	if (mask)
		v |= DECON_TRIGGER_MASK;
	else
		v &= ~DECON_TRIGGER_MASK;
	writel(v, reg);
	priv->trig_masked = mask;
}
