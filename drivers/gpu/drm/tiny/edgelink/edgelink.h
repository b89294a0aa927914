/* What edgelink offers the display driver and the DisplayPort audio module. */
#pragma once

#include <linux/types.h>

struct drm_bridge;
struct drm_display_mode;

/*
 * Powers, trains and starts the video stream for the mode on the bridge
 * found on the "samsung,edgelink" node; on an error the controller is off.
 */
int edgelink_stream_on(struct drm_bridge *bridge, const struct drm_display_mode *mode);
/* Stops the stream and powers the controller down. */
void edgelink_stream_off(struct drm_bridge *bridge);

/*
 * Read-modify-write of one of the controller's registers that edgelink and
 * the audio side both update (0x001C, 0x5000): clears mask, sets val, under
 * one IRQ-safe lock shared by every caller.
 */
void e9820_dp_update_shared(void __iomem *reg, u32 mask, u32 val);
