// The atomic helper's checks: output routing and modes, then planes.
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_bridge.h>
#include <drm/drm_device.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>

#include "drm_internal.h"

using namespace vesk::drm;

namespace {

// The helper's best_encoder wins. Otherwise the first encoder in device order whose bit is set in
// possible_encoders is used.
struct drm_encoder *pick_encoder(struct drm_connector *connector)
{
	const struct drm_connector_helper_funcs *funcs = connector->helper_private;
	if (funcs && funcs->best_encoder)
		return funcs->best_encoder(connector);
	/* The only encoder the connector can drive. */
	for (drm_encoder *e : vesk::drm::state(connector->dev).encoders)
		if (connector->possible_encoders & drm_encoder_mask(e))
			return e;
	return nullptr;
}

int update_connector_routing(struct drm_atomic_state *state, struct drm_connector *connector,
			     struct drm_connector_state *old_conn_state, struct drm_connector_state *new_conn_state)
{
	struct drm_device *dev = state->dev;
	// A connector leaving a CRTC marks that CRTC's connectors_changed, but only if the CRTC is
	// already in the update.
	if (old_conn_state->crtc && old_conn_state->crtc != new_conn_state->crtc) {
		struct drm_crtc_state *cs = drm_atomic_get_new_crtc_state(state, old_conn_state->crtc);
		if (cs)
			cs->connectors_changed = true;
	}
	if (!new_conn_state->crtc) {
		new_conn_state->best_encoder = nullptr;
		return 0;
	}
	// Relies on the new CRTC already being in the update, because crtc_state is used without a
	// null check below.
	struct drm_crtc_state *crtc_state = drm_atomic_get_new_crtc_state(state, new_conn_state->crtc);
	struct drm_encoder *encoder = pick_encoder(connector);
	if (!encoder) {
		drm_dbg_atomic(dev, "No suitable encoder found for [CONNECTOR:%d:%s]\n", connector->base.id,
			       connector->name);
		return -EINVAL;
	}
	if (!(encoder->possible_crtcs & drm_crtc_mask(new_conn_state->crtc))) {
		drm_dbg_atomic(dev, "[ENCODER:%d:%s] incompatible with [CRTC:%d]\n", encoder->base.id,
			       encoder->name, new_conn_state->crtc->base.id);
		return -EINVAL;
	}
	// connectors_changed triggers the later mode_valid and mode_fixup passes for this CRTC.
	if (encoder != new_conn_state->best_encoder || old_conn_state->crtc != new_conn_state->crtc)
		crtc_state->connectors_changed = true;
	new_conn_state->best_encoder = encoder;
	return 0;
}

int mode_fixup(struct drm_atomic_state *state)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *new_crtc_state;
	struct drm_connector *connector;
	struct drm_connector_state *new_conn_state;
	int i;

	// adjusted_mode is first reset to the requested mode on every CRTC, so fixups always start
	// from mode and not from an earlier result.
	for_each_new_crtc_in_state(state, crtc, new_crtc_state, i)
		drm_mode_copy(&new_crtc_state->adjusted_mode, &new_crtc_state->mode);

	for_each_new_connector_in_state(state, connector, new_conn_state, i) {
		if (!new_conn_state->crtc || !new_conn_state->best_encoder)
			continue;
		new_crtc_state = drm_atomic_get_new_crtc_state(state, new_conn_state->crtc);
		if (!new_crtc_state->mode_changed && !new_crtc_state->connectors_changed)
			continue;
		struct drm_encoder *encoder = new_conn_state->best_encoder;
		// Bridges fix up in chain order. After them, the encoder's atomic_check is used if
		// present; its mode_fixup runs only if there is no atomic_check.
		for (struct drm_bridge *b = encoder->bridge_chain; b; b = b->chain_next) {
			if (b->funcs->mode_fixup &&
			    !b->funcs->mode_fixup(b, &new_crtc_state->mode, &new_crtc_state->adjusted_mode)) {
				drm_dbg_atomic(state->dev, "Bridge fixup failed\n");
				return -EINVAL;
			}
		}
		const struct drm_encoder_helper_funcs *ef = encoder->helper_private;
		if (ef && ef->atomic_check) {
			int ret = ef->atomic_check(encoder, new_crtc_state, new_conn_state);
			if (ret)
				return ret;
		} else if (ef && ef->mode_fixup &&
			   !ef->mode_fixup(encoder, &new_crtc_state->mode, &new_crtc_state->adjusted_mode)) {
			return -EINVAL;
		}
	}
	for_each_new_crtc_in_state(state, crtc, new_crtc_state, i) {
		const struct drm_crtc_helper_funcs *cf = crtc->helper_private;
		// CRTC fixups run only for enabled CRTCs that need a modeset.
		if (!new_crtc_state->enable || !drm_atomic_crtc_needs_modeset(new_crtc_state))
			continue;
		if (cf && cf->mode_fixup &&
		    !cf->mode_fixup(crtc, &new_crtc_state->mode, &new_crtc_state->adjusted_mode))
			return -EINVAL;
	}
	return 0;
}

