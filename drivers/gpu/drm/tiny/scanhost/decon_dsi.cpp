// The panel's DSI host: command writes through the DSIM FIFOs, and the frame
// hold that keeps frames out of the panel's long command sequences.
#include "decon.h"
#include "exynos9820_decon.h"

#include <linux/delay.h>
#include <linux/module.h>
#include <linux/timekeeping.h>

#define DSIM_TIMEOUT_MS 100

static u32 dsim_fifoctrl(struct decon_priv *priv)
{
	return readl((u8 __iomem *)priv->dsim_regs + DSIM_FIFOCTRL);
}

/* Polls FIFOCTRL until 'set' are all set and 'clear' all clear. */
static int dsim_wait(struct decon_priv *priv, u32 set, u32 clear)
{
	ktime_t deadline = ktime_add_ms(ktime_get(), DSIM_TIMEOUT_MS);
	u32 v;

	for (;;) {
		v = dsim_fifoctrl(priv);
		if ((v & set) == set && !(v & clear))
			return 0;
		// After the deadline the status is read once more, because the thread may have slept past
		// the deadline just as the FIFO drained. Only a failed final check returns -ETIMEDOUT.
		if (ktime_after(ktime_get(), deadline)) {
			v = dsim_fifoctrl(priv);
			return (v & set) == set && !(v & clear) ? 0 : -ETIMEDOUT;
		}
		usleep_range(3, 10);
	}
}

static int dsim_wait_clear(struct decon_priv *priv, u32 mask)
{
	return dsim_wait(priv, 0, mask);
}

static ssize_t decon_dsi_transfer(struct mipi_dsi_host *host, const struct mipi_dsi_msg *msg)
{
	struct decon_priv *priv = host_to_decon(host);
	void __iomem *dsim = priv->dsim_regs;
	struct mipi_dsi_packet packet;
	int ret;

	/* the panel is never read */
	if (msg->rx_len)
		return -EOPNOTSUPP;
	/* the packet builder lets these through, but the header could not describe them */
	if (msg->tx_len && !msg->tx_buf)
		return -EINVAL;
	// Short packets carry at most two data bytes in the header, and long packets a 16-bit word
	// count. For example, a short-type message with 3 bytes is refused with -EINVAL.
	if (mipi_dsi_packet_format_is_long(msg->type) ? msg->tx_len > 0xffff : msg->tx_len > 2)
		return -EINVAL;
	ret = mipi_dsi_create_packet(&packet, msg);
	if (ret)
		return ret;

	// Serialises whole packets, so the payload words of two senders never mix in the FIFO ahead of
	// their headers.
	mutex_lock(&priv->xfer_lock);
	ret = dsim_wait_clear(priv, FIFOCTRL_HDR_FULL);
	// Payload bytes are packed little-endian: the 5 bytes 11 22 33 44 55 go out as 0x44332211,
	// then 0x00000055.
	for (size_t i = 0; !ret && i < packet.payload_length; i += 4) {
		u32 word = 0;

		for (size_t b = 0; b < 4 && i + b < packet.payload_length; b++)
			word |= (u32)packet.payload[i + b] << (8 * b);
		ret = dsim_wait_clear(priv, FIFOCTRL_PAYLOAD_FULL);
		if (!ret)
			writel(word, (u8 __iomem *)dsim + DSIM_PAYLOAD_FIFO);
	}
	if (!ret) {
		// The header goes in after its whole payload, and waiting for HDR_EMPTY returns only once
		// DSIM has taken the packet.
		writel(packet.header[0] | packet.header[1] << 8 | packet.header[2] << 16,
		       (u8 __iomem *)dsim + DSIM_HDR_FIFO);
		ret = dsim_wait(priv, FIFOCTRL_HDR_EMPTY, 0);
	}
	if (ret) {
		dev_warn_ratelimited(decon_dev(priv), "DSIM FIFO stuck (FIFOCTRL 0x%08x)\n", dsim_fifoctrl(priv));
		// regs_dumped is never cleared, so the full dump happens at most once per device while the
		// warning repeats, rate limited.
		if (!priv->regs_dumped) {
			struct drm_printer p = drm_info_printer(decon_dev(priv));

			priv->regs_dumped = true;
			decon_print_regs(priv, &p, "stuck: ");
		}
		mutex_unlock(&priv->xfer_lock);
		return ret;
	}
	mutex_unlock(&priv->xfer_lock);
	return msg->tx_len;
}

const struct mipi_dsi_host_ops decon_dsi_host_ops = {
	.attach = decon_dsi_attach,
	.detach = decon_dsi_detach,
	.transfer = decon_dsi_transfer,
};

// Returns 0 when holding. On release it returns the frame starts that decon_irq counted in
// frames_in_hold while holding was set.
int exynos9820_decon_hold_frames(struct mipi_dsi_host *host, bool hold)
{
	struct decon_priv *priv = host_to_decon(host);
	unsigned long flags;
	u32 count;

	if (hold) {
		spin_lock_irqsave(&priv->trig_lock, flags);
		priv->holding = true;
		priv->frames_in_hold = 0;
		if (!priv->trig_masked)
			decon_trigger_mask(priv, true);
		spin_unlock_irqrestore(&priv->trig_lock, flags);

		decon_check_errors(priv, "before a held sequence");

		count = 0;
		// A frame that has not ended in time is still in flight and may reach the panel during the
		// hold, so it is counted as one.
		if (decon_wait_frame_end(priv, false)) {
			dev_warn_ratelimited(decon_dev(priv), "a frame did not end in 50 ms\n");
			count = 1;
		}
		/* frame starts counted during the wait belong to the frame that was in flight */
		spin_lock_irqsave(&priv->trig_lock, flags);
		priv->frames_in_hold = count;
		spin_unlock_irqrestore(&priv->trig_lock, flags);
		return 0;
	}

	spin_lock_irqsave(&priv->trig_lock, flags);
	count = priv->frames_in_hold;
	priv->holding = false;
	priv->frames_in_hold = 0;
	// Unmasks only when not suspended and frames are still wanted; otherwise the trigger stays
	// masked until a later decon_kick or resume unmasks it.
	if (priv->trig_masked && !priv->suspended && decon_frames_wanted(priv))
		decon_trigger_mask(priv, false);
	spin_unlock_irqrestore(&priv->trig_lock, flags);

	decon_check_errors(priv, "in a held sequence");
	return count;
}
EXPORT_SYMBOL(exynos9820_decon_hold_frames);
