/*
 * Declares the device-wide mode-setting configuration. It holds the driver's framebuffer-creation
 * and atomic hooks and optional commit-tail and commit-setup helpers. It also holds object counts,
 * size limits, preferences reported to user space, the state kept for suspend, and pointers to the
 * standard properties. drm_mode_config_init is only another name for drmm_mode_config_init.
 */
#pragma once
#include <linux/mutex.h>
#include <linux/types.h>

struct drm_device;
struct drm_file;
struct drm_framebuffer;
struct drm_mode_fb_cmd2;
struct drm_atomic_state;
struct drm_property;
struct drm_format_info;

struct drm_mode_config_funcs {
	/* fb_create receives the format info already resolved from the request, alongside the raw
	   request itself. */
	struct drm_framebuffer *(*fb_create)(struct drm_device *dev, struct drm_file *file_priv,
					     const struct drm_format_info *info,
					     const struct drm_mode_fb_cmd2 *mode_cmd);
	void (*output_poll_changed)(struct drm_device *dev);
	/* atomic_check validates a proposed state, and atomic_commit applies one; nonblock asks the
	   commit to return before the update has finished. */
	int (*atomic_check)(struct drm_device *dev, struct drm_atomic_state *state);
	int (*atomic_commit)(struct drm_device *dev, struct drm_atomic_state *state, bool nonblock);
	struct drm_atomic_state *(*atomic_state_alloc)(struct drm_device *dev);
	void (*atomic_state_clear)(struct drm_atomic_state *state);
	void (*atomic_state_free)(struct drm_atomic_state *state);
};

struct drm_mode_config_helper_funcs {
	void (*atomic_commit_tail)(struct drm_atomic_state *state);
	int (*atomic_commit_setup)(struct drm_atomic_state *state);
};

/* The card's mode-setting limits, operations and standard properties. */
struct drm_mode_config {
	/* Serialises mode-setting requests (the stand-in's one modeset lock). */
	struct mutex mutex;

	int num_crtc;
	int num_encoder;
	int num_connector;
	int num_total_plane;

	int min_width, min_height;
	int max_width, max_height;
	const struct drm_mode_config_funcs *funcs;
	const struct drm_mode_config_helper_funcs *helper_private;

	u32 preferred_depth;
	u32 prefer_shadow;
	bool quirk_addfb_prefer_host_byte_order;
	bool async_page_flip;
	bool fb_modifiers_not_supported;
	bool poll_enabled;
	u32 cursor_width, cursor_height;

	struct drm_atomic_state *suspend_state;

	/* Standard properties. */
	struct drm_property *dpms_property;
	struct drm_property *plane_type_property;
	struct drm_property *prop_src_x, *prop_src_y, *prop_src_w, *prop_src_h;
	struct drm_property *prop_crtc_x, *prop_crtc_y, *prop_crtc_w, *prop_crtc_h;
	struct drm_property *prop_fb_id, *prop_in_fence_fd, *prop_out_fence_ptr;
	struct drm_property *prop_crtc_id, *prop_fb_damage_clips;
	struct drm_property *prop_active, *prop_mode_id, *prop_vrr_enabled;
	struct drm_property *link_status_property;
};

int drmm_mode_config_init(struct drm_device *dev);
static inline int drm_mode_config_init(struct drm_device *dev) { return drmm_mode_config_init(dev); }
void drm_mode_config_reset(struct drm_device *dev);
void drm_mode_config_cleanup(struct drm_device *dev);
