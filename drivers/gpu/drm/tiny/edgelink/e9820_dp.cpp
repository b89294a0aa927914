// edgelink around its link core: the platform driver, the AUX channel at
// register level, the USB-C controller's port-state notifications (hot plug,
// IRQ_HPD, lane count), the CEC interrupt poll, and the bridge operations
// through which the display driver's bridge connector detects the sink and
// reads its modes.
#include "e9820_dp.h"

#include <drm/drm_connector.h>
#include <drm/drm_edid.h>
#include <drm/drm_modes.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/iopoll.h>
#include <linux/mfd/max77705.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/platform_device.h>

// The AUX done-bit is polled every 10 µs for up to 50 ms.
#define DP_AUX_TIMEOUT_US 50000
// Bits 11..8 of DP_AUX_MON1 flag a failed transfer, as does any nonzero DP_AUX_MON2.
#define DP_AUX_MON1_ERRORS GENMASK(11, 8)
// Bits of the USB-C controller's port state. IRQ_HPD is never stored in port_state; it only
// triggers a CEC poll.
#define DP_PORT_HPD BIT(0)
#define DP_PORT_IRQ_HPD BIT(2)
// The link-rate ceiling in kHz for mode_valid. It applies even when the sink's DPCD reports more.
#define DP_MAX_RATE 540000

// Writable at runtime. Each CEC poll rereads it, so a change takes effect at the next reschedule.
static unsigned int cec_poll_ms = 50;
module_param(cec_poll_ms, uint, 0644);
MODULE_PARM_DESC(cec_poll_ms, "CEC: poll the sink's CEC IRQ every N ms (0: IRQ_HPD only)");

static ssize_t e9820_dp_aux_transfer(struct drm_dp_aux *aux, struct drm_dp_aux_msg *msg)
{
	struct e9820_dp *dp = container_of(aux, struct e9820_dp, aux);
	u8 *buf = static_cast<u8 *>(msg->buffer);
	bool read = msg->request & DP_AUX_I2C_READ;
	u32 word, val, mon1, mon2;
	int ret;

	// The controller takes at most DP_AUX_MAX_PAYLOAD_BYTES (16) per request, as four data words.
	if (msg->size > DP_AUX_MAX_PAYLOAD_BYTES)
		return -E2BIG;
	// Without link power the AUX registers are not driven, so callers get -ENODEV at once.
	if (!dp->powered)
		return -ENODEV;
	/*
	 * Remove waits for a debugfs command in flight, and a sink that does
	 * not answer holds one for 32 timed-out tries: while unbinding, a
	 * transfer times out at once, which the library retries without pause.
	 */
	if (READ_ONCE(dp->unbinding))
		return -ETIMEDOUT;

	dp_write(dp, DP_AUX_CLEAR, 1);
	dp_update(dp, DP_AUX_CTRL2, 0, BIT(8));
	dp_update(dp, DP_AUX_CTRL, 0, BIT(12) | BIT(13));
	// Request word: request type in bits 31..28, the 20-bit address in bits 27..8, and length−1 in
	// the low bits. A 6-byte native read (0x9) at 0x00202 gives 0x90000000 | 0x20200 | 5 =
	// 0x90020205. A zero size is sent as an address-only request.
	word = (u32)msg->request << 28 | (msg->address & 0xfffff) << 8 | (msg->size ? (u32)msg->size - 1 : 0);
	dp_write(dp, DP_AUX_REQUEST, word);
	dp_write(dp, DP_AUX_ADDR_ONLY, msg->size ? 0 : 1);
	if (!read && msg->size) {
		// Bytes are packed little-endian into words at TX_DATA + 0, +4, and so on. For 6 bytes,
		// the first word holds bytes 0-3 with byte 0 in bits 7..0, and the second holds bytes 4-5.
		for (size_t i = 0; i < msg->size; i += 4) {
			u32 w = 0;
			for (size_t k = 0; k < 4 && i + k < msg->size; k++)
				w |= (u32)buf[i + k] << (8 * k);
			dp_write(dp, DP_AUX_TX_DATA + (u32)i, w);
		}
	}

	dp_write(dp, DP_AUX_START, 1);
	// The poll also stops when remove sets unbinding. The check below turns that case into a
	// timeout.
	ret = readl_poll_timeout((u8 __iomem *)dp->regs + DP_AUX_START, val,
				 !(val & 1) || READ_ONCE(dp->unbinding), 10, DP_AUX_TIMEOUT_US);
	if (!ret && (val & 1))
		ret = -ETIMEDOUT;
	// Both monitors are read before ADDR_ONLY is reset. The reset happens on every path, so the
	// next request starts as a normal one.
	mon1 = dp_read(dp, DP_AUX_MON1);
	mon2 = dp_read(dp, DP_AUX_MON2);
	dp_write(dp, DP_AUX_ADDR_ONLY, 0);

	if (ret) {
		dev_dbg(dp->dev, "AUX %x@%05x timed out\n", msg->request, msg->address);
		return -ETIMEDOUT;
	}
	// The error path waits 400 µs before returning -EIO, which leaves the drm_dp_aux retry to the
	// library.
	if ((mon1 & DP_AUX_MON1_ERRORS) || mon2) {
		dev_dbg(dp->dev, "AUX %x@%05x len %zu failed: mon1 %08x mon2 %08x\n", msg->request, msg->address,
			msg->size, mon1, mon2);
		udelay(400);
		return -EIO;
	}
	// RX words are unpacked in the same little-endian layout as TX.
	if (read && msg->size) {
		for (size_t i = 0; i < msg->size; i += 4) {
			u32 w = dp_read(dp, DP_AUX_RX_DATA + (u32)i);
			for (size_t k = 0; k < 4 && i + k < msg->size; k++)
				buf[i + k] = (u8)(w >> (8 * k));
		}
	}
	// Success reports ACK in both the native and the I2C reply fields, along with the full size.
	msg->reply = DP_AUX_NATIVE_REPLY_ACK | DP_AUX_I2C_REPLY_ACK;
	return (ssize_t)msg->size;
}

