/*
 * Declares the CRTC and its atomic state, which records the requested mode, the active flags, what
 * changed and which planes, connectors and encoders feed it. Helpers turn a CRTC into its index
 * and single-bit mask, and walk all CRTCs by index.
 */
#pragma once
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <linux/types.h>

struct drm_crtc;
struct drm_atomic_state;
struct drm_pending_vblank_event;
struct drm_crtc_helper_funcs;

struct drm_crtc_state {
	struct drm_crtc *crtc;
	bool enable;
	bool active;
	bool planes_changed : 1;
	bool mode_changed : 1;
	bool active_changed : 1;
	bool connectors_changed : 1;
	bool zpos_changed : 1;
	bool color_mgmt_changed : 1;
	/* This CRTC cannot signal vblanks: the commit sends events itself. */
	bool no_vblank : 1;
	/* One bit per object index, built with the *_mask helpers; CRTC-side connectors at indexes 0
	   and 2 give a connector_mask of 0x5. */
	u32 plane_mask;
	u32 connector_mask;
	u32 encoder_mask;
	struct drm_display_mode adjusted_mode;
	struct drm_display_mode mode;
	struct drm_property_blob *mode_blob;
	struct drm_pending_vblank_event *event;
	struct drm_atomic_state *state;
};

struct drm_crtc_funcs {
	void (*reset)(struct drm_crtc *crtc);
	void (*destroy)(struct drm_crtc *crtc);
	int (*page_flip)(struct drm_crtc *crtc, struct drm_framebuffer *fb,
			 struct drm_pending_vblank_event *event, uint32_t flags, void *ctx);
	struct drm_crtc_state *(*atomic_duplicate_state)(struct drm_crtc *crtc);
	void (*atomic_destroy_state)(struct drm_crtc *crtc, struct drm_crtc_state *state);
	u32 (*get_vblank_counter)(struct drm_crtc *crtc);
	int (*enable_vblank)(struct drm_crtc *crtc);
	void (*disable_vblank)(struct drm_crtc *crtc);
};

struct drm_crtc {
	struct drm_device *dev;
	struct drm_mode_object base;
	char *name;
	unsigned index;
	struct drm_plane *primary;
	struct drm_plane *cursor;
	bool enabled; /* legacy view of the committed state */
	struct drm_display_mode mode;
	int x, y;
	const struct drm_crtc_funcs *funcs;
	const struct drm_crtc_helper_funcs *helper_private;
	struct drm_crtc_state *state;
};

#define obj_to_crtc(x) container_of(x, struct drm_crtc, base)

int drm_crtc_init_with_planes(struct drm_device *dev, struct drm_crtc *crtc,
			      struct drm_plane *primary, struct drm_plane *cursor,
			      const struct drm_crtc_funcs *funcs, const char *name, ...);
void drm_crtc_cleanup(struct drm_crtc *crtc);
static inline unsigned int drm_crtc_index(const struct drm_crtc *crtc) { return crtc->index; }
static inline uint32_t drm_crtc_mask(const struct drm_crtc *crtc) { return 1u << crtc->index; }
struct drm_crtc *drm_crtc_from_index(struct drm_device *dev, int idx);
/* Counts from 0 until drm_crtc_from_index returns null, so CRTCs must be indexed without gaps, or
   the walk stops early. */
#define drm_for_each_crtc(crtc, dev) \
	for (int __crtc_idx = 0; ((crtc) = drm_crtc_from_index(dev, __crtc_idx)); __crtc_idx++)
