/* Always-on display: the DDI's low-power mode at one of four levels. */
#include "ketrel0.h"

#include "exynos9820_decon.h"

#include <linux/delay.h>
#include <linux/device.h>

/* Rows in level order: 2, 10, 30, 60. */
const struct ketrel0_lpm_row ketrel0_lpm[KETREL0_LPM_ROWS] = {
	{2, {0x05, 0x8C, 0x88, 0xB4}, 0x03},
	{10, {0x05, 0x8C, 0x78, 0x86}, 0x02},
	{30, {0x05, 0x8C, 0x48, 0x90}, 0x02},
	{60, {0x05, 0x0C, 0x08, 0x14}, 0x02},
};

void ketrel0_lpm_enter(struct ketrel0_panel *ctx, struct mipi_dsi_multi_context *dsi_ctx,
		       const struct ketrel0_lpm_row *row)
{
	struct mipi_dsi_host *host = ctx->dsi->host;
	u8 bb[] = {0xBB, row->bb[0], row->bb[1], row->bb[2], row->bb[3]};
	u8 ctrl[] = {0x53, (u8)(row->ctrl & 0xFF)};

	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0x3C, 0x3C);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xB1, 0x08, 0x98);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF7, 0x03);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0xC3, 0xC3);
	/* the AOR takes effect at the next frame */
	mipi_dsi_usleep_range(dsi_ctx, 16700, 17700);

	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0x3C, 0x3C);
	mipi_dsi_dcs_write_buffer_multi(dsi_ctx, bb, sizeof(bb));
	mipi_dsi_dcs_write_buffer_multi(dsi_ctx, ctrl, sizeof(ctrl));
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF4, 0xEB, 0x1E, 0x19, 0x3A, 0x9F, 0x0F, 0x09, 0x80);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF7, 0x03);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0xC3, 0xC3);
	mipi_dsi_msleep(dsi_ctx, 124);

	/* The timing switch must not meet a frame; hold and release come in pairs even after an error. */
	exynos9820_decon_hold_frames(host, true);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xFC, 0x3C, 0x3C);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xB0, 0x33);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xFE, 0x24);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x76, 0x08, 0x10, 0x84, 0x38, 0x08, 0xE8);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xFC, 0xC3, 0xC3);
	if (exynos9820_decon_hold_frames(host, false))
		dev_warn(&ctx->dsi->dev, "a frame got into ENTER_AOD\n");
}

/* Leaves the always-on display: the DDI's own picture and clock stop. */
void ketrel0_lpm_exit(struct mipi_dsi_multi_context *dsi_ctx)
{
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0x3C, 0x3C);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x7D, 0x01);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x76, 0x08, 0x10, 0x04, 0x38, 0x08, 0xE8);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x77, 0x00, 0x00);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xBB, 0x00);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF4, 0xEB, 0x1E, 0x19, 0x3A, 0x9F, 0x0F, 0x09, 0xC0);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0x53, 0x00);
	mipi_dsi_dcs_write_seq_multi(dsi_ctx, 0xF0, 0xC3, 0xC3);
}
