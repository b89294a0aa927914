// The simple display pipe: one CRTC, one primary plane and one encoder,
// whose helper callbacks hand over to the driver's few pipe callbacks.
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_device.h>
#include <drm/drm_simple_kms_helper.h>

namespace {

// Valid only for CRTCs and planes that are embedded in a drm_simple_display_pipe.
struct drm_simple_display_pipe *pipe_of_crtc(struct drm_crtc *crtc)
{
	return container_of(crtc, struct drm_simple_display_pipe, crtc);
}

struct drm_simple_display_pipe *pipe_of_plane(struct drm_plane *plane)
{
	return container_of(plane, struct drm_simple_display_pipe, plane);
}

// A pipe without mode_valid accepts every mode.
enum drm_mode_status crtc_mode_valid(struct drm_crtc *crtc, const struct drm_display_mode *mode)
{
	struct drm_simple_display_pipe *pipe = pipe_of_crtc(crtc);
	if (!pipe->funcs || !pipe->funcs->mode_valid)
		return MODE_OK;
	return pipe->funcs->mode_valid(pipe, mode);
}

// The primary-plane check runs only for an enabled CRTC. A disabling commit skips it.
int crtc_check(struct drm_crtc *crtc, struct drm_atomic_state *state)
{
	struct drm_crtc_state *crtc_state = drm_atomic_get_new_crtc_state(state, crtc);
	if (crtc_state->enable) {
		int ret = drm_atomic_helper_check_crtc_primary_plane(crtc_state);
		if (ret)
			return ret;
	}
	/* The pipe's update runs in every commit of its CRTC: it consumes the event. */
	return drm_atomic_add_affected_planes(state, crtc);
}

// The driver receives the current CRTC and plane states, which are already the new ones when this
// runs.
void crtc_enable(struct drm_crtc *crtc, struct drm_atomic_state *)
{
	struct drm_simple_display_pipe *pipe = pipe_of_crtc(crtc);
	if (!pipe->funcs || !pipe->funcs->enable)
		return;
	pipe->funcs->enable(pipe, crtc->state, pipe->plane.state);
}

void crtc_disable(struct drm_crtc *crtc, struct drm_atomic_state *)
{
	struct drm_simple_display_pipe *pipe = pipe_of_crtc(crtc);
	if (!pipe->funcs || !pipe->funcs->disable)
		return;
	pipe->funcs->disable(pipe);
}

const struct drm_crtc_helper_funcs crtc_helper_funcs = {
	.mode_valid = crtc_mode_valid,
	.atomic_check = crtc_check,
	.atomic_enable = crtc_enable,
	.atomic_disable = crtc_disable,
};

// A missing enable_vblank counts as success.
int crtc_enable_vblank(struct drm_crtc *crtc)
{
	struct drm_simple_display_pipe *pipe = pipe_of_crtc(crtc);
	if (!pipe->funcs || !pipe->funcs->enable_vblank)
		return 0;
	return pipe->funcs->enable_vblank(pipe);
}

void crtc_disable_vblank(struct drm_crtc *crtc)
{
	struct drm_simple_display_pipe *pipe = pipe_of_crtc(crtc);
	if (pipe->funcs && pipe->funcs->disable_vblank)
		pipe->funcs->disable_vblank(pipe);
}

const struct drm_crtc_funcs crtc_funcs = {
	.reset = drm_atomic_helper_crtc_reset,
	.destroy = drm_crtc_cleanup,
	.page_flip = drm_atomic_helper_page_flip,
	.atomic_duplicate_state = drm_atomic_helper_crtc_duplicate_state,
	.atomic_destroy_state = drm_atomic_helper_crtc_destroy_state,
	.enable_vblank = crtc_enable_vblank,
	.disable_vblank = crtc_disable_vblank,
};

// No scaling in either direction, positioning off and update-while-disabled off. The driver's
// check runs only for planes that end up visible, so invisible ones pass unchecked.
int plane_check(struct drm_plane *plane, struct drm_atomic_state *state)
{
	struct drm_plane_state *plane_state = drm_atomic_get_new_plane_state(state, plane);
	struct drm_simple_display_pipe *pipe = pipe_of_plane(plane);
	struct drm_crtc_state *crtc_state = drm_atomic_get_new_crtc_state(state, &pipe->crtc);
	int ret = drm_atomic_helper_check_plane_state(plane_state, crtc_state, DRM_PLANE_NO_SCALING,
						      DRM_PLANE_NO_SCALING, false, false);
	if (ret)
		return ret;
	if (!plane_state->visible)
		return 0;
	if (!pipe->funcs || !pipe->funcs->check)
		return 0;
	return pipe->funcs->check(pipe, plane_state, crtc_state);
}

// The driver gets the old plane state, and with no update callback the commit changes nothing on
// the hardware.
void plane_update(struct drm_plane *plane, struct drm_atomic_state *state)
{
	struct drm_plane_state *old_pstate = drm_atomic_get_old_plane_state(state, plane);
	struct drm_simple_display_pipe *pipe = pipe_of_plane(plane);
	if (!pipe->funcs || !pipe->funcs->update)
		return;
	pipe->funcs->update(pipe, old_pstate);
}

// The four framebuffer hooks are optional. Missing ones do nothing, and those that return a value
// give 0.
int plane_prepare_fb(struct drm_plane *plane, struct drm_plane_state *state)
{
	struct drm_simple_display_pipe *pipe = pipe_of_plane(plane);
	if (!pipe->funcs || !pipe->funcs->prepare_fb)
		return 0;
	return pipe->funcs->prepare_fb(pipe, state);
}

void plane_cleanup_fb(struct drm_plane *plane, struct drm_plane_state *state)
{
	struct drm_simple_display_pipe *pipe = pipe_of_plane(plane);
	if (pipe->funcs && pipe->funcs->cleanup_fb)
		pipe->funcs->cleanup_fb(pipe, state);
}

int plane_begin_fb_access(struct drm_plane *plane, struct drm_plane_state *state)
{
	struct drm_simple_display_pipe *pipe = pipe_of_plane(plane);
	if (!pipe->funcs || !pipe->funcs->begin_fb_access)
		return 0;
	return pipe->funcs->begin_fb_access(pipe, state);
}

void plane_end_fb_access(struct drm_plane *plane, struct drm_plane_state *state)
{
	struct drm_simple_display_pipe *pipe = pipe_of_plane(plane);
	if (pipe->funcs && pipe->funcs->end_fb_access)
		pipe->funcs->end_fb_access(pipe, state);
}

const struct drm_plane_helper_funcs plane_helper_funcs = {
	.prepare_fb = plane_prepare_fb,
	.cleanup_fb = plane_cleanup_fb,
	.begin_fb_access = plane_begin_fb_access,
	.end_fb_access = plane_end_fb_access,
	.atomic_check = plane_check,
	.atomic_update = plane_update,
};

// Only the linear modifier is accepted, whatever the format.
bool plane_format_mod_supported(struct drm_plane *, uint32_t, uint64_t modifier)
{
	return modifier == DRM_FORMAT_MOD_LINEAR;
}

const struct drm_plane_funcs plane_funcs = {
	.update_plane = drm_atomic_helper_update_plane,
	.disable_plane = drm_atomic_helper_disable_plane,
	.destroy = drm_plane_cleanup,
	.reset = drm_atomic_helper_plane_reset,
	.atomic_duplicate_state = drm_atomic_helper_plane_duplicate_state,
	.atomic_destroy_state = drm_atomic_helper_plane_destroy_state,
	.format_mod_supported = plane_format_mod_supported,
};

// The encoder needs nothing beyond cleanup on destroy.
const struct drm_encoder_funcs encoder_funcs_cleanup = {
	.destroy = drm_encoder_cleanup,
};

} // namespace

