// Display modes, rectangles and pixel formats.
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_modes.h>
#include <drm/drm_rect.h>
#include <linux/slab.h>

#include "drm_internal.h"

#include <cstdio>

// Allocates a zeroed mode, so every timing, flag, name byte and list link starts at zero. The
// device argument is not used.
struct drm_display_mode *drm_mode_create(struct drm_device *)
{
	return (struct drm_display_mode *)kzalloc(sizeof(struct drm_display_mode), GFP_KERNEL);
}

void drm_mode_destroy(struct drm_device *, struct drm_display_mode *mode)
{
	kfree(mode);
}

// Copies every field of src except the list link, so a dst that already sits on a mode list stays
// correctly linked after the copy.
void drm_mode_copy(struct drm_display_mode *dst, const struct drm_display_mode *src)
{
	// The link is saved before the struct assignment and put back after it, because the assignment
	// would otherwise overwrite dst's own list pointers with src's.
	struct list_head head = dst->head;

	*dst = *src;
	dst->head = head;
}

// Returns nullptr when allocation fails. On success the copy has a zeroed, unlinked list head of
// its own.
struct drm_display_mode *drm_mode_duplicate(struct drm_device *dev, const struct drm_display_mode *mode)
{
	struct drm_display_mode *nmode = drm_mode_create(dev);
	if (nmode)
		drm_mode_copy(nmode, mode);
	return nmode;
}

// Two null modes count as equal, and one null mode is unequal to anything. Only the user-visible
// timings, vscan and flags are compared, so modes that differ just in name, type or crtc_ fields
// still match.
bool drm_mode_equal(const struct drm_display_mode *a, const struct drm_display_mode *b)
{
	if (!a && !b)
		return true;
	if (!a || !b)
		return false;
	return a->clock == b->clock && a->hdisplay == b->hdisplay && a->hsync_start == b->hsync_start &&
	       a->hsync_end == b->hsync_end && a->htotal == b->htotal && a->hskew == b->hskew &&
	       a->vdisplay == b->vdisplay && a->vsync_start == b->vsync_start &&
	       a->vsync_end == b->vsync_end && a->vtotal == b->vtotal && a->vscan == b->vscan &&
	       a->flags == b->flags;
}

// The name is built from the active size alone, with an "i" suffix for interlaced modes: a
// 1920x1080 interlaced mode becomes "1920x1080i". Output longer than DRM_DISPLAY_MODE_LEN is
// truncated by snprintf.
void drm_mode_set_name(struct drm_display_mode *mode)
{
	bool interlaced = mode->flags & DRM_MODE_FLAG_INTERLACE;
	snprintf(mode->name, DRM_DISPLAY_MODE_LEN, "%dx%d%s", mode->hdisplay, mode->vdisplay,
		 interlaced ? "i" : "");
}

// Refresh is clock*1000 divided by pixels per frame, rounded half up. For example, clock 148500
// with htotal 2200 and vtotal 1125 gives den 2475000 and (148500000 + 1237500) / 2475000 = 60.
// Interlace doubles the rate, while doublescan and a vscan above 1 divide it. A zero total returns
// 0 rather than dividing by zero.
int drm_mode_vrefresh(const struct drm_display_mode *mode)
{
	if (mode->htotal == 0 || mode->vtotal == 0)
		return 0;
	unsigned int num = mode->clock, den = mode->htotal * mode->vtotal;
	if (mode->flags & DRM_MODE_FLAG_INTERLACE)
		num *= 2;
	if (mode->flags & DRM_MODE_FLAG_DBLSCAN)
		den *= 2;
	if (mode->vscan > 1)
		den *= mode->vscan;
	return (int)(((u64)num * 1000 + den / 2) / den);
}

// The second argument is ignored. The crtc_ timings are plain copies with no interlace or
// doublescan adjustment. Blanking spans from the smaller of sync start and active size to the
// larger of sync end and total, so a mode with vdisplay 1080, vsync_start 1084, vsync_end 1089 and
// vtotal 1125 blanks from 1080 to 1125.
void drm_mode_set_crtcinfo(struct drm_display_mode *p, int)
{
	p->crtc_clock = p->clock;
	p->crtc_hdisplay = p->hdisplay;
	p->crtc_hsync_start = p->hsync_start;
	p->crtc_hsync_end = p->hsync_end;
	p->crtc_htotal = p->htotal;
	p->crtc_hskew = p->hskew;
	p->crtc_vdisplay = p->vdisplay;
	p->crtc_vsync_start = p->vsync_start;
	p->crtc_vsync_end = p->vsync_end;
	p->crtc_vtotal = p->vtotal;
	p->crtc_vblank_start = min(p->crtc_vsync_start, p->crtc_vdisplay);
	p->crtc_vblank_end = max(p->crtc_vsync_end, p->crtc_vtotal);
	p->crtc_hblank_start = min(p->crtc_hsync_start, p->crtc_hdisplay);
	p->crtc_hblank_end = max(p->crtc_hsync_end, p->crtc_htotal);
}

