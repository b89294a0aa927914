// edgelink's link core: power-up and power-down of the controller, link
// training (clock recovery, channel equalisation, 540000 -> 270000 kHz
// fallback), the video stream with its M/N and transfer-unit values, the LH
// P-channel power handshake, and the exports the display driver calls.
#include "e9820_dp.h"

#include <drm/drm_edid.h>
#include <drm/drm_modes.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/export.h>
#include <linux/iopoll.h>
#include <linux/math64.h>
#include <linux/spinlock.h>

// Runs the controller's bring-up for two callers: the display driver through edgelink_stream_on
// and edgelink_stream_off, and the debugfs files, each holding dp->lock. Power-on enables the
// clock, AUX and PHY and writes the interrupt control and mask registers. Training reads the
// sink's capabilities, picks lanes and a rate, then runs clock recovery and channel equalisation,
// falling back once from 540000 to the minimum rate. Video programs timing, M/N and transfer-unit
// values, and lh completes the power handshake. The flags powered, trained, bist, video and lh
// record how far bring-up got; power-off clears them, so the next stream retrains from the start.
#define DP_RESET_TIMEOUT_US 100
#define DP_PLL_TIMEOUT_US 3000
#define DP_LH_TIMEOUT_US 20000
#define DP_RATE_HBR E9820_DP_MIN_RATE
#define DP_RATE_HBR2 540000
#define CR_MAX_ADJUSTMENTS 15
#define CR_MAX_REPEATS 3
#define EQ_MAX_TRIES 6

// CEA 1920x1080 timing: a 148500 kHz pixel clock with a total raster of 2200x1125. Used for the
// test picture and by the debugfs video command.
const struct drm_display_mode e9820_dp_bist_mode = {
	DRM_MODE("1920x1080", DRM_MODE_TYPE_DRIVER, 148500, 1920, 2008, 2052, 2200, 0, 1080, 1084, 1089, 1125, 0,
		 DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC),
};

/* edgelink and the audio side update 0x001C and 0x5000 bit by bit. */
static DEFINE_SPINLOCK(e9820_dp_shared_lock);

// The read and the write happen under one global spinlock with interrupts off, so an update from
// the audio side between them cannot lose bits. The lock protects only callers that go through
// this function.
void e9820_dp_update_shared(void __iomem *reg, u32 mask, u32 val)
{
	unsigned long flags;

	spin_lock_irqsave(&e9820_dp_shared_lock, flags);
	writel((readl(reg) & ~mask) | val, reg);
	spin_unlock_irqrestore(&e9820_dp_shared_lock, flags);
}
EXPORT_SYMBOL_GPL(e9820_dp_update_shared);

// Polls the lock bit every 1 us for up to 3 ms and logs the last status value on timeout.
int e9820_dp_wait_pll(struct e9820_dp *dp)
{
	u32 val;
	int ret;

	ret = readl_poll_timeout((u8 __iomem *)dp->regs + DP_PHY_STATUS, val, val & DP_PHY_PLL_LOCKED, 1,
				 DP_PLL_TIMEOUT_US);
	if (ret)
		dev_err(dp->dev, "PHY PLL did not lock (%08x)\n", val);
	return ret;
}