static int e9820_dp_port_event(struct notifier_block *nb, unsigned long state, void *data)
{
	struct e9820_dp *dp = container_of(nb, struct e9820_dp, nb);

	dev_dbg(dp->dev, "port state %lx\n", state);
	// Runs in the controller's notifier. Only HPD and the other state bits are stored. An IRQ_HPD
	// instead pulls the next CEC poll forward to now.
	WRITE_ONCE(dp->port_state, state & ~DP_PORT_IRQ_HPD);
	queue_work(system_percpu_wq, &dp->hpd_work);
	if (state & DP_PORT_IRQ_HPD)
		mod_delayed_work(system_dfl_wq, &dp->cec_work, 0);
	return NOTIFY_OK;
}

static void e9820_dp_hpd_work(struct work_struct *work)
{
	struct e9820_dp *dp = container_of(work, struct e9820_dp, hpd_work);
	unsigned long state = READ_ONCE(dp->port_state);

	// On unplug the cached DPCD is dropped, so mode_valid falls back to the 540000 kHz default
	// until get_modes reads the sink again.
	if (!(state & DP_PORT_HPD)) {
		dp->dpcd_valid = false;
		if (dp->cec_active)
			drm_dp_cec_unset_edid(&dp->aux);
	}
	// The state is always recorded, but the bridge connector hears of it only between hpd_enable
	// and hpd_disable.
	if (dp->hpd_enabled)
		drm_bridge_hpd_notify(&dp->bridge,
				      (state & DP_PORT_HPD) ? connector_status_connected : connector_status_disconnected);
}

static void e9820_dp_cec_work(struct work_struct *work)
{
	struct e9820_dp *dp = container_of(to_delayed_work(work), struct e9820_dp, cec_work);
	unsigned int poll = READ_ONCE(cec_poll_ms);

	// Without CEC or a plugged sink, the poll stops rescheduling itself. get_modes or an IRQ_HPD
	// starts it again.
	if (!dp->cec_active || !(READ_ONCE(dp->port_state) & DP_PORT_HPD))
		return;
	// While the link is unpowered, no AUX traffic is attempted, but the timer keeps running.
	if (dp->powered)
		drm_dp_cec_irq(&dp->aux);
	if (poll)
		queue_delayed_work(system_dfl_wq, &dp->cec_work, msecs_to_jiffies(poll));
}

