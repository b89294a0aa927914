/*
 * The self clock: in always-on display the DDI draws an analogue clock from
 * the hands image in its side RAM and keeps its time itself, so the
 * application processor may sleep. After a long enough sleep the time is
 * sent again, since the DDI's oscillator drifts.
 */
#include "ketrel0.h"

#include "exynos9820_decon.h"

#include <linux/device.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/string.h>
#include <linux/suspend.h>
#include <linux/time.h>
#include <linux/timekeeping.h>

// Compared with last_sync in seconds of boot time. 0 makes every resume due, since the gap is
// never below 0.
static unsigned int clock_resync = 300;
module_param(clock_resync, uint, 0644);
MODULE_PARM_DESC(clock_resync, "resync the self clock on a resume at most every this many s (0: every resume)");

// Read when a clock is started, so a change applies at the next store to self_clock.
static bool self_move;
module_param(self_move, bool, 0644);
MODULE_PARM_DESC(self_move, "let the DDI shift the picture against burn-in while its clock runs (default off)");

/* Side-RAM chunks: 348 of 496 bytes and one of 192. */
#define KETREL0_SIDE_RAM_CHUNK 496

/* The DDI's one-second self-move pattern; its command byte is not sent from here. */
static const u8 ketrel0_self_move_1s[91] = {
	0x7D, 0xDD, 0x00, 0x23, 0x00, 0x27, 0x00, 0x23, 0x00, 0x77, 0x00, 0x73, 0x00, 0x27, 0x00, 0x33,
	0x00, 0x17, 0x00, 0x73, 0x00, 0x77, 0x00, 0x23, 0x00, 0x27, 0x00, 0x23, 0x00, 0x77, 0x00, 0x73,
	0x00, 0x27, 0x00, 0x33, 0x00, 0x17, 0x00, 0x73, 0x00, 0x77, 0x00, 0x23, 0x00, 0x27, 0x00, 0x23,
	0x00, 0x77, 0x00, 0x73, 0x00, 0x27, 0x00, 0x33, 0x00, 0x17, 0x00, 0x73, 0x00, 0x04, 0x04, 0x04,
	0x04, 0x01, 0x0C, 0x0C, 0x0C, 0x0C, 0x03, 0x04, 0x04, 0x04, 0x04, 0x01, 0x0C, 0x0C, 0x0C, 0x0C,
	0x03, 0x04, 0x04, 0x04, 0x04, 0x01, 0x0C, 0x0C, 0x0C, 0x0C, 0x03,
};

// Sends the current local time and the clock position and starts the DDI's clock. Every caller
// here holds panel_lock and checks accum_err itself.
void ketrel0_clock_set(struct ketrel0_panel *ctx, struct mipi_dsi_multi_context *dsi_ctx)
{
	struct timespec64 now;
	struct tm tm;
	time64_t secs;

	ktime_get_real_ts64(&now);
	// Rounds to the nearest second: 12:00:00.6 is sent as 12:00:01, 12:00:00.4 as 12:00:00.
	secs = now.tv_sec + (now.tv_nsec > 499999999 ? 1 : 0);
	// clock_tz is an offset in seconds, which the store limits to ±50400, that is ±14 h.
	time64_to_tm(secs, ctx->clock_tz, &tm);

	// Hour, minute and second sit in bytes 4 to 6, the 12 or 24 hour mode picks byte 2, and
	// clock_x and clock_y go big-endian.
	u8 time[22] = {
		0x77, 0x00, (u8)(ctx->clock_24h ? 0x27 : 0x07), 0x00,
		(u8)tm.tm_hour, (u8)tm.tm_min, (u8)tm.tm_sec, 0x00,
		0x1E, 0x03,
		(u8)(ctx->clock_x >> 8), (u8)(ctx->clock_x & 0xFF),
		(u8)(ctx->clock_y >> 8), (u8)(ctx->clock_y & 0xFF),
		0x00, 0x00,
		0x5A, 0x14, 0x5A, 0x14, 0x5A, 0x14,
	};

	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0x3C, 0x3C);
	mipi_dsi_dcs_write_buffer_multi(dsi_ctx, time, sizeof(time));
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x78, 0x01);
	/* the DDI takes the new time at its next frame */
	mipi_dsi_msleep(dsi_ctx, 34);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0xC3, 0xC3);

	/* A failed set counts too: it is not retried before the next due resync. */
	WRITE_ONCE(ctx->last_sync, ktime_get_coarse_boottime() / NSEC_PER_SEC);
}

/* Stops the DDI's clock: it must not draw from a side RAM being rewritten. */
static void ketrel0_clock_stop(struct mipi_dsi_multi_context *dsi_ctx)
{
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0x3C, 0x3C);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x7D, 0x01);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x77, 0x00, 0x00);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0xC3, 0xC3);
}

