/*
 * Declares a display mode: the timings user space sees, a parallel set of crtc_ timings for the
 * hardware, physical size, type, flags, a validation status and a name. Macros print a mode and
 * build static mode tables. The functions create, copy, compare, name and validate modes and
 * convert them to and from the user-space layout.
 */
#pragma once
#include <drm/drm_uapi.h>
#include <linux/list.h>
#include <linux/types.h>

struct drm_device;
struct drm_connector;

/* MODE_OK is 0 and every rejection reason above it is positive, so status != MODE_OK catches any
   failure, including the three negative values. */
enum drm_mode_status {
	MODE_OK = 0,
	MODE_HSYNC,
	MODE_VSYNC,
	MODE_H_ILLEGAL,
	MODE_V_ILLEGAL,
	MODE_BAD_WIDTH,
	MODE_NOMODE,
	MODE_NO_INTERLACE,
	MODE_NO_DBLESCAN,
	MODE_NO_VSCAN,
	MODE_MEM,
	MODE_VIRTUAL_X,
	MODE_VIRTUAL_Y,
	MODE_MEM_VIRT,
	MODE_NOCLOCK,
	MODE_CLOCK_HIGH,
	MODE_CLOCK_LOW,
	MODE_CLOCK_RANGE,
	MODE_BAD_HVALUE,
	MODE_BAD_VVALUE,
	MODE_BAD_VSCAN,
	MODE_HSYNC_NARROW,
	MODE_HSYNC_WIDE,
	MODE_HBLANK_NARROW,
	MODE_HBLANK_WIDE,
	MODE_VSYNC_NARROW,
	MODE_VSYNC_WIDE,
	MODE_VBLANK_NARROW,
	MODE_VBLANK_WIDE,
	MODE_PANEL,
	MODE_INTERLACE_WIDTH,
	MODE_ONE_WIDTH,
	MODE_ONE_HEIGHT,
	MODE_ONE_SIZE,
	MODE_NO_REDUCED,
	MODE_NO_STEREO,
	MODE_NO_420,
	MODE_STALE = -3,
	MODE_BAD = -2,
	MODE_ERROR = -1
};

#define DRM_DISPLAY_MODE_LEN 32

/* DRM_MODE leaves out the crtc_ fields, width_mm and height_mm, so table entries start with them
   at zero until something such as drm_mode_set_crtcinfo fills the crtc_ ones. */
struct drm_display_mode {
	struct list_head head; /* on the connector's probed_modes */
	int clock; /* kHz */
	/* Refresh follows from clock and totals: 148500 kHz over 2200 × 1125 pixels per frame gives
	   148500000 / 2475000 = 60 Hz. */
	u16 hdisplay, hsync_start, hsync_end, htotal, hskew;
	u16 vdisplay, vsync_start, vsync_end, vtotal, vscan;
	u32 flags;
	int crtc_clock;
	u16 crtc_hdisplay, crtc_hblank_start, crtc_hblank_end, crtc_hsync_start, crtc_hsync_end,
		crtc_htotal, crtc_hskew;
	u16 crtc_vdisplay, crtc_vblank_start, crtc_vblank_end, crtc_vsync_start, crtc_vsync_end,
		crtc_vtotal;
	u16 width_mm, height_mm;
	u8 type;
	bool expose_to_userspace;
	enum drm_mode_status status;
	/* Holds at most 31 characters plus the terminator; in C++, a DRM_MODE name literal longer than
	   that does not compile. */
	char name[DRM_DISPLAY_MODE_LEN];
};

/* Thirteen conversions that match DRM_MODE_ARG's thirteen arguments in order, so the two must
   change together. The second value is recomputed by drm_mode_vrefresh at every expansion. */
#define DRM_MODE_FMT "\"%s\": %d %d %d %d %d %d %d %d %d %d 0x%x 0x%x"
#define DRM_MODE_ARG(m)                                                                   \
	(m)->name, drm_mode_vrefresh(m), (m)->clock, (m)->hdisplay, (m)->hsync_start,     \
		(m)->hsync_end, (m)->htotal, (m)->vdisplay, (m)->vsync_start, (m)->vsync_end, \
		(m)->vtotal, (m)->type, (m)->flags

/* A mode table entry; designators in declaration order, as C++ wants them. */
#define DRM_MODE(nm, t, c, hd, hss, hse, ht, hsk, vd, vss, vse, vt, vs, f)                         \
	.head = {}, .clock = (c), .hdisplay = (hd), .hsync_start = (hss), .hsync_end = (hse), .htotal = (ht),   \
	.hskew = (hsk), .vdisplay = (vd), .vsync_start = (vss), .vsync_end = (vse), .vtotal = (vt), \
	.vscan = (vs), .flags = (f), .type = (t), .name = nm

struct drm_display_mode *drm_mode_create(struct drm_device *dev);
void drm_mode_destroy(struct drm_device *dev, struct drm_display_mode *mode);
struct drm_display_mode *drm_mode_duplicate(struct drm_device *dev,
					    const struct drm_display_mode *mode);
void drm_mode_copy(struct drm_display_mode *dst, const struct drm_display_mode *src);
bool drm_mode_equal(const struct drm_display_mode *mode1, const struct drm_display_mode *mode2);
void drm_mode_set_name(struct drm_display_mode *mode);
int drm_mode_vrefresh(const struct drm_display_mode *mode);
void drm_mode_set_crtcinfo(struct drm_display_mode *p, int adjust_flags);
void drm_mode_probed_add(struct drm_connector *connector, struct drm_display_mode *mode);
void drm_mode_convert_to_umode(struct drm_mode_modeinfo *out, const struct drm_display_mode *in);
int drm_mode_convert_umode(struct drm_device *dev, struct drm_display_mode *out,
			   const struct drm_mode_modeinfo *in);
enum drm_mode_status drm_mode_validate_size(const struct drm_display_mode *mode, int maxX, int maxY);