int mode_valid(struct drm_atomic_state *state)
{
	struct drm_connector *connector;
	struct drm_connector_state *conn_state;
	int i;
	for_each_new_connector_in_state(state, connector, conn_state, i) {
		if (!conn_state->crtc || !conn_state->best_encoder)
			continue;
		struct drm_crtc_state *cs = drm_atomic_get_new_crtc_state(state, conn_state->crtc);
		if (!cs->mode_changed && !cs->connectors_changed)
			continue;
		const struct drm_display_mode *mode = &cs->mode;
		struct drm_encoder *encoder = conn_state->best_encoder;
		const struct drm_encoder_helper_funcs *ef = encoder->helper_private;
		enum drm_mode_status st = MODE_OK;
		if (ef && ef->mode_valid)
			st = ef->mode_valid(encoder, mode);
		// Order is encoder, then bridges in chain order, then CRTC; the first status other than
		// MODE_OK stops the rest and rejects the update.
		for (struct drm_bridge *b = encoder->bridge_chain; b && st == MODE_OK; b = b->chain_next)
			if (b->funcs->mode_valid)
				st = b->funcs->mode_valid(b, &connector->display_info, mode);
		const struct drm_crtc_helper_funcs *cf = conn_state->crtc->helper_private;
		if (st == MODE_OK && cf && cf->mode_valid)
			st = cf->mode_valid(conn_state->crtc, mode);
		if (st != MODE_OK) {
			drm_dbg_atomic(state->dev, "[CRTC:%d] mode rejected: %d\n", conn_state->crtc->base.id, st);
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

int drm_atomic_helper_check_modeset(struct drm_device *dev, struct drm_atomic_state *state)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *old_crtc_state, *new_crtc_state;
	struct drm_connector *connector;
	struct drm_connector_state *old_conn_state, *new_conn_state;
	int i, ret;

	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		if (!drm_mode_equal(&old_crtc_state->mode, &new_crtc_state->mode))
			new_crtc_state->mode_changed = true;
		if (old_crtc_state->enable != new_crtc_state->enable)
			new_crtc_state->mode_changed = true;
		if (old_crtc_state->active != new_crtc_state->active)
			new_crtc_state->active_changed = true;
		// no_vblank is set on every CRTC in the update from whether the device supports vblank.
		new_crtc_state->no_vblank = !drm_dev_has_vblank(dev);
		// Connectors currently on a changing CRTC are added before routing, so their departure
		// gets noticed.
		if (drm_atomic_crtc_needs_modeset(new_crtc_state)) {
			ret = drm_atomic_add_affected_connectors(state, crtc);
			if (ret)
				return ret;
		}
	}

	for_each_oldnew_connector_in_state(state, connector, old_conn_state, new_conn_state, i) {
		ret = update_connector_routing(state, connector, old_conn_state, new_conn_state);
		if (ret)
			return ret;
	}

	// Second pass after routing. An enabled CRTC must have at least one connector and a disabled
	// one none; enable true with connector_mask 0 fails.
	for_each_oldnew_crtc_in_state(state, crtc, old_crtc_state, new_crtc_state, i) {
		if (!drm_atomic_crtc_needs_modeset(new_crtc_state))
			continue;
		bool has_connectors = new_crtc_state->connector_mask != 0;
		if (new_crtc_state->enable != has_connectors) {
			drm_dbg_atomic(dev, "[CRTC:%d:%s] enabled/connectors mismatch\n", crtc->base.id, crtc->name);
			return -EINVAL;
		}
		// The connectors and planes now on the CRTC join the update, so the whole output is
		// reprogrammed together.
		ret = drm_atomic_add_affected_connectors(state, crtc);
		if (ret)
			return ret;
		ret = drm_atomic_add_affected_planes(state, crtc);
		if (ret)
			return ret;
	}

	for_each_new_connector_in_state(state, connector, new_conn_state, i) {
		const struct drm_connector_helper_funcs *funcs = connector->helper_private;
		if (funcs && funcs->atomic_check) {
			ret = funcs->atomic_check(connector, state);
			if (ret)
				return ret;
		}
	}

	// Modes are validated before any fixup adjusts them.
	ret = mode_valid(state);
	if (ret)
		return ret;
	return mode_fixup(state);
}

int drm_atomic_helper_check_planes(struct drm_device *dev, struct drm_atomic_state *state)
{
	struct drm_crtc *crtc;
	struct drm_crtc_state *new_crtc_state;
	struct drm_plane *plane;
	struct drm_plane_state *new_plane_state, *old_plane_state;
	int i, ret;

	// Per-plane driver checks run before per-CRTC ones, and the first failure stops the check.
	for_each_oldnew_plane_in_state(state, plane, old_plane_state, new_plane_state, i) {
		const struct drm_plane_helper_funcs *funcs = plane->helper_private;
		if (!funcs || !funcs->atomic_check)
			continue;
		ret = funcs->atomic_check(plane, state);
		if (ret) {
			drm_dbg_atomic(dev, "[PLANE:%d:%s] atomic driver check failed\n", plane->base.id, plane->name);
			return ret;
		}
	}
	for_each_new_crtc_in_state(state, crtc, new_crtc_state, i) {
		const struct drm_crtc_helper_funcs *funcs = crtc->helper_private;
		if (!funcs || !funcs->atomic_check)
			continue;
		ret = funcs->atomic_check(crtc, state);
		if (ret) {
			drm_dbg_atomic(dev, "[CRTC:%d:%s] atomic driver check failed\n", crtc->base.id, crtc->name);
			return ret;
		}
	}
	return 0;
}

int drm_atomic_helper_check(struct drm_device *dev, struct drm_atomic_state *state)
{
	// Plane checks run only once routing and mode checks have passed.
	int ret = drm_atomic_helper_check_modeset(dev, state);
	if (ret)
		return ret;
	return drm_atomic_helper_check_planes(dev, state);
}

int drm_atomic_helper_check_plane_state(struct drm_plane_state *plane_state,
					const struct drm_crtc_state *crtc_state, int min_scale,
					int max_scale, bool can_position, bool can_update_disabled)
{
	struct drm_framebuffer *fb = plane_state->fb;
	struct drm_rect *src = &plane_state->src;
	struct drm_rect *dst = &plane_state->dst;
	struct drm_rect clip = {};
	int hscale, vscale;

	*src = {(int)plane_state->src_x, (int)plane_state->src_y,
		(int)(plane_state->src_x + plane_state->src_w), (int)(plane_state->src_y + plane_state->src_h)};
	*dst = {plane_state->crtc_x, plane_state->crtc_y, plane_state->crtc_x + (int)plane_state->crtc_w,
		plane_state->crtc_y + (int)plane_state->crtc_h};

	// src and dst are filled above even for a plane with no FB; src stays in 16.16 units and dst
	// in pixels.
	if (!fb) {
		plane_state->visible = false;
		return 0;
	}
	/* A CRTC is only missing while the plane is being disabled. */
	if (WARN_ON(!plane_state->crtc) || WARN_ON(!crtc_state) || WARN_ON(crtc_state->crtc != plane_state->crtc)) {
		plane_state->visible = false;
		return 0;
	}
	if (!crtc_state->enable && !can_update_disabled) {
		drm_dbg_kms(plane_state->plane->dev, "Cannot update plane of a disabled CRTC.\n");
		return -EINVAL;
	}
	// Either scale is negative when the src-to-dst ratio falls outside min_scale..max_scale.
	hscale = drm_rect_calc_hscale(src, dst, min_scale, max_scale);
	vscale = drm_rect_calc_vscale(src, dst, min_scale, max_scale);
	if (hscale < 0 || vscale < 0) {
		drm_dbg_kms(plane_state->plane->dev, "Invalid scaling of plane\n");
		return -ERANGE;
	}
	// For a disabled CRTC the clip stays empty, so the plane ends up invisible. For a 1920x1080
	// mode the clip is {0, 0, 1920, 1080}.
	if (crtc_state->enable)
		clip = {0, 0, crtc_state->mode.hdisplay, crtc_state->mode.vdisplay};
	plane_state->visible = drm_rect_clip_scaled(src, dst, &clip);
	if (!plane_state->visible)
		return 0;
	// A plane that cannot be positioned must, after clipping, cover exactly the whole CRTC.
	if (!can_position && !drm_rect_equals(dst, &clip)) {
		drm_dbg_kms(plane_state->plane->dev, "Plane must cover entire CRTC\n");
		return -EINVAL;
	}
	return 0;
}

int drm_atomic_helper_check_crtc_primary_plane(struct drm_crtc_state *crtc_state)
{
	struct drm_crtc *crtc = crtc_state->crtc;
	// Disabled CRTCs pass. Enabled ones need a primary plane whose bit is set in plane_mask.
	if (!crtc_state->enable)
		return 0;
	if (crtc->primary && (crtc_state->plane_mask & drm_plane_mask(crtc->primary)))
		return 0;
	drm_dbg_atomic(crtc->dev, "[CRTC:%d:%s] primary plane missing\n", crtc->base.id, crtc->name);
	return -EINVAL;
}