static int e9820_dp_bridge_attach(struct drm_bridge *bridge, struct drm_encoder *encoder,
				  enum drm_bridge_attach_flags flags)
{
	// Only a bridge connector built by the display driver is supported. An attach that expects
	// this bridge to create its own connector fails with -EINVAL.
	return (flags & DRM_BRIDGE_ATTACH_NO_CONNECTOR) ? 0 : -EINVAL;
}

static void e9820_dp_bridge_detach(struct drm_bridge *bridge)
{
	struct e9820_dp *dp = bridge_to_dp(bridge);

	// Cleared before the cancel, so that a poll already running does not queue itself again.
	dp->cec_active = false;
	cancel_delayed_work_sync(&dp->cec_work);
	mutex_lock(&dp->lock);
	if (dp->cec_registered)
		drm_dp_cec_unregister_connector(&dp->aux);
	dp->cec_registered = false;
	mutex_unlock(&dp->lock);
}

static enum drm_mode_status e9820_dp_bridge_mode_valid(struct drm_bridge *bridge, const struct drm_display_info *info,
						       const struct drm_display_mode *mode)
{
	struct e9820_dp *dp = bridge_to_dp(bridge);
	u64 rate = DP_MAX_RATE;
	// Lanes come from the link core for the current port state. Unplugged or not, the default rate
	// is 540000 kHz until the DPCD has been read.
	u64 lanes = e9820_dp_link_lanes(dp, READ_ONCE(dp->port_state));

	if (dp->dpcd_valid) {
		/* Training never runs below two lanes or its lowest rate: such a sink shows no mode. */
		if (drm_dp_max_lane_count(dp->dpcd) < 2 || drm_dp_max_link_rate(dp->dpcd) < E9820_DP_MIN_RATE)
			return MODE_CLOCK_HIGH;
		rate = min_t(u64, (u64)drm_dp_max_link_rate(dp->dpcd), DP_MAX_RATE);
	}
	// Pixel clock × 24 bpp against rate × 8 data bits × lanes. For 1080p60, 148500 × 24 = 3564000
	// fits in 270000 × 8 × 2 = 4320000. 4K60 needs 594000 × 24 = 14256000: that exceeds 540000 × 8
	// × 2, but fits four lanes.
	if ((u64)mode->clock * 24 > rate * 8 * lanes)
		return MODE_CLOCK_HIGH;
	// Fixed caps of 4096×2160 apply whatever the sink supports.
	if (mode->hdisplay > 4096 || mode->vdisplay > 2160)
		return MODE_BAD;
	if (mode->flags & DRM_MODE_FLAG_INTERLACE)
		return MODE_NO_INTERLACE;
	return MODE_OK;
}

static enum drm_connector_status e9820_dp_bridge_detect(struct drm_bridge *bridge, struct drm_connector *connector)
{
	struct e9820_dp *dp = bridge_to_dp(bridge);

	// Detection uses only the stored HPD bit, with no AUX access, so it works while the link is
	// off.
	return (READ_ONCE(dp->port_state) & DP_PORT_HPD) ? connector_status_connected : connector_status_disconnected;
}