// Returns 0 at once when already powered. The port GPIO picks the plug orientation, and a read
// error defaults to port 1. That choice sets both the SBU selector and the lane map written at the
// end. Any failure undoes the steps in reverse order and leaves powered false.
int e9820_dp_power_on(struct e9820_dp *dp)
{
	u32 val;
	int port, ret;

	if (dp->powered)
		return 0;

	ret = clk_prepare_enable(dp->gtc);
	if (ret)
		return ret;

	port = gpiod_get_value_cansleep(dp->port_gpio);
	dp->port = port < 0 ? 1 : !!port;
	gpiod_direction_output(dp->sbu_sel, dp->port);

	gpiod_set_value_cansleep(dp->aux_en, 1);
	msleep(100);

	dp_write(dp, DP_SW_RESET, 1);
	// A reset bit that does not self-clear only produces a warning; bring-up continues.
	if (readl_poll_timeout((u8 __iomem *)dp->regs + DP_SW_RESET, val, !(val & 1), 1, DP_RESET_TIMEOUT_US))
		dev_warn(dp->dev, "sw reset did not self-clear\n");

	ret = phy_init(dp->phy);
	if (ret)
		goto err_aux;
	ret = phy_power_on(dp->phy);
	if (ret)
		goto err_exit;
	ret = e9820_dp_wait_pll(dp);
	if (ret)
		goto err_power;

	dp_update(dp, DP_PHY_CTRL, 0, 0x3);
	dp_update_shared(dp, DP_POWER_CTRL, 0, DP_POWER_LINK);
	dp_update(dp, DP_PLL_CTRL, 0, 0x1);
	dp_write(dp, DP_INT_CTRL, 0);
	dp_write(dp, DP_SST_INT_CTRL, 0);
	dp_write(dp, DP_INT_MASK, 0xffffffff);
	dp_write(dp, DP_SST_INT_MASK0, 0xffffffff);
	dp_write(dp, DP_SST_INT_MASK1, 0xffffffff);
	dp_write(dp, DP_MST_INT_MASK0, 0xffffffff);
	dp_write(dp, DP_MST_INT_MASK1, 0xffffffff);
	dp_write(dp, DP_LANE_MAP, dp->port ? 0x00002310 : 0x00001023);

	// powered is set only after all controller setup writes have been made.
	dp->powered = true;
	usleep_range(10000, 11000);
	dev_info(dp->dev, "on, port %d\n", dp->port);
	return 0;

err_power:
	phy_power_off(dp->phy);
err_exit:
	phy_exit(dp->phy);
err_aux:
	gpiod_set_value_cansleep(dp->aux_en, 0);
	clk_disable_unprepare(dp->gtc);
	return ret;
}

// Order: video, BIST and the LH handshake are stopped while the controller is still on. powered is
// then cleared under the AUX hardware mutex, and the PHY, AUX enable and clock are taken down
// after that. The flags are cleared whatever state the hardware was in; lh is cleared only by a
// successful handshake.
void e9820_dp_power_off(struct e9820_dp *dp)
{
	if (!dp->powered)
		return;

	dp_write(dp, DP_VIDEO_ENABLE, 0);
	dp_write(dp, DP_BIST_CTRL, 0);
	if (dp->lh)
		e9820_dp_lh(dp, false);
	dp_update(dp, DP_PLL_CTRL, 0x1, 0);

	/* a transfer in flight ends first; later ones see the controller off */
	mutex_lock(&dp->aux.hw_mutex);
	dp->powered = false;
	mutex_unlock(&dp->aux.hw_mutex);

	dp->trained = false;
	dp->bist = false;
	dp->video = false;
	phy_power_off(dp->phy);
	phy_exit(dp->phy);
	gpiod_set_value_cansleep(dp->aux_en, 0);
	clk_disable_unprepare(dp->gtc);
	dev_info(dp->dev, "off\n");
}

// Clears the low three bits of DP_SCRAMBLE. Pattern bits 0-1 go into DP_TRAINING bits 4-5, and bit
// 0 is set for any non-zero pattern. Examples: pattern 1 gives 0x11, 3 gives 0x31, and 0 clears
// all three bits.
void e9820_dp_set_pattern(struct e9820_dp *dp, unsigned int pattern)
{
	dp_update(dp, DP_SCRAMBLE, 0x7, 0);
	dp_update(dp, DP_TRAINING, BIT(0) | BIT(4) | BIT(5), (pattern & 3) << 4 | (pattern ? BIT(0) : 0));
}

