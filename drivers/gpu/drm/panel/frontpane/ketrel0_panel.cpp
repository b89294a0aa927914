/*
 * The S6E3FA7 command-mode OLED panel of the ketrel0 handset, taken over as
 * the bootloader left it: powered, out of sleep and showing its picture. Only
 * writes go to the DDI; power and reset stay as the bootloader set them.
 */
#include "ketrel0.h"

#include <drm/drm_modes.h>
#include <drm/drm_probe_helper.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/slab.h>
#include <linux/suspend.h>

// The only mode the panel reports. It works out to 60 Hz: 1086 × 2299 = 2496714 pixels per frame,
// and 149802 kHz / 2496714 ≈ 60.0.
static const struct drm_display_mode ketrel0_mode = {
	.clock = 149802,
	.hdisplay = 1080,
	.hsync_start = 1082,
	.hsync_end = 1084,
	.htotal = 1086,
	.vdisplay = 2280,
	.vsync_start = 2283,
	.vsync_end = 2284,
	.vtotal = 2299,
	.flags = 0,
	.width_mm = 63,
	.height_mm = 133,
	.type = DRM_MODE_TYPE_DRIVER | DRM_MODE_TYPE_PREFERRED,
};

/* The AOR (OLED emission duty) value: 2260 dark to 20 at full brightness. */
void ketrel0_set_aor(struct mipi_dsi_multi_context *ctx, int brightness)
{
	// Linear map from brightness to AOR. Integer division truncates. Brightness 0 gives 2260 and
	// 255 gives 20. The probe default of 127 gives 127 × 2240 / 255 = 1115, so the AOR is 2260 −
	// 1115 = 1145.
	int aor = 2260 - (brightness * 2240) / 255;
	// The AOR is sent high byte first: 1145 = 0x479 becomes 0x04, 0x79.
	u8 b1[] = {0xB1, (u8)(aor >> 8), (u8)(aor & 0xFF)};

	// The B1 write sits inside the same F0 3C 3C … F7 03, F0 C3 C3 bracket that the always-on
	// display sequence uses around its own B1 write.
	mipi_dsi_dcs_write_seq_multi(ctx, 0xF0, 0x3C, 0x3C);
	mipi_dsi_dcs_write_buffer_multi(ctx, b1, sizeof(b1));
	mipi_dsi_dcs_write_seq_multi(ctx, 0xF7, 0x03);
	mipi_dsi_dcs_write_seq_multi(ctx, 0xF0, 0xC3, 0xC3);
}

static int ketrel0_prepare(struct drm_panel *panel)
{
	struct ketrel0_panel *ctx = to_ketrel0(panel);
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};

	// Held for the whole sequence, so that backlight updates, enable/disable and the always-on
	// display writes cannot interleave with these commands.
	mutex_lock(&ctx->panel_lock);
	/* Still awake since the handover or the last prepare: nothing to redo. */
	if (!ctx->asleep) {
		mutex_unlock(&ctx->panel_lock);
		return 0;
	}

	// The 20 ms pause follows sleep-out before any other command. Like every _multi helper, it is
	// skipped once an earlier write has failed.
	mipi_dsi_dcs_exit_sleep_mode_multi(&dsi_ctx);
	mipi_dsi_msleep(&dsi_ctx, 20);

	// Each standard DCS command in this file (tear on, display on/off, sleep in) is wrapped in the
	// 9F C3 C3 / 9F 3C 3C pair.
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0x9F, 0xC3, 0xC3);
	mipi_dsi_dcs_set_tear_on_multi(&dsi_ctx, MIPI_DSI_DCS_TEAR_MODE_VBLANK);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0x9F, 0x3C, 0x3C);

	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0xF0, 0x3C, 0x3C);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0xED, 0x4C);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0xB9, 0x00, 0x00, 0x14, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x11,
				     0x03, 0x02, 0x40, 0x02, 0x40);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0xF4, 0xEB, 0x1E, 0x19, 0x3A, 0x9F, 0x0F, 0x09, 0xC0);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0xC5, 0x09, 0x10, 0xC8, 0x1D, 0x39, 0x0F, 0x26, 0xE6, 0x24, 0xD2,
				     0x7A, 0x77, 0x73, 0x00, 0xFF, 0x78, 0x8B, 0x08, 0x00);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0xC4, 0x5B, 0x41, 0x74, 0x0E, 0x00, 0x72, 0x5A, 0x72, 0x72);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0xF0, 0xC3, 0xC3);

	// The AOR is reapplied here because ketrel0_bl_update_status skips the write while the panel
	// is asleep.
	ketrel0_set_mdnie(&dsi_ctx);
	ketrel0_set_aor(&dsi_ctx, backlight_get_brightness(ctx->backlight));

	// asleep is cleared only after every write succeeded. A failed prepare returns the error and
	// leaves the next prepare to run the full sequence again.
	if (!dsi_ctx.accum_err)
		ctx->asleep = false;
	mutex_unlock(&ctx->panel_lock);
	return dsi_ctx.accum_err;
}

