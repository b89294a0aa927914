/*
 * Describes a KMS plane, the object that places a region of a framebuffer onto a CRTC, together
 * with its per-commit state and the callbacks a driver supplies. drm_plane holds the fixed
 * capabilities (formats, modifiers, possible CRTCs) and points at its current drm_plane_state. A
 * state carries the requested source and destination coordinates and, once the plane check has
 * run, the clipped src/dst rects and the visible flag. Each plane has an index, which gives
 * drm_plane_mask its bit and lets drm_for_each_plane walk the planes.
 */
#pragma once
#include <drm/drm_mode_object.h>
#include <drm/drm_rect.h>
#include <linux/types.h>

struct drm_crtc;
struct drm_framebuffer;
struct drm_atomic_state;
struct drm_plane;
struct drm_plane_helper_funcs;

enum drm_plane_type {
	DRM_PLANE_TYPE_OVERLAY,
	DRM_PLANE_TYPE_PRIMARY,
	DRM_PLANE_TYPE_CURSOR,
};

struct drm_plane_state {
	struct drm_plane *plane;
	struct drm_crtc *crtc;
	struct drm_framebuffer *fb;
	/* Destination on the CRTC, whole pixels. */
	int32_t crtc_x, crtc_y;
	uint32_t crtc_w, crtc_h;
	/* Source in the framebuffer, 16.16 fixed point. */
	uint32_t src_x, src_y;
	/* Source values carry 16 fractional bits, so a 640-pixel-wide source is stored as src_w = 640
	   << 16 = 41943040. */
	uint32_t src_h, src_w;
	u16 alpha;
	u16 pixel_blend_mode;
	unsigned int rotation;
	unsigned int zpos;
	unsigned int normalized_zpos;
	/* Damage clips (struct drm_mode_rect) in framebuffer coordinates. */
	struct drm_property_blob *fb_damage_clips;
	bool ignore_damage_clips;
	/* Clipped source and destination, computed by the plane check. */
	struct drm_rect src, dst;
	bool visible;
	struct drm_atomic_state *state;
};

struct drm_plane_funcs {
	int (*update_plane)(struct drm_plane *plane, struct drm_crtc *crtc, struct drm_framebuffer *fb,
			    int crtc_x, int crtc_y, unsigned int crtc_w, unsigned int crtc_h,
			    uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h,
			    void *ctx);
	int (*disable_plane)(struct drm_plane *plane, void *ctx);
	void (*destroy)(struct drm_plane *plane);
	void (*reset)(struct drm_plane *plane);
	struct drm_plane_state *(*atomic_duplicate_state)(struct drm_plane *plane);
	void (*atomic_destroy_state)(struct drm_plane *plane, struct drm_plane_state *state);
	bool (*format_mod_supported)(struct drm_plane *plane, uint32_t format, uint64_t modifier);
};

struct drm_plane {
	struct drm_device *dev;
	struct drm_mode_object base;
	char *name;
	unsigned int index;
	uint32_t possible_crtcs;
	uint32_t *format_types;
	unsigned int format_count;
	uint64_t *modifiers;
	unsigned int modifier_count;
	struct drm_crtc *crtc; /* legacy view, follows the committed state */
	struct drm_framebuffer *fb;
	const struct drm_plane_funcs *funcs;
	enum drm_plane_type type;
	const struct drm_plane_helper_funcs *helper_private;
	struct drm_plane_state *state;
	bool fb_damage_clips_enabled;
};

/* Recovers the plane from a pointer to its embedded base mode object, which works because base is
   a member by value. */
#define obj_to_plane(x) container_of(x, struct drm_plane, base)

int drm_universal_plane_init(struct drm_device *dev, struct drm_plane *plane,
			     uint32_t possible_crtcs, const struct drm_plane_funcs *funcs,
			     const uint32_t *formats, unsigned int format_count,
			     const uint64_t *format_modifiers, enum drm_plane_type type,
			     const char *name, ...);
void drm_plane_cleanup(struct drm_plane *plane);
static inline unsigned int drm_plane_index(const struct drm_plane *plane) { return plane->index; }
/* One bit per plane, so the masks of several planes can be ORed together; index 3 gives 0x8, and
   only indexes 0 to 31 fit in the u32 result. */
static inline u32 drm_plane_mask(const struct drm_plane *plane) { return 1u << plane->index; }
bool drm_plane_has_format(struct drm_plane *plane, u32 format, u64 modifier);
void drm_plane_enable_fb_damage_clips(struct drm_plane *plane);
unsigned int drm_plane_get_damage_clips_count(const struct drm_plane_state *state);
struct drm_mode_rect *drm_plane_get_damage_clips(const struct drm_plane_state *state);
struct drm_plane *drm_plane_from_index(struct drm_device *dev, int idx);
/* Starts at index 0 and stops at the first index for which drm_plane_from_index returns null, so
   planes are visited in index order, and the loop variable is assigned on each test. */
#define drm_for_each_plane(plane, dev) \
	for (int __plane_idx = 0; ((plane) = drm_plane_from_index(dev, __plane_idx)); __plane_idx++)
