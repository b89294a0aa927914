// The default reset, duplicate and destroy of CRTC, plane and connector states.
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_vblank.h>
#include <linux/slab.h>

// Installs crtc_state as the current state and links it back to the CRTC. crtc_state may be null,
// leaving the CRTC without a state.
void __drm_atomic_helper_crtc_reset(struct drm_crtc *crtc, struct drm_crtc_state *crtc_state)
{
	if (crtc_state)
		crtc_state->crtc = crtc;
	crtc->state = crtc_state;
	/* a CRTC starts off: vblank waits only once its driver turned it on */
	if (drm_dev_has_vblank(crtc->dev))
		drm_crtc_vblank_reset(crtc);
}

// Destroys the current state through the driver's own hook before installing a zeroed one. If
// kzalloc fails, crtc->state ends up null.
void drm_atomic_helper_crtc_reset(struct drm_crtc *crtc)
{
	if (crtc->state)
		crtc->funcs->atomic_destroy_state(crtc, crtc->state);
	auto *s = (struct drm_crtc_state *)kzalloc(sizeof(struct drm_crtc_state), GFP_KERNEL);
	__drm_atomic_helper_crtc_reset(crtc, s);
}

// A byte copy shares the mode blob, so a reference is taken to give each state its own put. Change
// flags, event, no_vblank and the back pointer are cleared, so the copy starts unchanged and tied
// to no atomic state.
void __drm_atomic_helper_crtc_duplicate_state(struct drm_crtc *crtc, struct drm_crtc_state *state)
{
	memcpy(state, crtc->state, sizeof(*state));
	if (state->mode_blob)
		drm_property_blob_get(state->mode_blob);
	state->mode_changed = false;
	state->active_changed = false;
	state->planes_changed = false;
	state->connectors_changed = false;
	state->color_mgmt_changed = false;
	state->zpos_changed = false;
	state->event = nullptr;
	state->no_vblank = false;
	state->state = nullptr;
}

// Returns nullptr, with a warning, when there is no current state, and returns nullptr when
// allocation fails. The memory need not be zeroed because memcpy overwrites all of it.
struct drm_crtc_state *drm_atomic_helper_crtc_duplicate_state(struct drm_crtc *crtc)
{
	if (WARN_ON(!crtc->state))
		return nullptr;
	auto *s = (struct drm_crtc_state *)kmalloc(sizeof(struct drm_crtc_state), GFP_KERNEL);
	if (s)
		__drm_atomic_helper_crtc_duplicate_state(crtc, s);
	return s;
}

void __drm_atomic_helper_crtc_destroy_state(struct drm_crtc_state *state)
{
	// Drops the mode blob reference owned by this state. The caller frees the state memory.
	drm_property_blob_put(state->mode_blob);
}

void drm_atomic_helper_crtc_destroy_state(struct drm_crtc *, struct drm_crtc_state *state)
{
	__drm_atomic_helper_crtc_destroy_state(state);
	kfree(state);
}

void __drm_atomic_helper_plane_reset(struct drm_plane *plane, struct drm_plane_state *s)
{
	if (s) {
		s->plane = plane;
		s->rotation = 1; /* DRM_MODE_ROTATE_0 */
		// 0xffff is the largest value of the 16-bit alpha field.
		s->alpha = 0xffff;
		s->pixel_blend_mode = 0;
	}
	plane->state = s;
}

void drm_atomic_helper_plane_reset(struct drm_plane *plane)
{
	if (plane->state)
		plane->funcs->atomic_destroy_state(plane, plane->state);
	auto *s = (struct drm_plane_state *)kzalloc(sizeof(struct drm_plane_state), GFP_KERNEL);
	__drm_atomic_helper_plane_reset(plane, s);
}

void __drm_atomic_helper_plane_duplicate_state(struct drm_plane *plane, struct drm_plane_state *state)
{
	// The copy shares the framebuffer, so it takes its own reference, matched by the put in
	// __drm_atomic_helper_plane_destroy_state.
	memcpy(state, plane->state, sizeof(*state));
	if (state->fb)
		drm_framebuffer_get(state->fb);
	/* Damage belongs to one commit only. */
	state->fb_damage_clips = nullptr;
	state->ignore_damage_clips = false;
	state->state = nullptr;
}

struct drm_plane_state *drm_atomic_helper_plane_duplicate_state(struct drm_plane *plane)
{
	if (WARN_ON(!plane->state))
		return nullptr;
	auto *s = (struct drm_plane_state *)kmalloc(sizeof(struct drm_plane_state), GFP_KERNEL);
	if (s)
		__drm_atomic_helper_plane_duplicate_state(plane, s);
	return s;
}

// Releases the framebuffer reference and the damage blob that this state owns.
void __drm_atomic_helper_plane_destroy_state(struct drm_plane_state *state)
{
	if (state->fb)
		drm_framebuffer_put(state->fb);
	drm_property_blob_put(state->fb_damage_clips);
}

void drm_atomic_helper_plane_destroy_state(struct drm_plane *, struct drm_plane_state *state)
{
	__drm_atomic_helper_plane_destroy_state(state);
	kfree(state);
}

// Installs conn_state as the current state and links it back. A null conn_state leaves the
// connector without a state.
void __drm_atomic_helper_connector_reset(struct drm_connector *connector,
					 struct drm_connector_state *conn_state)
{
	if (conn_state)
		conn_state->connector = connector;
	connector->state = conn_state;
}

void drm_atomic_helper_connector_reset(struct drm_connector *connector)
{
	if (connector->state)
		connector->funcs->atomic_destroy_state(connector, connector->state);
	auto *s = (struct drm_connector_state *)kzalloc(sizeof(struct drm_connector_state), GFP_KERNEL);
	__drm_atomic_helper_connector_reset(connector, s);
}

// A plain copy that takes no references, which is why the matching destroy only frees memory.
void __drm_atomic_helper_connector_duplicate_state(struct drm_connector *connector,
						   struct drm_connector_state *state)
{
	memcpy(state, connector->state, sizeof(*state));
	state->state = nullptr;
}

struct drm_connector_state *drm_atomic_helper_connector_duplicate_state(struct drm_connector *connector)
{
	if (WARN_ON(!connector->state))
		return nullptr;
	auto *s = (struct drm_connector_state *)kmalloc(sizeof(struct drm_connector_state), GFP_KERNEL);
	if (s)
		__drm_atomic_helper_connector_duplicate_state(connector, s);
	return s;
}

void __drm_atomic_helper_connector_destroy_state(struct drm_connector_state *) {}

void drm_atomic_helper_connector_destroy_state(struct drm_connector *, struct drm_connector_state *state)
{
	__drm_atomic_helper_connector_destroy_state(state);
	kfree(state);
}