/*
 * enable and disable take panel_lock too, so that their writes never fall
 * inside a sequence of the always-on display or the self clock.
 */
static int ketrel0_enable(struct drm_panel *panel)
{
	struct ketrel0_panel *ctx = to_ketrel0(panel);
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};

	mutex_lock(&ctx->panel_lock);
	/* The bootloader left the display on: the first enable has nothing to do. */
	if (ctx->display_on) {
		mutex_unlock(&ctx->panel_lock);
		return 0;
	}

	// A 34 ms wait comes before display-on.
	mipi_dsi_msleep(&dsi_ctx, 34);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0x9F, 0xC3, 0xC3);
	mipi_dsi_dcs_set_display_on_multi(&dsi_ctx);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0x9F, 0x3C, 0x3C);
	// display_on is set only on success, so a failed enable is retried in full on the next call.
	if (!dsi_ctx.accum_err)
		ctx->display_on = true;
	mutex_unlock(&ctx->panel_lock);
	return dsi_ctx.accum_err;
}

static int ketrel0_disable(struct drm_panel *panel)
{
	struct ketrel0_panel *ctx = to_ketrel0(panel);
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};

	mutex_lock(&ctx->panel_lock);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0x9F, 0xC3, 0xC3);
	mipi_dsi_dcs_set_display_off_multi(&dsi_ctx);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0x9F, 0x3C, 0x3C);
	// Cleared even if the writes failed, so that the next enable always sends display-on again.
	ctx->display_on = false;
	mutex_unlock(&ctx->panel_lock);
	return dsi_ctx.accum_err;
}

static int ketrel0_unprepare(struct drm_panel *panel)
{
	struct ketrel0_panel *ctx = to_ketrel0(panel);
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};

	mutex_lock(&ctx->panel_lock);
	// A nonzero lpm_level means the always-on display is active. It is left first, so that
	// sleep-in starts from normal mode and the backlight path may write the AOR again after the
	// next prepare.
	if (ctx->lpm_level) {
		ketrel0_lpm_exit(&dsi_ctx);
		WRITE_ONCE(ctx->lpm_level, 0);
		WRITE_ONCE(ctx->clock_on, false);
	}
	/* Sleep-in loses the side RAM. */
	ctx->side_ram_loaded = false;

	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0x9F, 0xC3, 0xC3);
	mipi_dsi_dcs_enter_sleep_mode_multi(&dsi_ctx);
	mipi_dsi_dcs_write_seq_multi(&dsi_ctx, 0x9F, 0x3C, 0x3C);
	mipi_dsi_msleep(&dsi_ctx, 120);

	// Set regardless of write errors, so that the next prepare always runs the full sleep-out and
	// setup sequence.
	ctx->asleep = true;
	mutex_unlock(&ctx->panel_lock);
	return dsi_ctx.accum_err;
}

static int ketrel0_get_modes(struct drm_panel *panel, struct drm_connector *connector)
{
	// The fixed mode above is the only mode.
	return drm_connector_helper_get_modes_fixed(connector, &ketrel0_mode);
}

static const struct drm_panel_funcs ketrel0_panel_funcs = {
	.prepare = ketrel0_prepare,
	.enable = ketrel0_enable,
	.disable = ketrel0_disable,
	.unprepare = ketrel0_unprepare,
	.get_modes = ketrel0_get_modes,
};

static int ketrel0_bl_update_status(struct backlight_device *bl)
{
	// ctx comes back from the data pointer given to devm_backlight_device_register in probe.
	struct ketrel0_panel *ctx = static_cast<struct ketrel0_panel *>(bl_get_data(bl));
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};

	// Taken so that an AOR write cannot land inside a prepare, unprepare or always-on display
	// sequence.
	mutex_lock(&ctx->panel_lock);
	/* Asleep or in always-on display the AOR is not ours; prepare or the AOD exit applies it. */
	if (!ctx->asleep && !ctx->lpm_level)
		ketrel0_set_aor(&dsi_ctx, backlight_get_brightness(bl));
	mutex_unlock(&ctx->panel_lock);
	return dsi_ctx.accum_err;
}

static const struct backlight_ops ketrel0_bl_ops = {
	.update_status = ketrel0_bl_update_status,
};

