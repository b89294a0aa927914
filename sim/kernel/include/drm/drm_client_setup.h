#pragma once
#include <linux/types.h>

struct drm_device;
struct drm_format_info;

/* Starts the in-kernel clients (the fbdev console); format null: the preferred depth's. */
void drm_client_setup(struct drm_device *dev, const struct drm_format_info *format);
void drm_client_setup_with_fourcc(struct drm_device *dev, u32 fourcc);
void drm_client_setup_with_color_mode(struct drm_device *dev, unsigned int color_mode);