// The mode is recorded in two places: the connector's vesk vector and the kernel-style
// probed_modes list. Because mode->head is linked in, the mode must not already be on another
// list.
void drm_mode_probed_add(struct drm_connector *connector, struct drm_display_mode *mode)
{
	connector->vesk->probed_modes.push_back(mode);
	list_add_tail(&mode->head, &connector->probed_modes);
}

void drm_mode_convert_to_umode(struct drm_mode_modeinfo *out, const struct drm_display_mode *in)
{
	// Zeroing first leaves every field that is not copied, and any padding, at zero in the struct
	// that goes out.
	memset(out, 0, sizeof(*out));
	out->clock = in->clock;
	out->hdisplay = in->hdisplay;
	out->hsync_start = in->hsync_start;
	out->hsync_end = in->hsync_end;
	out->htotal = in->htotal;
	out->hskew = in->hskew;
	out->vdisplay = in->vdisplay;
	out->vsync_start = in->vsync_start;
	out->vsync_end = in->vsync_end;
	out->vtotal = in->vtotal;
	out->vscan = in->vscan;
	// vrefresh is derived from the timings here rather than taken from a stored field.
	out->vrefresh = drm_mode_vrefresh(in);
	out->flags = in->flags;
	out->type = in->type;
	memcpy(out->name, in->name, DRM_DISPLAY_MODE_LEN);
	// Terminates the name even when the source filled every byte of it.
	out->name[DRM_DISPLAY_MODE_LEN - 1] = 0;
}

int drm_mode_convert_umode(struct drm_device *, struct drm_display_mode *out,
			   const struct drm_mode_modeinfo *in)
{
	// These checks stop the casts to int from wrapping. vrefresh is range-checked here but never
	// stored in out.
	if (in->clock > INT_MAX || in->vrefresh > INT_MAX)
		return -ERANGE;
	memset(out, 0, sizeof(*out));
	out->clock = (int)in->clock;
	out->hdisplay = in->hdisplay;
	out->hsync_start = in->hsync_start;
	out->hsync_end = in->hsync_end;
	out->htotal = in->htotal;
	out->hskew = in->hskew;
	out->vdisplay = in->vdisplay;
	out->vsync_start = in->vsync_start;
	out->vsync_end = in->vsync_end;
	out->vtotal = in->vtotal;
	out->vscan = in->vscan;
	out->flags = in->flags;
	// Masking keeps only the type bits in DRM_MODE_TYPE_ALL and drops any other bits the caller
	// set.
	out->type = in->type & DRM_MODE_TYPE_ALL;
	memcpy(out->name, in->name, DRM_DISPLAY_MODE_LEN);
	out->name[DRM_DISPLAY_MODE_LEN - 1] = 0;
	/* The kernel's sanity check of a user mode. */
	if (out->clock <= 0 || !out->hdisplay || !out->vdisplay || out->hsync_start < out->hdisplay ||
	    out->hsync_end < out->hsync_start || out->htotal < out->hsync_end ||
	    out->vsync_start < out->vdisplay || out->vsync_end < out->vsync_start ||
	    out->vtotal < out->vsync_end)
		return -EINVAL;
	// crtc_ timings are filled only once the mode has passed the checks above. A rejected mode
	// returns with them still zero.
	drm_mode_set_crtcinfo(out, 0);
	return 0;
}

// A limit of zero or below means no limit on that axis. Width is checked before height, so a mode
// too big in both directions reports MODE_VIRTUAL_X.
enum drm_mode_status drm_mode_validate_size(const struct drm_display_mode *mode, int maxX, int maxY)
{
	if (maxX > 0 && mode->hdisplay > maxX)
		return MODE_VIRTUAL_X;
	if (maxY > 0 && mode->vdisplay > maxY)
		return MODE_VIRTUAL_Y;
	return MODE_OK;
}

