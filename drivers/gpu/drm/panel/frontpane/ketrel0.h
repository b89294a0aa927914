/* frontpane: the S6E3FA7 panel of the ketrel0 handset. */
#pragma once

#include <drm/drm_mipi_dsi.h>
#include <drm/drm_panel.h>
#include <linux/backlight.h>
#include <linux/firmware.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/sysfs.h>
#include <linux/types.h>
#include <linux/workqueue.h>

/* Longest command: one side-RAM chunk and its command byte. */
#define KETREL0_CMD_BUF_LEN 497

#define KETREL0_HANDS_FW "samsung/s6e3fa7-ketrel0-aod-hands.bin"
#define KETREL0_HANDS_SIZE 172800u

struct ketrel0_panel {
	struct drm_panel panel;
	struct mipi_dsi_device *dsi;
	struct backlight_device *backlight;
	bool asleep;
	bool display_on;
	/* Serialises the command sequences and guards the fields below. */
	struct mutex panel_lock;
	u32 lpm_level;
	const struct firmware *hands_fw;
	bool side_ram_loaded;
	bool clock_on;
	bool clock_24h;
	u16 clock_x, clock_y;
	s32 clock_tz;
	s64 last_sync;
	struct work_struct resync_work;
	struct notifier_block pm_nb;
	u8 *cmd_buf;
};

static inline struct ketrel0_panel *to_ketrel0(struct drm_panel *panel)
{
	return container_of(panel, struct ketrel0_panel, panel);
}

void ketrel0_set_mdnie(struct mipi_dsi_multi_context *ctx);
void ketrel0_set_aor(struct mipi_dsi_multi_context *ctx, int brightness);

/* One always-on-display level: BBh's parameters and, in the low byte of ctrl, 53h's. */
struct ketrel0_lpm_row {
	u32 level;
	u8 bb[4];
	u32 ctrl;
};

#define KETREL0_LPM_ROWS 4
extern const struct ketrel0_lpm_row ketrel0_lpm[KETREL0_LPM_ROWS];

void ketrel0_lpm_enter(struct ketrel0_panel *ctx, struct mipi_dsi_multi_context *dsi_ctx,
		       const struct ketrel0_lpm_row *row);
void ketrel0_lpm_exit(struct mipi_dsi_multi_context *dsi_ctx);

/* The self clock: the DDI draws its own clock from the hands in its side RAM. */
void ketrel0_clock_set(struct ketrel0_panel *ctx, struct mipi_dsi_multi_context *dsi_ctx);
void ketrel0_side_ram(struct ketrel0_panel *ctx, struct mipi_dsi_multi_context *dsi_ctx, const u8 *data);
void ketrel0_self_move(struct ketrel0_panel *ctx, struct mipi_dsi_multi_context *dsi_ctx, bool on);
int ketrel0_pm_notify(struct notifier_block *nb, unsigned long action, void *data);
void ketrel0_resync(struct work_struct *work);

extern struct device_attribute dev_attr_self_clock;
extern const struct attribute_group *ketrel0_groups[];