void ketrel0_side_ram(struct ketrel0_panel *ctx, struct mipi_dsi_multi_context *dsi_ctx, const u8 *data)
{
	struct mipi_dsi_host *host = ctx->dsi->host;
	unsigned int attempt, frames;

	// The clock is stopped and 1200 ms pass before the upload starts.
	ketrel0_clock_stop(dsi_ctx);
	mipi_dsi_msleep(dsi_ctx, 1200);

	// At most two attempts. The upload is repeated only when frames reached the link during it and
	// no command failed; a first attempt with no frames in, or any error, ends the loop.
	for (attempt = 1; attempt <= 2; attempt++) {
		ktime_t start = ktime_get();
		size_t off, len;

		/* A frame on the link in the middle of the image corrupts the side RAM. */
		exynos9820_decon_hold_frames(host, true);
		mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0x3C, 0x3C);
		mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x77, 0x00, 0x00);
		mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x75, 0x01);
		// The first chunk goes with 4Ch and every later one with 5Ch; cmd_buf's 497 bytes hold a
		// full chunk and that byte. The loop stops at the first failed write.
		for (off = 0; off < KETREL0_HANDS_SIZE && !dsi_ctx->accum_err; off += len) {
			len = min_t(size_t, KETREL0_SIDE_RAM_CHUNK, KETREL0_HANDS_SIZE - off);
			ctx->cmd_buf[0] = off ? 0x5C : 0x4C;
			memcpy(ctx->cmd_buf + 1, data + off, len);
			mipi_dsi_dcs_write_buffer_multi(dsi_ctx, ctx->cmd_buf, len + 1);
		}
		mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0xC3, 0xC3);
		// Frames are let through again even after a failed write; the count of frames that got in
		// decides the retry.
		frames = exynos9820_decon_hold_frames(host, false);

		dev_info(&ctx->dsi->dev,
			 "side RAM %02x: %zu bytes in %lld ms (attempt %u, %u frames got in, error %d)\n", 1,
			 (size_t)KETREL0_HANDS_SIZE, ktime_ms_delta(ktime_get(), start), attempt, frames,
			 dsi_ctx->accum_err);
		if (!frames || dsi_ctx->accum_err)
			break;
	}
}

// Seven header bytes, with on or off in byte 2, then the pattern without its leading byte: 7 + 90
// = 97 bytes sent from cmd_buf.
void ketrel0_self_move(struct ketrel0_panel *ctx, struct mipi_dsi_multi_context *dsi_ctx, bool on)
{
	u8 *cmd = ctx->cmd_buf;

	cmd[0] = 0x7D;
	cmd[1] = 0x00;
	cmd[2] = on ? 0x01 : 0x03;
	memset(cmd + 3, 0, 4);
	memcpy(cmd + 7, ketrel0_self_move_1s + 1, sizeof(ketrel0_self_move_1s) - 1);

	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0x3C, 0x3C);
	mipi_dsi_dcs_write_buffer_multi(dsi_ctx, cmd, 7 + sizeof(ketrel0_self_move_1s) - 1);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0xC3, 0xC3);
}

// Reads the position, zone and mode under panel_lock so they are shown as one set.
static ssize_t self_clock_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct ketrel0_panel *ctx = static_cast<struct ketrel0_panel *>(dev_get_drvdata(dev));
	ssize_t len;

	mutex_lock(&ctx->panel_lock);
	if (ctx->clock_on)
		len = sysfs_emit(buf, "analog %u %u %d %u\n", ctx->clock_x, ctx->clock_y, ctx->clock_tz,
				 ctx->clock_24h ? 24 : 12);
	else
		len = sysfs_emit(buf, "off\n");
	mutex_unlock(&ctx->panel_lock);
	return len;
}

// Stops the clock only when it runs. clock_on is cleared even if a stop command failed, and that
// error is returned.
static ssize_t self_clock_off(struct ketrel0_panel *ctx, size_t count)
{
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};

	mutex_lock(&ctx->panel_lock);
	if (ctx->clock_on) {
		ketrel0_clock_stop(&dsi_ctx);
		WRITE_ONCE(ctx->clock_on, false);
	}
	mutex_unlock(&ctx->panel_lock);
	return dsi_ctx.accum_err ? dsi_ctx.accum_err : (ssize_t)count;
}

// Drops the hands image and marks the side RAM stale, so the next start reads the file and uploads
// it again. A running clock is left as it is.
static ssize_t self_clock_reload(struct ketrel0_panel *ctx, size_t count)
{
	mutex_lock(&ctx->panel_lock);
	release_firmware(ctx->hands_fw);
	WRITE_ONCE(ctx->hands_fw, nullptr);
	ctx->side_ram_loaded = false;
	mutex_unlock(&ctx->panel_lock);
	return count;
}