// Applies the same levels twice: to the local PHY through phy_configure, and to the sink as one
// TRAINING_LANEx_SET byte per lane. Only the first dp->lanes entries are read. Swing 3 sets
// MAX_SWING_REACHED, and swing plus pre-emphasis above 2 sets MAX_PRE_EMPHASIS_REACHED. Example:
// swing 2 with pre 1 gives 0x02 | 0x08 | 0x20 = 0x2a. A DPCD write shorter than dp->lanes returns
// -EPROTO.
int e9820_dp_set_drive(struct e9820_dp *dp, const u8 swing[4], const u8 pre[4])
{
	union phy_configure_opts opts = {};
	u8 set[4];
	ssize_t ret;

	opts.dp.lanes = dp->lanes;
	opts.dp.set_voltages = 1;
	for (u32 i = 0; i < dp->lanes; i++) {
		opts.dp.voltage[i] = swing[i];
		opts.dp.pre[i] = pre[i];
		set[i] = (u8)(swing[i] << DP_TRAIN_VOLTAGE_SWING_SHIFT | pre[i] << DP_TRAIN_PRE_EMPHASIS_SHIFT);
		if (swing[i] == 3)
			set[i] |= DP_TRAIN_MAX_SWING_REACHED;
		if (swing[i] + pre[i] > 2)
			set[i] |= DP_TRAIN_MAX_PRE_EMPHASIS_REACHED;
	}
	/* the levels reach the wire even when the PHY cannot report back */
	phy_configure(dp->phy, &opts);

	ret = drm_dp_dpcd_write(&dp->aux, DP_TRAINING_LANE0_SET, set, dp->lanes);
	if (ret < 0)
		return (int)ret;
	return (u32)ret < dp->lanes ? -EPROTO : 0;
}

// Copies the sink's requested levels, shifted down to 0-3, and caps pre-emphasis so that swing
// plus pre-emphasis never exceeds 3. Example: a request of swing 2 with pre 3 becomes swing 2 with
// pre 1.
void e9820_dp_adjust(const u8 link_status[DP_LINK_STATUS_SIZE], u32 lanes, u8 swing[4], u8 pre[4])
{
	for (u32 i = 0; i < lanes; i++) {
		u8 s = drm_dp_get_adjust_request_voltage(link_status, (int)i) >> DP_TRAIN_VOLTAGE_SWING_SHIFT;
		u8 q = drm_dp_get_adjust_request_pre_emphasis(link_status, (int)i) >> DP_TRAIN_PRE_EMPHASIS_SHIFT;

		swing[i] = s;
		pre[i] = min_t(u8, q, 3 - s);
	}
}

// Each round applies the levels, waits the sink's CR delay, reads the six status bytes, and stops
// when clock recovery is done on all lanes; otherwise it adopts the requested levels. It gives up
// with -EAGAIN on the 16th failing status read, or earlier once lane 0's swing repeats more than
// three times running. prev_swing starts at 0, so a sink that keeps asking for swing 0 ends the
// loop on the fourth read.
static int e9820_dp_clock_recovery(struct e9820_dp *dp, int rate, u8 swing[4], u8 pre[4])
{
	u8 status[DP_LINK_STATUS_SIZE];
	int tries = 0, repeats = 0;
	u8 prev_swing = 0;
	int ret;

	for (;;) {
		ret = e9820_dp_set_drive(dp, swing, pre);
		if (ret)
			return ret;
		drm_dp_link_train_clock_recovery_delay(&dp->aux, dp->dpcd);
		ret = drm_dp_dpcd_read_link_status(&dp->aux, status);
		if (ret < 0)
			return ret;
		if (ret < DP_LINK_STATUS_SIZE)
			return -EPROTO;
		if (drm_dp_clock_recovery_ok(status, (int)dp->lanes)) {
			dev_info(dp->dev, "CR done at %d, swing %u/%u pre %u/%u\n", rate, swing[0], swing[1], pre[0],
				 pre[1]);
			return 0;
		}
		e9820_dp_adjust(status, dp->lanes, swing, pre);
		repeats = swing[0] == prev_swing ? repeats + 1 : 0;
		if (tries >= CR_MAX_ADJUSTMENTS)
			break;
		tries++;
		prev_swing = swing[0];
		if (repeats > CR_MAX_REPEATS)
			break;
	}
	dev_info(dp->dev, "CR failed at %d: status %*ph\n", rate, DP_LINK_STATUS_SIZE, status);
	return -EAGAIN;
}

