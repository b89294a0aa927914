/*
 * Declares the helper tables a driver fills for its CRTCs, encoders, connectors and planes, with
 * inline setters that hook each table onto its object. The tables hold the per-object steps the
 * mode-setting helpers call: mode validation and fixup, atomic check, enable and disable, plane
 * update and disable, and framebuffer preparation and access.
 */
#pragma once
#include <drm/drm_crtc.h>
#include <linux/types.h>

struct drm_atomic_state;
struct drm_writeback_job;

struct drm_crtc_helper_funcs {
	enum drm_mode_status (*mode_valid)(struct drm_crtc *crtc, const struct drm_display_mode *mode);
	/* The requested mode is read-only and changes go into adjusted_mode; a false result rejects
	   the mode. */
	bool (*mode_fixup)(struct drm_crtc *crtc, const struct drm_display_mode *mode,
			   struct drm_display_mode *adjusted_mode);
	int (*atomic_check)(struct drm_crtc *crtc, struct drm_atomic_state *state);
	void (*atomic_begin)(struct drm_crtc *crtc, struct drm_atomic_state *state);
	void (*atomic_flush)(struct drm_crtc *crtc, struct drm_atomic_state *state);
	void (*atomic_enable)(struct drm_crtc *crtc, struct drm_atomic_state *state);
	void (*atomic_disable)(struct drm_crtc *crtc, struct drm_atomic_state *state);
};

struct drm_encoder_helper_funcs {
	enum drm_mode_status (*mode_valid)(struct drm_encoder *crtc, const struct drm_display_mode *mode);
	bool (*mode_fixup)(struct drm_encoder *encoder, const struct drm_display_mode *mode,
			   struct drm_display_mode *adjusted_mode);
	void (*atomic_enable)(struct drm_encoder *encoder, struct drm_atomic_state *state);
	void (*atomic_disable)(struct drm_encoder *encoder, struct drm_atomic_state *state);
	int (*atomic_check)(struct drm_encoder *encoder, struct drm_crtc_state *crtc_state,
			    struct drm_connector_state *conn_state);
};

struct drm_connector_helper_funcs {
	int (*get_modes)(struct drm_connector *connector);
	int (*detect_ctx)(struct drm_connector *connector, void *ctx, bool force);
	enum drm_mode_status (*mode_valid)(struct drm_connector *connector,
					   const struct drm_display_mode *mode);
	struct drm_encoder *(*best_encoder)(struct drm_connector *connector);
	int (*atomic_check)(struct drm_connector *connector, struct drm_atomic_state *state);
};

struct drm_plane_helper_funcs {
	/* prepare_fb with cleanup_fb, and begin_fb_access with end_fb_access, each bracket a
	   framebuffer's use by a plane state, so each pair must balance. */
	int (*prepare_fb)(struct drm_plane *plane, struct drm_plane_state *new_state);
	void (*cleanup_fb)(struct drm_plane *plane, struct drm_plane_state *old_state);
	int (*begin_fb_access)(struct drm_plane *plane, struct drm_plane_state *new_plane_state);
	void (*end_fb_access)(struct drm_plane *plane, struct drm_plane_state *new_plane_state);
	int (*atomic_check)(struct drm_plane *plane, struct drm_atomic_state *state);
	void (*atomic_update)(struct drm_plane *plane, struct drm_atomic_state *state);
	void (*atomic_disable)(struct drm_plane *plane, struct drm_atomic_state *state);
};

/* Stores the pointer only, with no copy, so the table must outlive the object, which a static
   const table does. The other three setters work the same way. */
static inline void drm_crtc_helper_add(struct drm_crtc *crtc, const struct drm_crtc_helper_funcs *funcs)
{
	crtc->helper_private = funcs;
}
static inline void drm_encoder_helper_add(struct drm_encoder *encoder,
					  const struct drm_encoder_helper_funcs *funcs)
{
	encoder->helper_private = funcs;
}
static inline void drm_connector_helper_add(struct drm_connector *connector,
					    const struct drm_connector_helper_funcs *funcs)
{
	connector->helper_private = funcs;
}
static inline void drm_plane_helper_add(struct drm_plane *plane, const struct drm_plane_helper_funcs *funcs)
{
	plane->helper_private = funcs;
}
