/*
 * Declares the shared atomic modeset helpers: checks that validate a drm_atomic_state, the commit
 * steps that apply it, legacy page-flip and plane entry points built on atomic commits, and
 * default reset, duplicate and destroy handlers for CRTC, plane and connector states. In the usual
 * kernel order, a commit goes through prepare_planes, setup_commit and swap_state before its tail.
 * The tail then disables, updates planes, enables, signals hw_done, waits for vblanks and cleans
 * up planes. A driver can call these steps one by one to build its own tail.
 */
#pragma once
#include <drm/drm_atomic.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <drm/drm_util.h>

/* Scale factors here are 16.16 fixed point, so 1 << 16 = 65536 is a ratio of 1.0. Passing it as
   both min_scale and max_scale lets only planes whose source and destination sizes match pass. */
#define DRM_PLANE_NO_SCALING (1 << 16)

int drm_atomic_helper_check_modeset(struct drm_device *dev, struct drm_atomic_state *state);
int drm_atomic_helper_check_planes(struct drm_device *dev, struct drm_atomic_state *state);
/* Runs the modeset check before the plane check, so the plane checks see the CRTC states the
   modeset pass settled. */
int drm_atomic_helper_check(struct drm_device *dev, struct drm_atomic_state *state);
/* min_scale and max_scale bound the 16.16 source-to-destination ratio. can_position allows a plane
   that does not cover the whole CRTC, and can_update_disabled allows changes while the CRTC is
   off. */
int drm_atomic_helper_check_plane_state(struct drm_plane_state *plane_state,
					const struct drm_crtc_state *crtc_state, int min_scale,
					int max_scale, bool can_position, bool can_update_disabled);
int drm_atomic_helper_check_crtc_primary_plane(struct drm_crtc_state *crtc_state);

int drm_atomic_helper_commit(struct drm_device *dev, struct drm_atomic_state *state, bool nonblock);
void drm_atomic_helper_commit_tail(struct drm_atomic_state *state);
void drm_atomic_helper_commit_modeset_disables(struct drm_device *dev, struct drm_atomic_state *state);
void drm_atomic_helper_commit_modeset_enables(struct drm_device *dev, struct drm_atomic_state *state);
/* Bits for the flags argument of drm_atomic_helper_commit_planes. They can be ORed together, so a
   value of 3 asks for both. */
#define DRM_PLANE_COMMIT_ACTIVE_ONLY (1u << 0)
#define DRM_PLANE_COMMIT_NO_DISABLE_AFTER_MODESET (1u << 1)
void drm_atomic_helper_commit_planes(struct drm_device *dev, struct drm_atomic_state *state,
				     uint32_t flags);
void drm_atomic_helper_fake_vblank(struct drm_atomic_state *state);
void drm_atomic_helper_commit_hw_done(struct drm_atomic_state *state);
void drm_atomic_helper_wait_for_vblanks(struct drm_device *dev, struct drm_atomic_state *state);
void drm_atomic_helper_wait_for_flip_done(struct drm_device *dev, struct drm_atomic_state *state);
void drm_atomic_helper_cleanup_planes(struct drm_device *dev, struct drm_atomic_state *state);
int drm_atomic_helper_swap_state(struct drm_atomic_state *state, bool stall);
int drm_atomic_helper_setup_commit(struct drm_atomic_state *state, bool nonblock);
int drm_atomic_helper_prepare_planes(struct drm_device *dev, struct drm_atomic_state *state);

int drm_atomic_helper_page_flip(struct drm_crtc *crtc, struct drm_framebuffer *fb,
				struct drm_pending_vblank_event *event, uint32_t flags, void *ctx);
int drm_atomic_helper_update_plane(struct drm_plane *plane, struct drm_crtc *crtc,
				   struct drm_framebuffer *fb, int crtc_x, int crtc_y,
				   unsigned int crtc_w, unsigned int crtc_h, uint32_t src_x,
				   uint32_t src_y, uint32_t src_w, uint32_t src_h, void *ctx);
int drm_atomic_helper_disable_plane(struct drm_plane *plane, void *ctx);
void drm_atomic_helper_shutdown(struct drm_device *dev);
int drm_atomic_helper_disable_all(struct drm_device *dev, void *ctx);

/* Default state handling (the kernel's drm_atomic_state_helper.h). */
void drm_atomic_helper_crtc_reset(struct drm_crtc *crtc);
/* Each plain reset, duplicate and destroy handler has a double-underscore twin that works on a
   state the caller allocates or frees. This lets a driver that embeds the base state in a larger
   record reuse the field handling. */
void __drm_atomic_helper_crtc_reset(struct drm_crtc *crtc, struct drm_crtc_state *state);
struct drm_crtc_state *drm_atomic_helper_crtc_duplicate_state(struct drm_crtc *crtc);
void __drm_atomic_helper_crtc_duplicate_state(struct drm_crtc *crtc, struct drm_crtc_state *state);
void drm_atomic_helper_crtc_destroy_state(struct drm_crtc *crtc, struct drm_crtc_state *state);
void __drm_atomic_helper_crtc_destroy_state(struct drm_crtc_state *state);
void drm_atomic_helper_plane_reset(struct drm_plane *plane);
void __drm_atomic_helper_plane_reset(struct drm_plane *plane, struct drm_plane_state *state);
struct drm_plane_state *drm_atomic_helper_plane_duplicate_state(struct drm_plane *plane);
void __drm_atomic_helper_plane_duplicate_state(struct drm_plane *plane, struct drm_plane_state *state);
void drm_atomic_helper_plane_destroy_state(struct drm_plane *plane, struct drm_plane_state *state);
void __drm_atomic_helper_plane_destroy_state(struct drm_plane_state *state);
void drm_atomic_helper_connector_reset(struct drm_connector *connector);
void __drm_atomic_helper_connector_reset(struct drm_connector *connector,
					 struct drm_connector_state *conn_state);
struct drm_connector_state *drm_atomic_helper_connector_duplicate_state(struct drm_connector *connector);
void __drm_atomic_helper_connector_duplicate_state(struct drm_connector *connector,
						   struct drm_connector_state *state);
void drm_atomic_helper_connector_destroy_state(struct drm_connector *connector,
					       struct drm_connector_state *state);
void __drm_atomic_helper_connector_destroy_state(struct drm_connector_state *state);

int drm_atomic_helper_dirtyfb(struct drm_framebuffer *fb, struct drm_file *file_priv,
			      unsigned int flags, unsigned int color, struct drm_clip_rect *clips,
			      unsigned int num_clips);