// Switches both ends to TPS2 or TPS3 with scrambling off, then runs up to six rounds of delay,
// status read and new levels. If clock recovery is lost, it leaves at once with -EAGAIN. The last
// levels stay in swing and pre so that train_at can log them.
static int e9820_dp_channel_eq(struct e9820_dp *dp, int rate, unsigned int pattern, u8 swing[4], u8 pre[4])
{
	u8 status[DP_LINK_STATUS_SIZE];
	int ret;

	e9820_dp_set_pattern(dp, pattern);
	ret = drm_dp_dpcd_writeb(&dp->aux, DP_TRAINING_PATTERN_SET, (u8)(pattern | DP_LINK_SCRAMBLING_DISABLE));
	if (ret < 0)
		return ret;
	if (ret == 0)
		return -EPROTO;

	for (int i = 0; i < EQ_MAX_TRIES; i++) {
		drm_dp_link_train_channel_eq_delay(&dp->aux, dp->dpcd);
		ret = drm_dp_dpcd_read_link_status(&dp->aux, status);
		if (ret < 0)
			return ret;
		if (ret < DP_LINK_STATUS_SIZE)
			return -EPROTO;
		if (!drm_dp_clock_recovery_ok(status, (int)dp->lanes))
			break;
		if (drm_dp_channel_eq_ok(status, (int)dp->lanes))
			return 0;
		e9820_dp_adjust(status, dp->lanes, swing, pre);
		ret = e9820_dp_set_drive(dp, swing, pre);
		if (ret)
			return ret;
	}
	dev_info(dp->dev, "EQ failed at %d: status %*ph\n", rate, DP_LINK_STATUS_SIZE, status);
	return -EAGAIN;
}

// One attempt at a fixed rate. It sets the PHY rate and lanes (540000 / 100 = 5400 for the PHY),
// then the controller lane count and enhanced framing, the latter only for DPCD 1.1+ sinks that
// advertise it. After the PLL relocks it writes LINK_BW_SET and LANE_COUNT_SET in one 2-byte
// write, then runs TPS1, clock recovery and equalisation, and finally disables training on both
// sides. rate and trained are set only when every step succeeds.
static int e9820_dp_train_at(struct e9820_dp *dp, int rate)
{
	bool enhanced = dp->dpcd[DP_DPCD_REV] >= 0x11 && (dp->dpcd[DP_MAX_LANE_COUNT] & DP_ENHANCED_FRAME_CAP);
	unsigned int pattern = drm_dp_tps3_supported(dp->dpcd) ? 3 : 2;
	union phy_configure_opts opts = {};
	u8 swing[4] = {}, pre[4] = {};
	u8 link[2];
	ssize_t n;
	int ret;

	opts.dp.link_rate = (unsigned int)rate / 100;
	opts.dp.lanes = dp->lanes;
	opts.dp.set_rate = 1;
	opts.dp.set_lanes = 1;
	ret = phy_configure(dp->phy, &opts);
	if (ret)
		return ret;

	dp_write(dp, DP_LANE_COUNT, dp->lanes);
	dp_update_shared(dp, DP_VIDEO_CTRL0, DP_ENHANCED_FRAMING, enhanced ? DP_ENHANCED_FRAMING : 0);
	ret = e9820_dp_wait_pll(dp);
	if (ret)
		return ret;

	link[0] = drm_dp_link_rate_to_bw_code(rate);
	link[1] = (u8)(dp->lanes | (enhanced ? DP_LANE_COUNT_ENHANCED_FRAME_EN : 0));
	n = drm_dp_dpcd_write(&dp->aux, DP_LINK_BW_SET, link, 2);
	if (n < 0)
		return (int)n;
	if (n < 2)
		return -EPROTO;

	e9820_dp_set_pattern(dp, 1);
	n = drm_dp_dpcd_writeb(&dp->aux, DP_TRAINING_PATTERN_SET, DP_TRAINING_PATTERN_1 | DP_LINK_SCRAMBLING_DISABLE);
	if (n < 0)
		return (int)n;
	if (n == 0)
		return -EPROTO;

	ret = e9820_dp_clock_recovery(dp, rate, swing, pre);
	if (ret)
		return ret;
	ret = e9820_dp_channel_eq(dp, rate, pattern, swing, pre);
	if (ret)
		return ret;

	e9820_dp_set_pattern(dp, 0);
	drm_dp_dpcd_writeb(&dp->aux, DP_TRAINING_PATTERN_SET, DP_TRAINING_PATTERN_DISABLE);
	dev_info(dp->dev, "link trained: %d x%d, TPS%d, swing %u/%u pre %u/%u\n", rate, dp->lanes, pattern, swing[0],
		 swing[1], pre[0], pre[1]);
	dp->rate = (u32)rate;
	dp->trained = true;
	return 0;
}