static int e9820_dp_bridge_get_modes(struct drm_bridge *bridge, struct drm_connector *connector)
{
	struct e9820_dp *dp = bridge_to_dp(bridge);
	const struct drm_edid *drm_edid = nullptr;
	struct drm_display_mode *mode, *pick = nullptr;
	bool was_powered;
	int count;

	mutex_lock(&dp->lock);
	// If the link was off, it is powered only for these reads and switched off again before
	// unlocking.
	was_powered = dp->powered;
	/* an unbound controller has nothing left to read the sink with */
	if (!dp->gone && (was_powered || !e9820_dp_power_on(dp))) {
		// The read returns 0 on success. A failed read leaves dpcd_valid and the cache as they
		// were.
		if (!drm_dp_read_dpcd_caps(&dp->aux, dp->dpcd))
			dp->dpcd_valid = true;
		drm_edid = drm_edid_read_ddc(connector, &dp->aux.ddc);
		// CEC is registered once, with the first connector that asks for modes, and cec_active
		// then lets the poll run.
		if (!dp->cec_registered) {
			drm_dp_cec_register_connector(&dp->aux, connector);
			dp->cec_registered = true;
			dp->cec_active = true;
		}
		drm_dp_cec_set_edid(&dp->aux, drm_edid_raw(drm_edid));
		// Starts a CEC poll now; it reschedules itself every cec_poll_ms.
		mod_delayed_work(system_dfl_wq, &dp->cec_work, 0);
		if (!was_powered)
			e9820_dp_power_off(dp);
	}
	mutex_unlock(&dp->lock);

	// drm_edid is NULL when the device is gone, power-on failed, or the read failed. The
	// connector's EDID is then cleared and no EDID modes are added.
	drm_edid_connector_update(connector, drm_edid);
	count = drm_edid_connector_add_modes(connector);
	drm_edid_free(drm_edid);

	if (!count) {
		// Without EDID modes, standard modes up to 1920×1080 are added and 1920×1080 is made
		// preferred.
		count = drm_add_modes_noedid(connector, 1920, 1080);
		drm_set_preferred_mode(connector, 1920, 1080);
		return count;
	}

	// Among progressive 1920×1080 modes at 60 Hz, the highest clock wins. drm_mode_vrefresh rounds
	// 59.94 Hz to 60, so 148500 beats 148352.
	list_for_each_entry(mode, &connector->probed_modes, head) {
		if (mode->hdisplay != 1920 || mode->vdisplay != 1080 || drm_mode_vrefresh(mode) != 60 ||
		    (mode->flags & DRM_MODE_FLAG_INTERLACE))
			continue;
		if (!pick || mode->clock > pick->clock)
			pick = mode;
	}
	// The EDID's own preferred flag is replaced only when such a mode exists. Otherwise it stands.
	if (pick) {
		list_for_each_entry(mode, &connector->probed_modes, head)
			mode->type &= ~DRM_MODE_TYPE_PREFERRED;
		pick->type |= DRM_MODE_TYPE_PREFERRED;
	}
	return count;
}

static void e9820_dp_bridge_hpd_enable(struct drm_bridge *bridge)
{
	struct e9820_dp *dp = bridge_to_dp(bridge);

	dp->hpd_enabled = true;
	// Queues a report of the current port state, so the connector learns it without waiting for
	// the next notification.
	if (!dp->gone)
		queue_work(system_percpu_wq, &dp->hpd_work);
}

static void e9820_dp_bridge_hpd_disable(struct drm_bridge *bridge)
{
	bridge_to_dp(bridge)->hpd_enabled = false;
}

/* The last reference went: what CEC kept for the sink goes with the record. */
static void e9820_dp_bridge_destroy(struct drm_bridge *bridge)
{
	struct e9820_dp *dp = bridge_to_dp(bridge);

	/* a probe that failed early never set the channel up */
	if (dp->aux.dev)
		drm_dp_cec_unregister_connector(&dp->aux);
}

static const struct drm_bridge_funcs e9820_dp_bridge_funcs = {
	.attach = e9820_dp_bridge_attach,
	.destroy = e9820_dp_bridge_destroy,
	.detach = e9820_dp_bridge_detach,
	.mode_valid = e9820_dp_bridge_mode_valid,
	.detect = e9820_dp_bridge_detect,
	.get_modes = e9820_dp_bridge_get_modes,
	.hpd_enable = e9820_dp_bridge_hpd_enable,
	.hpd_disable = e9820_dp_bridge_hpd_disable,
};

