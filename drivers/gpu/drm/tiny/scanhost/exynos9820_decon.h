/* What scanhost offers the panel driver besides the MIPI DSI host. */
#pragma once

#include <linux/types.h>

struct mipi_dsi_host;

/*
 * Stops DECON0 from starting frames (hold true) until the release (hold
 * false). The hold waits for the frame in flight to end and returns 0; the
 * release returns the number of frames that started while held.
 */
int exynos9820_decon_hold_frames(struct mipi_dsi_host *host, bool hold);