// r1 is shrunk in place even when the result is empty. Disjoint rectangles leave r1 with x1 > x2
// or y1 > y2, and drm_rect_visible then reports false.
bool drm_rect_intersect(struct drm_rect *r1, const struct drm_rect *r2)
{
	r1->x1 = max(r1->x1, r2->x1);
	r1->y1 = max(r1->y1, r2->y1);
	r1->x2 = min(r1->x2, r2->x2);
	r1->y2 = min(r1->y2, r2->y2);
	return drm_rect_visible(r1);
}

namespace {

// Returns src/dst, rounding up only when the ratio exceeds 1<<16 and down otherwise. For example,
// src 196609 and dst 2 gives 196609 > 131072, so the result is ceil(98304.5) = 98305. A zero dst
// yields 0.
int calc_scale(int src, int dst)
{
	if (dst == 0)
		return 0;
	if (src > (dst << 16))
		return DIV_ROUND_UP(src, dst);
	return src / dst;
}

// Returns the share of src that maps onto the dst length left after the clip: src*(dst-clip)/dst,
// computed in 64 bits. For example, src 6553600 (100<<16), dst 200 and clip 50 gives
// 6553600*150/200 = 4915200. *clip is first capped at dst, and the capped value is written back.
int clip_scaled(int src, int dst, int *clip)
{
	if (dst == 0)
		return 0;
	/* Only clip what fits within the destination. */
	*clip = min(*clip, dst);
	u64 tmp = (u64)src * (u64)(dst - *clip);
	// Rounds up when src is below dst<<16 and truncates otherwise.
	if (src < (dst << 16))
		return (int)DIV_ROUND_UP(tmp, (u64)dst);
	return (int)(tmp / (u64)dst);
}

} // namespace

// For each dst edge that lies outside clip, the matching src edge is moved so that src keeps only
// the part shown in the clipped dst. dst's size is read before dst itself is clipped on the last
// line, so all four edges scale against the original dst.
bool drm_rect_clip_scaled(struct drm_rect *src, struct drm_rect *dst, const struct drm_rect *clip)
{
	int diff;
	diff = clip->x1 - dst->x1;
	if (diff > 0) {
		// The new left edge is measured back from the right edge: src->x2 minus the scaled width
		// that remains visible.
		int64_t new_src_x1 = src->x2 - clip_scaled(drm_rect_width(src), drm_rect_width(dst), &diff);
		// The 64-bit result is clamped into int range before it is stored in the rectangle.
		src->x1 = (int)clamp_t(int64_t, new_src_x1, INT_MIN, INT_MAX);
	}
	diff = clip->y1 - dst->y1;
	if (diff > 0) {
		int64_t new_src_y1 = src->y2 - clip_scaled(drm_rect_height(src), drm_rect_height(dst), &diff);
		src->y1 = (int)clamp_t(int64_t, new_src_y1, INT_MIN, INT_MAX);
	}
	diff = dst->x2 - clip->x2;
	if (diff > 0) {
		// The right edge uses src->x1, which the left-edge step may already have moved, so the
		// kept span follows both cuts.
		int64_t new_src_x2 = src->x1 + clip_scaled(drm_rect_width(src), drm_rect_width(dst), &diff);
		src->x2 = (int)clamp_t(int64_t, new_src_x2, INT_MIN, INT_MAX);
	}
	diff = dst->y2 - clip->y2;
	if (diff > 0) {
		int64_t new_src_y2 = src->y1 + clip_scaled(drm_rect_height(src), drm_rect_height(dst), &diff);
		src->y2 = (int)clamp_t(int64_t, new_src_y2, INT_MIN, INT_MAX);
	}
	// The return value tells whether anything of dst is left after the clip.
	return drm_rect_intersect(dst, clip);
}

// Negative widths, and a scale outside [min_hscale, max_hscale], both give -ERANGE. A zero dst
// width yields scale 0, which passes only when min_hscale is 0 or below.
int drm_rect_calc_hscale(const struct drm_rect *src, const struct drm_rect *dst, int min_hscale,
			 int max_hscale)
{
	int s = drm_rect_width(src), d = drm_rect_width(dst);
	if (s < 0 || d < 0)
		return -ERANGE;
	int scale = calc_scale(s, d);
	if (scale < min_hscale || scale > max_hscale)
		return -ERANGE;
	return scale;
}

// Vertical counterpart of drm_rect_calc_hscale, with the same rules applied to heights.
int drm_rect_calc_vscale(const struct drm_rect *src, const struct drm_rect *dst, int min_vscale,
			 int max_vscale)
{
	int s = drm_rect_height(src), d = drm_rect_height(dst);
	if (s < 0 || d < 0)
		return -ERANGE;
	int scale = calc_scale(s, d);
	if (scale < min_vscale || scale > max_vscale)
		return -ERANGE;
	return scale;
}