/* The lanes a link is trained on: the plug's, as far as a read sink has them, never other than 2 or 4. */
u32 e9820_dp_link_lanes(const struct e9820_dp *dp, u32 port_state)
{
	u32 lanes = (port_state & BIT(3)) ? 4 : 2;

	if (dp->dpcd_valid)
		lanes = min(lanes, (u32)(dp->dpcd[DP_MAX_LANE_COUNT] & DP_MAX_LANE_COUNT_MASK));
	// Example: a 4-lane plug with a sink reporting 1 lane gives min 1, which is returned as 2. A
	// sink with 4 lanes on a 2-lane plug gives 2.
	return (lanes == 2 || lanes == 4) ? lanes : 2;
}

// A provisional lane count from port_state is set before the DPCD caps are read, and dpcd_valid
// stays true afterwards. The rate starts at the sink's maximum capped at 540000; a sink below the
// minimum rate gets -EAGAIN. Only a failure at 540000 is retried, once, at the minimum rate.
// Example: a sink with a maximum of 810000 is tried at 540000 and then at the minimum, while a
// sink whose maximum is the minimum gets a single try.
int e9820_dp_train(struct e9820_dp *dp)
{
	int rate, ret;

	dp->lanes = (dp->port_state & BIT(3)) ? 4 : 2;
	ret = drm_dp_read_dpcd_caps(&dp->aux, dp->dpcd);
	if (ret)
		return ret;
	dp->dpcd_valid = true;
	dev_info(dp->dev, "sink DPCD %*ph\n", DP_RECEIVER_CAP_SIZE, dp->dpcd);

	dp->lanes = e9820_dp_link_lanes(dp, dp->port_state);

	rate = drm_dp_bw_code_to_link_rate(dp->dpcd[DP_MAX_LINK_RATE]);
	if (rate < E9820_DP_MIN_RATE)
		return -EAGAIN;
	rate = min(rate, DP_RATE_HBR2);

	for (;;) {
		ret = e9820_dp_train_at(dp, rate);
		if (!ret)
			return 0;
		/* nothing of a failed attempt stays on the link */
		dp_update(dp, DP_SCRAMBLE, 0x7, 0);
		dp_update(dp, DP_TRAINING, BIT(0) | BIT(4) | BIT(5), 0);
		drm_dp_dpcd_writeb(&dp->aux, DP_TRAINING_PATTERN_SET, DP_TRAINING_PATTERN_DISABLE);
		if (rate != DP_RATE_HBR2)
			return ret;
		rate = DP_RATE_HBR;
	}
}

