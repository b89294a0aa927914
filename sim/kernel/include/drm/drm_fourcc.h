/*
 * Describes pixel formats as the core sees them. Declares lookups from a fourcc, or from an addfb
 * request, to that description, and the conversion of a legacy bpp/depth pair to a fourcc. Also
 * declares per-plane block sizes, minimum pitch, and printing a fourcc into a buffer the caller
 * owns.
 */
#pragma once
#include <drm/drm_uapi.h>
#include <libdrm/drm_fourcc.h>
#include <linux/types.h>

struct drm_device;
struct drm_mode_fb_cmd2;

/* What the core knows about a pixel format. */
struct drm_format_info {
	u32 format;
	u8 depth;
	u8 num_planes;
	/* Bytes per pixel for each of up to four planes; entries past num_planes are unused. */
	u8 cpp[4];
	u8 hsub;
	u8 vsub;
	bool has_alpha;
	bool is_yuv;
};

const struct drm_format_info *drm_format_info(u32 format);
const struct drm_format_info *drm_get_format_info(struct drm_device *dev,
						  const struct drm_mode_fb_cmd2 *mode_cmd);
uint32_t drm_mode_legacy_fb_format(uint32_t bpp, uint32_t depth);
uint32_t drm_driver_legacy_fb_format(struct drm_device *dev, uint32_t bpp, uint32_t depth);
unsigned int drm_format_info_block_width(const struct drm_format_info *info, int plane);
unsigned int drm_format_info_block_height(const struct drm_format_info *info, int plane);
uint64_t drm_format_info_min_pitch(const struct drm_format_info *info, int plane,
				   unsigned int buffer_width);

/* "XR24" for DRM_FORMAT_XRGB8888, as the kernel prints a fourcc. */
struct drm_format_name_buf {
	char str[32];
};
const char *drm_get_format_name(uint32_t format, struct drm_format_name_buf *buf);