namespace {

// Every entry has one plane with no subsampling (hsub and vsub 1), and cpp[0] is its bytes per
// pixel. Only the two ARGB/ABGR entries have alpha.
const struct drm_format_info formats[] = {
	{.format = DRM_FORMAT_XRGB8888, .depth = 24, .num_planes = 1, .cpp = {4}, .hsub = 1, .vsub = 1},
	{.format = DRM_FORMAT_XBGR8888, .depth = 24, .num_planes = 1, .cpp = {4}, .hsub = 1, .vsub = 1},
	{.format = DRM_FORMAT_ARGB8888, .depth = 32, .num_planes = 1, .cpp = {4}, .hsub = 1, .vsub = 1, .has_alpha = true},
	{.format = DRM_FORMAT_ABGR8888, .depth = 32, .num_planes = 1, .cpp = {4}, .hsub = 1, .vsub = 1, .has_alpha = true},
	{.format = DRM_FORMAT_RGB888, .depth = 24, .num_planes = 1, .cpp = {3}, .hsub = 1, .vsub = 1},
	{.format = DRM_FORMAT_RGB565, .depth = 16, .num_planes = 1, .cpp = {2}, .hsub = 1, .vsub = 1},
	{.format = DRM_FORMAT_XRGB2101010, .depth = 30, .num_planes = 1, .cpp = {4}, .hsub = 1, .vsub = 1},
	{.format = DRM_FORMAT_C8, .depth = 8, .num_planes = 1, .cpp = {1}, .hsub = 1, .vsub = 1},
};

} // namespace

// A linear search over the table. Formats that are not listed return nullptr, so callers must
// check for null before use.
const struct drm_format_info *drm_format_info(u32 format)
{
	for (const auto &f : formats)
		if (f.format == format)
			return &f;
	return nullptr;
}

// Only the pixel format is looked at. Modifiers and the device play no part in the lookup.
const struct drm_format_info *drm_get_format_info(struct drm_device *, const struct drm_mode_fb_cmd2 *mode_cmd)
{
	return drm_format_info(mode_cmd->pixel_format);
}

// bpp picks the format, and depth matters only for bpp 32. Depth 24 gives XRGB8888, depth 30 gives
// XRGB2101010, and any other depth gives ARGB8888. Any bpp other than 8, 16, 24 or 32 returns
// DRM_FORMAT_INVALID.
uint32_t drm_mode_legacy_fb_format(uint32_t bpp, uint32_t depth)
{
	switch (bpp) {
	case 8:
		return DRM_FORMAT_C8;
	case 16:
		return DRM_FORMAT_RGB565;
	case 24:
		return DRM_FORMAT_RGB888;
	case 32:
		if (depth == 24)
			return DRM_FORMAT_XRGB8888;
		if (depth == 30)
			return DRM_FORMAT_XRGB2101010;
		return DRM_FORMAT_ARGB8888;
	}
	return DRM_FORMAT_INVALID;
}

uint32_t drm_driver_legacy_fb_format(struct drm_device *, uint32_t bpp, uint32_t depth)
{
	return drm_mode_legacy_fb_format(bpp, depth);
}

// Every format in the table is described per pixel, so blocks are always 1x1.
unsigned int drm_format_info_block_width(const struct drm_format_info *, int) { return 1; }
unsigned int drm_format_info_block_height(const struct drm_format_info *, int) { return 1; }

// Pitch is width times bytes per pixel, so 1920 pixels of a 4-cpp format gives 7680. A null info
// or an out-of-range plane returns 0.
uint64_t drm_format_info_min_pitch(const struct drm_format_info *info, int plane, unsigned int buffer_width)
{
	if (!info || plane < 0 || plane >= info->num_planes)
		return 0;
	return (uint64_t)buffer_width * info->cpp[plane];
}

const char *drm_get_format_name(uint32_t format, struct drm_format_name_buf *buf)
{
	// Prints the four bytes from low to high as characters, each masked to 7 bits, followed by the
	// endian flag and the full value in hex.
	snprintf(buf->str, sizeof(buf->str), "%c%c%c%c %s-endian (0x%08x)", (char)(format & 0x7f),
		 (char)((format >> 8) & 0x7f), (char)((format >> 16) & 0x7f), (char)((format >> 24) & 0x7f),
		 format & DRM_FORMAT_BIG_ENDIAN ? "big" : "little", format);
	return buf->str;
}