static int e9820_dp_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct e9820_dp *dp;
	int ret;

	// The bridge is reference-counted and may outlive the device. The gone flag covers that time.
	dp = devm_drm_bridge_alloc(dev, struct e9820_dp, bridge, &e9820_dp_bridge_funcs);
	if (IS_ERR(dp))
		return PTR_ERR(dp);
	dp->dev = dev;
	mutex_init(&dp->lock);

	dp->regs = devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(dp->regs))
		return PTR_ERR(dp->regs);

	dp->gtc = devm_clk_get(dev, "gtc");
	if (IS_ERR(dp->gtc))
		return dev_err_probe(dev, PTR_ERR(dp->gtc), "gtc clock\n");
	dp->phy = devm_phy_get(dev, "dp");
	if (IS_ERR(dp->phy))
		return dev_err_probe(dev, PTR_ERR(dp->phy), "dp phy\n");
	// aux-en starts driven low, sbu-sel keeps its current level, and the port line is requested as
	// a nonexclusive input.
	dp->aux_en = devm_gpiod_get(dev, "aux-en", GPIOD_OUT_LOW);
	if (IS_ERR(dp->aux_en))
		return dev_err_probe(dev, PTR_ERR(dp->aux_en), "aux-en gpio\n");
	dp->sbu_sel = devm_gpiod_get(dev, "sbu-sel", GPIOD_ASIS);
	if (IS_ERR(dp->sbu_sel))
		return dev_err_probe(dev, PTR_ERR(dp->sbu_sel), "sbu-sel gpio\n");
	dp->port_gpio = devm_gpiod_get(dev, "port", (enum gpiod_flags)(GPIOD_IN | GPIOD_FLAGS_BIT_NONEXCLUSIVE));
	if (IS_ERR(dp->port_gpio))
		return dev_err_probe(dev, PTR_ERR(dp->port_gpio), "port gpio\n");

	dp->aux.name = "edgelink";
	// Setting dev marks the channel as set up, which bridge destroy checks before unregistering
	// CEC.
	dp->aux.dev = dev;
	dp->aux.transfer = e9820_dp_aux_transfer;
	drm_dp_aux_init(&dp->aux);

	dev_info(dev, "version %08x\n", dp_read(dp, DP_VERSION));

	e9820_dp_debugfs_init(dp);

	platform_set_drvdata(pdev, dp);
	INIT_WORK(&dp->hpd_work, e9820_dp_hpd_work);
	// The CEC work uses an IRQ-safe timer.
	__INIT_DELAYED_WORK(&dp->cec_work, e9820_dp_cec_work, TIMER_IRQSAFE);

	// Two lanes until the link core sets otherwise.
	dp->lanes = 2;
	dp->bridge.ops = (enum drm_bridge_ops)(DRM_BRIDGE_OP_DETECT | DRM_BRIDGE_OP_HPD | DRM_BRIDGE_OP_MODES);
	dp->bridge.type = DRM_MODE_CONNECTOR_DisplayPort;
	dp->bridge.of_node = dev->of_node;
	// The bridge is added before the notifier, so port events always find a bridge to report to.
	ret = devm_drm_bridge_add(dev, &dp->bridge);
	if (ret)
		goto err_debugfs;

	dp->nb.notifier_call = e9820_dp_port_event;
	// Registered last. The debugfs entries are the only resource not device-managed, so they are
	// the only thing undone on failure.
	ret = max77705_dp_register_notifier(&dp->nb);
	if (ret)
		goto err_debugfs;
	return 0;

err_debugfs:
	debugfs_remove_recursive(dp->debugfs);
	return ret;
}

static void e9820_dp_remove(struct platform_device *pdev)
{
	struct e9820_dp *dp = static_cast<struct e9820_dp *>(platform_get_drvdata(pdev));

	// Set first, so that an AUX transfer in flight, such as one from debugfs, ends at once instead
	// of waiting out its timeouts.
	WRITE_ONCE(dp->unbinding, true);
	// With the notifier gone, nothing queues hpd_work again, so the cancel that follows is final.
	max77705_dp_unregister_notifier(&dp->nb);
	cancel_work_sync(&dp->hpd_work);
	// Cleared before the cancel, so that a running poll does not queue itself again.
	dp->cec_active = false;
	cancel_delayed_work_sync(&dp->cec_work);
	debugfs_remove_recursive(dp->debugfs);
	mutex_lock(&dp->lock);
	// Power-off and gone are set under the lock, so a concurrent get_modes sees either a working
	// controller or none.
	e9820_dp_power_off(dp);
	/* the display driver may hold the bridge on; it reaches nothing from now */
	dp->gone = true;
	mutex_unlock(&dp->lock);
}

static const struct of_device_id e9820_dp_of_match[] = {
	{.compatible = "samsung,edgelink"},
	{},
};
MODULE_DEVICE_TABLE(of, e9820_dp_of_match);

static struct platform_driver e9820_dp_driver = {
	.probe = e9820_dp_probe,
	.remove = e9820_dp_remove,
	.driver = {
		.name = "edgelink",
		.of_match_table = e9820_dp_of_match,
	},
};
module_platform_driver(e9820_dp_driver);

MODULE_DESCRIPTION("Exynos 9820 DisplayPort link controller");
MODULE_LICENSE("GPL");