// Off always returns 0. It clears the enable, the DP_VIDEO_CTRL bits 9:8 that are set only for
// BIST, the BIST control, and both flags. On requires a trained link with room for 24 bits per
// pixel, that is rate*8*lanes >= clock*24. Example: 1080p60 needs 148500*24 = 3564000, and 270000
// on 2 lanes gives 4320000, so it fits.
int e9820_dp_video(struct e9820_dp *dp, bool on, bool bist, const struct drm_display_mode *mode)
{
	u64 x, y, tu_int, tu_frac, tu2_int;
	u32 ctrl;

	if (!on) {
		dp_write(dp, DP_VIDEO_ENABLE, 0);
		dp_update(dp, DP_VIDEO_CTRL, GENMASK(9, 8), 0);
		dp_write(dp, DP_BIST_CTRL, 0);
		dp->bist = false;
		dp->video = false;
		return 0;
	}

	if (!dp->trained)
		return -ENOLINK;
	if ((u64)dp->rate * 8 * dp->lanes < (u64)mode->clock * 24)
		return -ENOSPC;

	ctrl = dp_read(dp, DP_VIDEO_CTRL) & ~GENMASK(7, 0);
	ctrl |= BIT(4);
	if (drm_match_cea_mode(mode))
		ctrl |= BIT(7);
	if (mode->flags & DRM_MODE_FLAG_PHSYNC)
		ctrl |= BIT(0);
	if (mode->flags & DRM_MODE_FLAG_PVSYNC)
		ctrl |= BIT(1);
	dp_write(dp, DP_VIDEO_CTRL, ctrl);

	dp_write(dp, DP_V_TOTAL, mode->vtotal);
	dp_write(dp, DP_H_TOTAL, mode->htotal);
	dp_write(dp, DP_V_ACTIVE, mode->vdisplay);
	dp_write(dp, DP_V_FRONT_PORCH, mode->vsync_start - mode->vdisplay);
	dp_write(dp, DP_V_BACK_PORCH, mode->vtotal - mode->vsync_end);
	dp_write(dp, DP_H_ACTIVE, mode->hdisplay);
	dp_write(dp, DP_H_FRONT_PORCH, mode->hsync_start - mode->hdisplay);
	dp_write(dp, DP_H_BACK_PORCH, mode->htotal - mode->hsync_end);

	dp_write(dp, DP_MVID0, (u32)mode->clock / 2);
	dp_write(dp, DP_NVID0, dp->rate);
	dp_update_shared(dp, DP_VIDEO_CTRL0, 0, DP_VIDEO_BIT11);
	dp_write(dp, DP_MVID1, (u32)mode->clock);
	dp_write(dp, DP_NVID1, dp->rate);

	dp_write(dp, DP_VIDEO_MASTER, 1);
	dp_write(dp, DP_TU_SET, 1);
	dp_write(dp, DP_TU2_SET, 1);

	/* T = clock * 768 / (8 * rate * lanes), X = T in units of 1e-10 */
	x = div64_u64((u64)mode->clock * 7680000000000ULL, (u64)8 * dp->rate * dp->lanes);
	// Example: 148500 kHz on 270000 x 2 lanes gives x = 148500 * 7.68e12 / 4320000 = 264000000000,
	// so T is 26.4. TU_INT is 26, TU_FRAC is 4000000000 / 10 = 400000000, and TU_RANGE is 9
	// because x is at least 6e10.
	tu_int = div64_u64_rem(x, 10000000000ULL, &tu_frac);
	tu_frac /= 10;
	dp_write(dp, DP_TU_INT, (u32)tu_int);
	dp_write(dp, DP_TU_FRAC, (u32)tu_frac);
	dp_write(dp, DP_TU_RANGE, x < 30000000000ULL ? 7 : x < 60000000000ULL ? 8 : 9);
	/* and T / 0.976 */
	y = x * 1000;
	tu2_int = div64_u64(y, 9760000000000ULL);
	dp_write(dp, DP_TU2_INT, (u32)tu2_int);
	dp_write(dp, DP_TU2_FRAC, (u32)((div64_u64(y, 976) - 10000000000ULL * tu2_int) / 10));
	dp_write(dp, DP_TU2_RANGE, y < 29280000000000ULL ? 7 : y < 58560000000000ULL ? 8 : 9);

	dp_write(dp, DP_VIDEO_TIMING_SET, 1);
	dp_update_shared(dp, DP_VIDEO_CTRL0, DP_VIDEO_BIT6, 0);
	dp_write(dp, DP_BIST_CTRL, 0);

	if (bist) {
		dp_update(dp, DP_VIDEO_CTRL, 0, GENMASK(9, 8));
		dp_update(dp, DP_BIST_CTRL, 0, DP_BIST_ON);
	} else {
		dp_update(dp, DP_VIDEO_CTRL, GENMASK(9, 8), 0);
	}

	dp_write(dp, DP_VIDEO_ENABLE, 1);
	// bist and video are exclusive: exactly one of them is true after a successful start.
	dp->bist = bist;
	dp->video = !bist;
	dev_info(dp->dev, "%s %ux%u@%d (%u kHz) on, ls %u kHz, TU %u.%09u\n", bist ? "BIST" : "video", mode->hdisplay,
		 mode->vdisplay, drm_mode_vrefresh(mode), mode->clock, dp->rate, (u32)tu_int, (u32)tu_frac);
	return 0;
}