static int ketrel0_probe(struct mipi_dsi_device *dsi)
{
	struct device *dev = &dsi->dev;
	struct ketrel0_panel *ctx;
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = dsi};
	struct backlight_properties props = {
		.brightness = 127,
		.max_brightness = 255,
		.power = BACKLIGHT_POWER_ON,
		.type = BACKLIGHT_RAW,
		.scale = BACKLIGHT_SCALE_LINEAR,
	};
	int ret;

	ctx = devm_drm_panel_alloc(dev, struct ketrel0_panel, panel, &ketrel0_panel_funcs,
				   DRM_MODE_CONNECTOR_DSI);
	if (IS_ERR(ctx))
		return PTR_ERR(ctx);
	ctx->dsi = dsi;
	// The bootloader leaves the display showing, so the first enable is a no-op. asleep is not set
	// here, so the first prepare also returns at once.
	ctx->display_on = true;
	// Device-managed buffer of KETREL0_CMD_BUF_LEN bytes, freed with the device.
	ctx->cmd_buf = static_cast<u8 *>(devm_kzalloc(dev, KETREL0_CMD_BUF_LEN, GFP_KERNEL));
	if (!ctx->cmd_buf)
		return -ENOMEM;
	mutex_init(&ctx->panel_lock);
	INIT_WORK(&ctx->resync_work, ketrel0_resync);
	ctx->pm_nb.notifier_call = ketrel0_pm_notify;

	// No MIPI_DSI_MODE_VIDEO flag: the link runs in command mode on four lanes with a
	// non-continuous clock.
	dsi->lanes = 4;
	dsi->format = MIPI_DSI_FMT_RGB888;
	dsi->mode_flags = MIPI_DSI_CLOCK_NON_CONTINUOUS;
	mipi_dsi_set_drvdata(dsi, ctx);

	// The driver data is ctx, which ketrel0_bl_update_status retrieves. The starting brightness is
	// 127 of 255.
	ctx->backlight = devm_backlight_device_register(dev, dev_name(dev), dev, ctx, &ketrel0_bl_ops, &props);
	if (IS_ERR(ctx->backlight))
		return dev_err_probe(dev, PTR_ERR(ctx->backlight), "failed to register backlight\n");
	ctx->panel.backlight = ctx->backlight;

	// The panel is added before the attach so that the DSI host can look it up while attaching.
	drm_panel_add(&ctx->panel);

	ret = mipi_dsi_attach(dsi);
	// Only the panel registration needs undoing here. The backlight and buffer are device-managed.
	if (ret) {
		drm_panel_remove(&ctx->panel);
		return dev_err_probe(dev, ret, "failed to attach to DSI host\n");
	}

	// Pushes the initial brightness of 127 (AOR 1145) at once, since asleep and lpm_level both
	// start clear.
	backlight_update_status(ctx->backlight);
	register_pm_notifier(&ctx->pm_nb);

	// The mDNIe tables are written at takeover too. A failure only warns, and probe still
	// succeeds.
	ketrel0_set_mdnie(&dsi_ctx);
	if (dsi_ctx.accum_err)
		dev_warn(dev, "mDNIe tables not written: %d\n", dsi_ctx.accum_err);
	return 0;
}

static void ketrel0_remove(struct mipi_dsi_device *dsi)
{
	struct ketrel0_panel *ctx = static_cast<struct ketrel0_panel *>(mipi_dsi_get_drvdata(dsi));

	// The notifier and the resync work are stopped before the detach, so that neither runs
	// afterwards.
	unregister_pm_notifier(&ctx->pm_nb);
	cancel_work_sync(&ctx->resync_work);
	mipi_dsi_detach(dsi);
	drm_panel_remove(&ctx->panel);
	// release_firmware accepts NULL, so this holds whether or not the firmware was ever loaded.
	release_firmware(ctx->hands_fw);
}

static const struct of_device_id ketrel0_of_match[] = {
	{.compatible = "samsung,s6e3fa7-ketrel0"},
	{},
};
MODULE_DEVICE_TABLE(of, ketrel0_of_match);

// Besides probe and remove, the driver exposes the sysfs attribute groups in ketrel0_groups on the
// device.
static struct mipi_dsi_driver ketrel0_driver = {
	.driver = {
		.name = "frontpane",
		.of_match_table = ketrel0_of_match,
		.dev_groups = ketrel0_groups,
	},
	.probe = ketrel0_probe,
	.remove = ketrel0_remove,
};
module_mipi_dsi_driver(ketrel0_driver);

MODULE_DESCRIPTION("Samsung S6E3FA7 panel of the ketrel0 handset, taken over from the bootloader");
MODULE_LICENSE("GPL");
// Declares KETREL0_HANDS_FW so that tools can bundle it with the module.
MODULE_FIRMWARE(KETREL0_HANDS_FW);