int drm_simple_encoder_init(struct drm_device *dev, struct drm_encoder *encoder, int encoder_type)
{
	// The encoder is created with no name (nullptr).
	return drm_encoder_init(dev, encoder, &encoder_funcs_cleanup, encoder_type, nullptr);
}

int drm_simple_display_pipe_attach_bridge(struct drm_simple_display_pipe *pipe, struct drm_bridge *bridge)
{
	// No previous bridge and no flags, so a panel bridge attached this way creates its own
	// connector.
	return drm_bridge_attach(&pipe->encoder, bridge, nullptr, (enum drm_bridge_attach_flags)0);
}

int drm_simple_display_pipe_init(struct drm_device *dev, struct drm_simple_display_pipe *pipe,
				 const struct drm_simple_display_pipe_funcs *funcs, const uint32_t *formats,
				 unsigned int format_count, const uint64_t *format_modifiers,
				 struct drm_connector *connector)
{
	struct drm_encoder *encoder = &pipe->encoder;
	struct drm_plane *plane = &pipe->plane;
	struct drm_crtc *crtc = &pipe->crtc;
	int ret;

	pipe->connector = connector;
	pipe->funcs = funcs;

	// The plane is set up first because drm_crtc_init_with_planes needs it as the CRTC's primary
	// plane.
	drm_plane_helper_add(plane, &plane_helper_funcs);
	ret = drm_universal_plane_init(dev, plane, 0, &plane_funcs, formats, format_count, format_modifiers,
				       DRM_PLANE_TYPE_PRIMARY, nullptr);
	if (ret)
		return ret;
	drm_crtc_helper_add(crtc, &crtc_helper_funcs);
	ret = drm_crtc_init_with_planes(dev, crtc, plane, nullptr, &crtc_funcs, nullptr);
	if (ret)
		return ret;
	// Restricts the encoder to this pipe's single CRTC. This must be set before the encoder is
	// used with that CRTC.
	encoder->possible_crtcs = drm_crtc_mask(crtc);
	ret = drm_simple_encoder_init(dev, encoder, DRM_MODE_ENCODER_NONE);
	// The connector is optional: with none, the pipe ends at the encoder. A connector attached
	// later through a bridge also reaches this encoder.
	if (ret || !connector)
		return ret;
	return drm_connector_attach_encoder(connector, encoder);
}