// Sets or clears LH_REQ and polls every 1 us, for up to 20 ms, until LH_ACK matches. dp->lh
// changes only on a matching ack, so a timeout leaves the old value in place.
int e9820_dp_lh(struct e9820_dp *dp, bool on)
{
	u32 val;
	int ret;

	dp_update_shared(dp, DP_POWER_CTRL, DP_POWER_LH_REQ, on ? DP_POWER_LH_REQ : 0);
	ret = readl_poll_timeout((u8 __iomem *)dp->regs + DP_POWER_CTRL, val, !!(val & DP_POWER_LH_ACK) == on, 1,
				 DP_LH_TIMEOUT_US);
	if (ret) {
		dev_err(dp->dev, "LH P-channel power %s timed out (%08x)\n", on ? "on" : "off", val);
		return ret;
	}
	dp->lh = on;
	return 0;
}

// Under dp->lock it refuses once gone, powers on (a no-op if already on), trains only when not yet
// trained, starts video for the mode, and then raises LH. Any failure after power-on powers
// everything off, so the caller never sees a half-started link and the next call trains again.
int edgelink_stream_on(struct drm_bridge *bridge, const struct drm_display_mode *mode)
{
	struct e9820_dp *dp = bridge_to_dp(bridge);
	int ret;

	mutex_lock(&dp->lock);
	if (dp->gone) {
		ret = -ENODEV;
		goto unlock;
	}
	ret = e9820_dp_power_on(dp);
	if (ret)
		goto unlock;
	if (!dp->trained) {
		ret = e9820_dp_train(dp);
		if (ret)
			goto fail;
	}
	ret = e9820_dp_video(dp, true, false, mode);
	if (ret)
		goto fail;
	ret = e9820_dp_lh(dp, true);
	if (ret)
		goto fail;
	mutex_unlock(&dp->lock);
	return 0;

fail:
	dev_err(dp->dev, "stream %s failed: %d\n", mode->name, ret);
	e9820_dp_power_off(dp);
unlock:
	mutex_unlock(&dp->lock);
	return ret;
}
EXPORT_SYMBOL_GPL(edgelink_stream_on);

// A full power-off: training state is lost, and the next stream_on retrains.
void edgelink_stream_off(struct drm_bridge *bridge)
{
	struct e9820_dp *dp = bridge_to_dp(bridge);

	mutex_lock(&dp->lock);
	e9820_dp_power_off(dp);
	mutex_unlock(&dp->lock);
}
EXPORT_SYMBOL_GPL(edgelink_stream_off);