/* Loads the hands image unless one is loaded; the file is read without panel_lock held. */
static int ketrel0_load_hands(struct ketrel0_panel *ctx)
{
	struct device *dev = &ctx->dsi->dev;
	const struct firmware *fw;
	int ret;

	// A check without the lock; a load racing this one is settled below.
	if (READ_ONCE(ctx->hands_fw))
		return 0;
	ret = request_firmware(&fw, KETREL0_HANDS_FW, dev);
	if (ret)
		return ret;
	if (fw->size != KETREL0_HANDS_SIZE) {
		dev_err(dev, "%s: %zu bytes, not %u\n", KETREL0_HANDS_FW, fw->size, KETREL0_HANDS_SIZE);
		release_firmware(fw);
		return -EINVAL;
	}
	mutex_lock(&ctx->panel_lock);
	// If another caller stored an image first, this copy is released instead; release_firmware on
	// null does nothing.
	if (!ctx->hands_fw) {
		WRITE_ONCE(ctx->hands_fw, fw);
		fw = nullptr;
	}
	mutex_unlock(&ctx->panel_lock);
	release_firmware(fw);
	return 0;
}

// Takes "off", "reload" or "analog X Y TZ [12|24]", with the hour mode defaulting to 24. X and Y
// must lie within 1080 by 2280, and TZ within ±14 h in seconds. A start needs the panel awake and
// in LPM, else -EBUSY.
static ssize_t self_clock_store(struct device *dev, struct device_attribute *attr, const char *buf,
				size_t count)
{
	struct ketrel0_panel *ctx = static_cast<struct ketrel0_panel *>(dev_get_drvdata(dev));
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};
	unsigned int x, y, h = 24;
	int tz, n;
	ssize_t ret;

	if (sysfs_streq(buf, "off"))
		return self_clock_off(ctx, count);
	if (sysfs_streq(buf, "reload"))
		return self_clock_reload(ctx, count);

	n = sscanf(buf, "analog %u %u %d %u", &x, &y, &tz, &h);
	if (n < 3 || x > 1079 || y > 2279 || tz < -50400 || tz > 50400 || (h != 12 && h != 24))
		return -EINVAL;

	ret = ketrel0_load_hands(ctx);
	if (ret)
		return ret;

	mutex_lock(&ctx->panel_lock);
	if (ctx->asleep || !ctx->lpm_level) {
		ret = -EBUSY;
		goto out;
	}
	ctx->clock_tz = tz;
	ctx->clock_24h = h == 24;

	// A running clock at the same position only gets the time again, with the zone and hour mode
	// updated above.
	if (ctx->clock_on && x == ctx->clock_x && y == ctx->clock_y) {
		ketrel0_clock_set(ctx, &dsi_ctx);
		ret = dsi_ctx.accum_err ? dsi_ctx.accum_err : (ssize_t)count;
		goto out;
	}

	if (!ctx->side_ram_loaded) {
		/* a "reload" may have come between the load above and the lock */
		if (!ctx->hands_fw) {
			ret = -EAGAIN;
			goto out;
		}
		/* The upload stops the DDI's clock; only a complete start runs it again. */
		WRITE_ONCE(ctx->clock_on, false);
		ketrel0_side_ram(ctx, &dsi_ctx, ctx->hands_fw->data);
		if (dsi_ctx.accum_err) {
			ret = dsi_ctx.accum_err;
			goto out;
		}
		ctx->side_ram_loaded = true;
	}
	// Position, time and self-move go out in that order, and clock_on is set only when all of them
	// succeeded.
	ctx->clock_x = x;
	ctx->clock_y = y;
	ketrel0_clock_set(ctx, &dsi_ctx);
	ketrel0_self_move(ctx, &dsi_ctx, READ_ONCE(self_move));
	if (dsi_ctx.accum_err) {
		ret = dsi_ctx.accum_err;
		goto out;
	}
	WRITE_ONCE(ctx->clock_on, true);
	ret = count;
out:
	mutex_unlock(&ctx->panel_lock);
	return ret;
}

DEVICE_ATTR_RW(self_clock);

// After a resume it queues a resync only while the clock runs and at least clock_resync seconds
// have passed since the last set. With the default of 300, 400 s queues one and 200 s does not.
int ketrel0_pm_notify(struct notifier_block *nb, unsigned long action, void *data)
{
	struct ketrel0_panel *ctx = container_of(nb, struct ketrel0_panel, pm_nb);
	s64 now;

	if (action != PM_POST_SUSPEND || !READ_ONCE(ctx->clock_on))
		return NOTIFY_DONE;
	now = ktime_get_coarse_boottime() / NSEC_PER_SEC;
	if (now - READ_ONCE(ctx->last_sync) >= (s64)READ_ONCE(clock_resync))
		queue_work(system_freezable_wq, &ctx->resync_work);
	return NOTIFY_DONE;
}

void ketrel0_resync(struct work_struct *work)
{
	struct ketrel0_panel *ctx = container_of(work, struct ketrel0_panel, resync_work);
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};

	mutex_lock(&ctx->panel_lock);
	// Checked again under the lock, since the clock may have stopped or the panel gone to sleep
	// between the notifier and the work.
	if (ctx->clock_on && !ctx->asleep && ctx->lpm_level) {
		ketrel0_clock_set(ctx, &dsi_ctx);
		if (dsi_ctx.accum_err)
			dev_warn_ratelimited(&ctx->dsi->dev, "self clock not resynced: %d\n", dsi_ctx.accum_err);
	}
	mutex_unlock(&ctx->panel_lock);
}
