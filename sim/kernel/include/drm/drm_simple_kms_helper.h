/*
 * Bundles one CRTC, one primary plane and one encoder into a drm_simple_display_pipe, so a driver
 * with a single fixed output supplies only the pipe callbacks. The pipe embeds the three objects
 * by value, so any of them leads back to the pipe through its address. The connector is held by
 * pointer and passed in at drm_simple_display_pipe_init, along with the plane's format and
 * modifier lists. drm_simple_display_pipe_attach_bridge adds a bridge after the pipe exists.
 */
#pragma once
#include <drm/drm_crtc.h>
#include <drm/drm_encoder.h>
#include <drm/drm_plane.h>

struct drm_simple_display_pipe;
struct drm_bridge;

/* Every hook receives the pipe rather than the separate CRTC, plane or encoder. Note that update
   gets the old plane state, while enable and check get the new plane and CRTC states. */
struct drm_simple_display_pipe_funcs {
	enum drm_mode_status (*mode_valid)(struct drm_simple_display_pipe *pipe,
					   const struct drm_display_mode *mode);
	void (*enable)(struct drm_simple_display_pipe *pipe, struct drm_crtc_state *crtc_state,
		       struct drm_plane_state *plane_state);
	void (*disable)(struct drm_simple_display_pipe *pipe);
	int (*check)(struct drm_simple_display_pipe *pipe, struct drm_plane_state *plane_state,
		     struct drm_crtc_state *crtc_state);
	void (*update)(struct drm_simple_display_pipe *pipe, struct drm_plane_state *old_plane_state);
	int (*prepare_fb)(struct drm_simple_display_pipe *pipe, struct drm_plane_state *plane_state);
	void (*cleanup_fb)(struct drm_simple_display_pipe *pipe, struct drm_plane_state *plane_state);
	int (*begin_fb_access)(struct drm_simple_display_pipe *pipe, struct drm_plane_state *new_plane_state);
	void (*end_fb_access)(struct drm_simple_display_pipe *pipe, struct drm_plane_state *plane_state);
	int (*enable_vblank)(struct drm_simple_display_pipe *pipe);
	void (*disable_vblank)(struct drm_simple_display_pipe *pipe);
};

/* One CRTC, one primary plane and one encoder, driven by a few callbacks. */
struct drm_simple_display_pipe {
	struct drm_crtc crtc;
	struct drm_plane plane;
	struct drm_encoder encoder;
	struct drm_connector *connector;
	const struct drm_simple_display_pipe_funcs *funcs;
};

int drm_simple_display_pipe_init(struct drm_device *dev, struct drm_simple_display_pipe *pipe,
				 const struct drm_simple_display_pipe_funcs *funcs,
				 const uint32_t *formats, unsigned int format_count,
				 const uint64_t *format_modifiers, struct drm_connector *connector);
int drm_simple_display_pipe_attach_bridge(struct drm_simple_display_pipe *pipe,
					  struct drm_bridge *bridge);
int drm_simple_encoder_init(struct drm_device *dev, struct drm_encoder *encoder, int encoder_type);
