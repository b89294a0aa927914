// The atomic ioctl: object properties set into a new state, events for
// the CRTCs that asked for them, and a blocking or nonblocking commit.
#include <drm/drm_atomic.h>
#include <drm/drm_device.h>
#include <drm/drm_file.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "drm_internal.h"
#include "drm_ioctl_internal.h"
#include "drm_properties.h"

namespace vesk::drm {

// Lists the (property, value) pairs reported for a plane, CRTC or connector, read from the
// object's current state. The add lambda drops null property pointers, and it drops properties
// flagged DRM_MODE_PROP_ATOMIC unless the file has enabled atomic. Objects of any other type fall
// through the switch and give an empty list.
std::vector<std::pair<drm_property *, u64>> object_properties(drm_device *dev, drm_mode_object *obj,
							      drm_file *file_priv)
{
	drm_mode_config &m = dev->mode_config;
	bool atomic = file_priv && file_priv->atomic;
	std::vector<std::pair<drm_property *, u64>> out;
	auto add = [&](drm_property *p, u64 v) {
		if (p && (atomic || !(p->flags & DRM_MODE_PROP_ATOMIC)))
			out.emplace_back(p, v);
	};
	switch (obj->type) {
	case DRM_MODE_OBJECT_PLANE: {
		drm_plane *plane = obj_to_plane(obj);
		drm_plane_state *s = plane->state;
		add(m.plane_type_property, plane->type);
		// A plane with no current state reports only its type.
		if (!s)
			break;
		add(m.prop_fb_id, s->fb ? s->fb->base.id : 0);
		add(m.prop_crtc_id, s->crtc ? s->crtc->base.id : 0);
		// Casting through s64 sign-extends negative positions: crtc_x of -5 is reported as
		// 0xFFFFFFFFFFFFFFFB, and set_property's (int32_t) cast turns that back into -5.
		add(m.prop_crtc_x, (u64)(s64)s->crtc_x);
		add(m.prop_crtc_y, (u64)(s64)s->crtc_y);
		add(m.prop_crtc_w, s->crtc_w);
		add(m.prop_crtc_h, s->crtc_h);
		add(m.prop_src_x, s->src_x);
		add(m.prop_src_y, s->src_y);
		add(m.prop_src_w, s->src_w);
		add(m.prop_src_h, s->src_h);
		// Damage clips can be set but are reported here only as 0, with no blob id.
		if (plane->fb_damage_clips_enabled)
			add(m.prop_fb_damage_clips, 0);
		break;
	}
	case DRM_MODE_OBJECT_CRTC: {
		drm_crtc *crtc = obj_to_crtc(obj);
		add(m.prop_active, crtc->state ? crtc->state->active : 0);
		// MODE_ID reports the blob id of the current mode, or 0 when there is no state or no mode
		// blob.
		add(m.prop_mode_id, crtc->state && crtc->state->mode_blob ? crtc->state->mode_blob->base.id : 0);
		break;
	}
	case DRM_MODE_OBJECT_CONNECTOR: {
		drm_connector *connector = obj_to_connector(obj);
		add(m.dpms_property, (u64)connector->dpms);
		add(m.prop_crtc_id, connector->state && connector->state->crtc ? connector->state->crtc->base.id : 0);
		break;
	}
	}
	return out;
}

// The CRTC a CRTC_ID value names (0: none); -EACCES when it names no CRTC.
static int crtc_of_prop(drm_device *dev, drm_file *file_priv, u64 val, drm_crtc **crtc)
{
	*crtc = nullptr;
	// A value of 0 is not an error: it means no CRTC, so the caller detaches the plane or
	// connector.
	if (!val)
		return 0;
	drm_mode_object *o = drm_mode_object_find(dev, file_priv, (u32)val, DRM_MODE_OBJECT_CRTC);
	if (!o)
		return -EACCES;
	*crtc = obj_to_crtc(o);
	return 0;
}

// Applies one property value to obj inside state. It first pulls that object's new state into the
// atomic state, so later properties on the same object add to the same copy. It returns 0, the
// error from getting the state or from a lookup, or -EINVAL for a property this object type does
// not accept.
int set_property(drm_atomic_state *state, drm_file *file_priv, drm_mode_object *obj, drm_property *prop, u64 val)
{
	drm_device *dev = state->dev;
	drm_mode_config &m = dev->mode_config;
	switch (obj->type) {
	case DRM_MODE_OBJECT_PLANE: {
		drm_plane *plane = obj_to_plane(obj);
		drm_plane_state *s = drm_atomic_get_plane_state(state, plane);
		if (IS_ERR(s))
			return (int)PTR_ERR(s);
		if (prop == m.prop_fb_id) {
			drm_framebuffer *fb = nullptr;
			if (val) {
				// FB id 0 clears the plane's framebuffer; a nonzero id must name an existing
				// framebuffer.
				fb = drm_framebuffer_lookup(dev, file_priv, (u32)val);
				if (!fb)
					return -EINVAL;
			}
			drm_atomic_set_fb_for_plane(s, fb);
			// The reference taken by the lookup is released once the framebuffer has been handed
			// to the plane state.
			if (fb)
				drm_framebuffer_put(fb);
			return 0;
		}
		if (prop == m.prop_crtc_id) {
			drm_crtc *crtc = nullptr;
			if (int ret = crtc_of_prop(dev, file_priv, val, &crtc))
				return ret;
			return drm_atomic_set_crtc_for_plane(s, crtc);
		}
		// Positions are truncated to signed 32 bits and sizes to unsigned 32 bits. The damage-clip
		// property is accepted only on planes that enabled it; anything else ends in -EINVAL.
		if (prop == m.prop_crtc_x) s->crtc_x = (int32_t)val;
		else if (prop == m.prop_crtc_y) s->crtc_y = (int32_t)val;
		else if (prop == m.prop_crtc_w) s->crtc_w = (u32)val;
		else if (prop == m.prop_crtc_h) s->crtc_h = (u32)val;
		else if (prop == m.prop_src_x) s->src_x = (u32)val;
		else if (prop == m.prop_src_y) s->src_y = (u32)val;
		else if (prop == m.prop_src_w) s->src_w = (u32)val;
		else if (prop == m.prop_src_h) s->src_h = (u32)val;
		else if (prop == m.prop_fb_damage_clips && plane->fb_damage_clips_enabled) {
			drm_property_blob *blob = nullptr;
			if (val) {
				blob = drm_property_lookup_blob(dev, (u32)val);
				// The blob must hold a whole number of drm_mode_rect entries (16 bytes each), so a
				// 40-byte blob is rejected and a 32-byte blob holds two rectangles.
				if (!blob || blob->length % sizeof(struct drm_mode_rect)) {
					drm_property_blob_put(blob);
					return -EINVAL;
				}
			}
			// After the replace, the lookup's own reference is dropped.
			drm_property_replace_blob(&s->fb_damage_clips, blob);
			drm_property_blob_put(blob);
		} else {
			return -EINVAL;
		}
		return 0;
	}
	case DRM_MODE_OBJECT_CRTC: {
		drm_crtc *crtc = obj_to_crtc(obj);
		drm_crtc_state *s = drm_atomic_get_crtc_state(state, crtc);
		if (IS_ERR(s))
			return (int)PTR_ERR(s);
		if (prop == m.prop_active) {
			// Any nonzero value counts as active.
			s->active = val != 0;
			return 0;
		}
		if (prop == m.prop_mode_id) {
			// MODE_ID 0 clears the mode; a nonzero id must name an existing blob.
			drm_property_blob *blob = val ? drm_property_lookup_blob(dev, (u32)val) : nullptr;
			if (val && !blob)
				return -EINVAL;
			int ret = drm_atomic_set_mode_prop_for_crtc(s, blob);
			drm_property_blob_put(blob);
			return ret;
		}
		return -EINVAL;
	}
	case DRM_MODE_OBJECT_CONNECTOR: {
		drm_connector *connector = obj_to_connector(obj);
		drm_connector_state *s = drm_atomic_get_connector_state(state, connector);
		if (IS_ERR(s))
			return (int)PTR_ERR(s);
		if (prop == m.prop_crtc_id) {
			drm_crtc *crtc = nullptr;
			if (int ret = crtc_of_prop(dev, file_priv, val, &crtc))
				return ret;
			return drm_atomic_set_crtc_for_connector(s, crtc);
		}
		return -EINVAL;
	}
	}
	return -EINVAL;
}

// Handles the atomic ioctl. It reads count_objs object ids, each with a property count, and takes
// entries from the flat props and values arrays in order. Object i's properties therefore start at
// the sum of the earlier objects' counts. All properties go into one atomic state, which is then
// checked only, committed nonblocking, or committed blocking.
int mode_atomic(drm_device *dev, void *data, drm_file *file_priv)
{
	auto *arg = (struct drm_mode_atomic *)data;
	u32 __user *objs_ptr = (u32 __user *)(uintptr_t)arg->objs_ptr;
	u32 __user *count_props_ptr = (u32 __user *)(uintptr_t)arg->count_props_ptr;
	u32 __user *props_ptr = (u32 __user *)(uintptr_t)arg->props_ptr;
	u64 __user *prop_values_ptr = (u64 __user *)(uintptr_t)arg->prop_values_ptr;
	// These are running indexes into the user arrays; copied_props keeps counting across objects
	// instead of restarting for each one.
	unsigned copied_objs = 0, copied_props = 0;
	int ret = 0;

	if (!file_priv->atomic)
		return -EINVAL;
	if (arg->flags & ~DRM_MODE_ATOMIC_FLAGS)
		return -EINVAL;
	if (arg->reserved)
		return -EINVAL;
	// Async flips are refused. A test-only request cannot ask for completion events, because
	// nothing will flip.
	if (arg->flags & DRM_MODE_PAGE_FLIP_ASYNC)
		return -EINVAL;
	if ((arg->flags & DRM_MODE_ATOMIC_TEST_ONLY) && (arg->flags & DRM_MODE_PAGE_FLIP_EVENT))
		return -EINVAL;

	drm_atomic_state *state = drm_atomic_state_alloc(dev);
	if (!state)
		return -ENOMEM;
	state->allow_modeset = !!(arg->flags & DRM_MODE_ATOMIC_ALLOW_MODESET);

	for (unsigned i = 0; i < arg->count_objs; i++) {
		u32 obj_id, count_props;
		// Example: objects [A, B] with counts [2, 1] apply property entries 0 and 1 to A and entry
		// 2 to B.
		if (copy_from_user(&obj_id, objs_ptr + copied_objs, sizeof(obj_id)) ||
		    copy_from_user(&count_props, count_props_ptr + copied_objs, sizeof(count_props))) {
			ret = -EFAULT;
			goto out;
		}
		drm_mode_object *obj = drm_mode_object_find(dev, file_priv, obj_id, DRM_MODE_OBJECT_ANY);
		// Framebuffers and blobs have ids but no settable properties here, so they are rejected in
		// the same way as unknown ids.
		if (!obj || obj->type == DRM_MODE_OBJECT_FB || obj->type == DRM_MODE_OBJECT_BLOB) {
			drm_mode_object_put(obj);
			ret = -ENOENT;
			goto out;
		}
		for (unsigned j = 0; j < count_props; j++) {
			u32 prop_id;
			u64 prop_value;
			if (copy_from_user(&prop_id, props_ptr + copied_props, sizeof(prop_id)) ||
			    copy_from_user(&prop_value, prop_values_ptr + copied_props, sizeof(prop_value))) {
				ret = -EFAULT;
				goto out;
			}
			drm_mode_object *po = drm_mode_object_find(dev, file_priv, prop_id, DRM_MODE_OBJECT_PROPERTY);
			if (!po) {
				ret = -ENOENT;
				goto out;
			}
			// container_of recovers the drm_property from the mode object embedded in it.
			ret = set_property(state, file_priv, obj, container_of(po, struct drm_property, base), prop_value);
			// The first failure stops the loop. The whole state is released at out, so no part of
			// the update is applied.
			if (ret)
				goto out;
			copied_props++;
		}
		copied_objs++;
	}

	// One event is made for each CRTC in the new state, meaning each CRTC that some property
	// pulled in.
	if (arg->flags & DRM_MODE_PAGE_FLIP_EVENT) {
		drm_crtc *crtc;
		drm_crtc_state *crtc_state;
		int i;
		for_each_new_crtc_in_state(state, crtc, crtc_state, i) {
			auto *e = (struct drm_pending_vblank_event *)kzalloc(sizeof(struct drm_pending_vblank_event), GFP_KERNEL);
			if (!e) {
				ret = -ENOMEM;
				goto out;
			}
			e->event.base.type = DRM_EVENT_FLIP_COMPLETE;
			// The event length covers only the vblank payload.
			e->event.base.length = sizeof(e->event.vbl);
			e->event.vbl.user_data = arg->user_data;
			e->event.vbl.crtc_id = crtc->base.id;
			crtc_state->event = e;
			// The event is reserved against the file before the commit. If reservation fails, the
			// event never reached the file, so it is freed directly.
			ret = drm_event_reserve_init(dev, file_priv, &e->base, &e->event.base);
			if (ret) {
				kfree(e);
				crtc_state->event = nullptr;
				goto out;
			}
		}
	}

	// TEST_ONLY takes precedence over NONBLOCK.
	if (arg->flags & DRM_MODE_ATOMIC_TEST_ONLY)
		ret = drm_atomic_check_only(state);
	else if (arg->flags & DRM_MODE_ATOMIC_NONBLOCK)
		ret = drm_atomic_nonblocking_commit(state);
	else
		ret = drm_atomic_commit(state);

out:
	// On any error, each event that was reserved is cancelled. Checking file_priv skips an event
	// that was never reserved.
	if (ret) {
		/* Events of a refused update are never sent. */
		drm_crtc *crtc;
		drm_crtc_state *crtc_state;
		int i;
		for_each_new_crtc_in_state(state, crtc, crtc_state, i) {
			if (crtc_state->event && crtc_state->event->base.file_priv) {
				drm_event_cancel_free(dev, &crtc_state->event->base);
				crtc_state->event = nullptr;
			}
		}
	}
	// The reference from drm_atomic_state_alloc is dropped on every path, success included.
	drm_atomic_state_put(state);
	return ret;
}

} // namespace vesk::drm
