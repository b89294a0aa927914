// Mode-setting queries (resources, CRTCs, encoders, connectors, planes,
// properties) and the legacy page flip.
#include <drm/drm_atomic.h>
#include <drm/drm_crtc.h>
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

#include <vector>

namespace vesk::drm {

namespace {

// Two-pass protocol: data is copied only when the caller's count covers every item and there is at
// least one item, and the real count is always written back. With count 0 and 3 items nothing is
// copied and count becomes 3, so the client allocates and calls again; with count 5 it copies 3
// and count becomes 3. A failed copy returns -EFAULT with count unchanged.
template <typename T> int put_array(u64 uptr, u32 *count, const std::vector<T> &items)
{
	if (*count >= items.size() && !items.empty() &&
	    copy_to_user((void __user *)(uintptr_t)uptr, items.data(), items.size() * sizeof(T)))
		return -EFAULT;
	*count = (u32)items.size();
	return 0;
}

} // namespace

int mode_getresources(drm_device *dev, void *data, drm_file *file_priv)
{
	auto *r = (struct drm_mode_card_res *)data;
	DeviceState &st = state(dev);
	std::vector<u32> fbs, crtcs, encoders, connectors;
	// Only framebuffers owned by the calling file are listed.
	for (drm_framebuffer *fb : fstate(file_priv).fbs)
		fbs.push_back(fb->base.id);
	for (drm_crtc *c : st.crtcs)
		crtcs.push_back(c->base.id);
	for (drm_encoder *e : st.encoders)
		encoders.push_back(e->base.id);
	for (drm_connector *c : st.connectors)
		connectors.push_back(c->base.id);
	r->min_width = dev->mode_config.min_width;
	r->min_height = dev->mode_config.min_height;
	r->max_width = dev->mode_config.max_width;
	r->max_height = dev->mode_config.max_height;
	// The first failing array stops the rest, whose counts stay as the caller sent them.
	int ret = put_array(r->fb_id_ptr, &r->count_fbs, fbs);
	if (!ret)
		ret = put_array(r->crtc_id_ptr, &r->count_crtcs, crtcs);
	if (!ret)
		ret = put_array(r->encoder_id_ptr, &r->count_encoders, encoders);
	if (!ret)
		ret = put_array(r->connector_id_ptr, &r->count_connectors, connectors);
	return ret;
}

int mode_getcrtc(drm_device *dev, void *data, drm_file *)
{
	auto *r = (struct drm_mode_crtc *)data;
	// CRTC objects are added without free_cb, so the lookup takes no reference and none is put.
	drm_mode_object *obj = drm_mode_object_find(dev, nullptr, r->crtc_id, DRM_MODE_OBJECT_CRTC);
	if (!obj)
		return -ENOENT;
	drm_crtc *crtc = obj_to_crtc(obj);
	r->gamma_size = 0;
	drm_plane *plane = crtc->primary;
	r->fb_id = plane && plane->state && plane->state->fb ? plane->state->fb->base.id : 0;
	// Source coordinates are 16.16 fixed point, so >> 16 gives whole pixels; e.g. 0x00640000 gives
	// 100.
	r->x = plane && plane->state ? plane->state->src_x >> 16 : 0;
	r->y = plane && plane->state ? plane->state->src_y >> 16 : 0;
	// A disabled CRTC, or one with no state, reports a zeroed mode with mode_valid 0.
	if (crtc->state && crtc->state->enable) {
		drm_mode_convert_to_umode(&r->mode, &crtc->state->mode);
		r->mode_valid = 1;
	} else {
		r->mode_valid = 0;
		memset(&r->mode, 0, sizeof(r->mode));
	}
	return 0;
}

int mode_getencoder(drm_device *dev, void *data, drm_file *)
{
	auto *r = (struct drm_mode_get_encoder *)data;
	drm_mode_object *obj = drm_mode_object_find(dev, nullptr, r->encoder_id, DRM_MODE_OBJECT_ENCODER);
	if (!obj)
		return -ENOENT;
	drm_encoder *encoder = container_of(obj, struct drm_encoder, base);
	r->crtc_id = encoder->crtc ? encoder->crtc->base.id : 0;
	r->encoder_type = encoder->encoder_type;
	r->possible_crtcs = encoder->possible_crtcs;
	r->possible_clones = encoder->possible_clones;
	return 0;
}

int mode_getconnector(drm_device *dev, void *data, drm_file *file_priv)
{
	auto *r = (struct drm_mode_get_connector *)data;
	drm_mode_object *obj = drm_mode_object_find(dev, nullptr, r->connector_id, DRM_MODE_OBJECT_CONNECTOR);
	if (!obj)
		return -ENOENT;
	drm_connector *connector = obj_to_connector(obj);

	std::vector<u32> encoders;
	// Lists each encoder whose drm_encoder_mask bit is set in possible_encoders.
	for (drm_encoder *e : state(dev).encoders)
		if (connector->possible_encoders & drm_encoder_mask(e))
			encoders.push_back(e->base.id);
	int ret = put_array(r->encoders_ptr, &r->count_encoders, encoders);
	if (ret)
		return ret;

	r->connector_type = connector->connector_type;
	r->connector_type_id = connector->connector_type_id;
	/* Asking for the mode count probes the connector again. */
	if (r->count_modes == 0 && connector->funcs->fill_modes)
		connector->funcs->fill_modes(connector, dev->mode_config.max_width, dev->mode_config.max_height);
	r->mm_width = connector->display_info.width_mm;
	r->mm_height = connector->display_info.height_mm;
	r->subpixel = 0;
	r->connection = connector->status;

	std::vector<struct drm_mode_modeinfo> modes;
	for (drm_display_mode *m : connector_modes(connector)) {
		struct drm_mode_modeinfo u;
		drm_mode_convert_to_umode(&u, m);
		modes.push_back(u);
	}
	ret = put_array(r->modes_ptr, &r->count_modes, modes);
	if (ret)
		return ret;
	// Reports the encoder chosen in the connector's current atomic state, or 0 without one.
	r->encoder_id = connector->state && connector->state->best_encoder ? connector->state->best_encoder->base.id : 0;

	std::vector<u32> props;
	std::vector<u64> values;
	for (auto &[p, v] : object_properties(dev, &connector->base, file_priv)) {
		props.push_back(p->base.id);
		values.push_back(v);
	}
	// props and values share count_props. The first copy uses a local count so the second still
	// checks the caller's original count; only the second writes the count back.
	u32 count = r->count_props;
	ret = put_array(r->props_ptr, &count, props);
	if (!ret)
		ret = put_array(r->prop_values_ptr, &r->count_props, values);
	return ret;
}

int mode_getplane_res(drm_device *dev, void *data, drm_file *file_priv)
{
	auto *r = (struct drm_mode_get_plane_res *)data;
	std::vector<u32> ids;
	for (drm_plane *p : state(dev).planes) {
		/* Primary and cursor planes only for clients that know of them. */
		if (p->type != DRM_PLANE_TYPE_OVERLAY && !file_priv->universal_planes)
			continue;
		ids.push_back(p->base.id);
	}
	return put_array(r->plane_id_ptr, &r->count_planes, ids);
}

int mode_getplane(drm_device *dev, void *data, drm_file *)
{
	auto *r = (struct drm_mode_get_plane *)data;
	drm_mode_object *obj = drm_mode_object_find(dev, nullptr, r->plane_id, DRM_MODE_OBJECT_PLANE);
	if (!obj)
		return -ENOENT;
	drm_plane *plane = obj_to_plane(obj);
	r->crtc_id = plane->state && plane->state->crtc ? plane->state->crtc->base.id : 0;
	r->fb_id = plane->state && plane->state->fb ? plane->state->fb->base.id : 0;
	r->possible_crtcs = plane->possible_crtcs;
	r->gamma_size = 0;
	// The format list is copied into a vector so put_array can handle it the same way as the other
	// arrays.
	std::vector<u32> formats(plane->format_types, plane->format_types + plane->format_count);
	return put_array(r->format_type_ptr, &r->count_format_types, formats);
}

int mode_getproperty(drm_device *dev, void *data, drm_file *)
{
	auto *r = (struct drm_mode_get_property *)data;
	drm_mode_object *obj = drm_mode_object_find(dev, nullptr, r->prop_id, DRM_MODE_OBJECT_PROPERTY);
	if (!obj)
		return -ENOENT;
	auto *p = container_of(obj, struct drm_property, base);
	// Copies the whole fixed-size name; create_property zeroed the struct and wrote it with
	// snprintf, so it is terminated within the buffer.
	memcpy(r->name, p->name, DRM_PROP_NAME_LEN);
	r->flags = p->flags;
	std::vector<u64> values;
	// Range properties report {min, max}; every other kind reports no values, and count_enum_blobs
	// is always 0.
	if (p->flags & (DRM_MODE_PROP_RANGE | DRM_MODE_PROP_SIGNED_RANGE)) {
		values = {p->min, p->max};
	}
	int ret = put_array(r->values_ptr, &r->count_values, values);
	r->count_enum_blobs = 0;
	return ret;
}

int mode_obj_getproperties(drm_device *dev, void *data, drm_file *file_priv)
{
	auto *r = (struct drm_mode_obj_get_properties *)data;
	// obj_type comes from the caller; DRM_MODE_OBJECT_ANY matches any type.
	drm_mode_object *obj = drm_mode_object_find(dev, nullptr, r->obj_id, r->obj_type);
	if (!obj)
		return -ENOENT;
	std::vector<u32> props;
	std::vector<u64> values;
	for (auto &[p, v] : object_properties(dev, obj, file_priv)) {
		props.push_back(p->base.id);
		values.push_back(v);
	}
	// Drops the lookup reference; it only counts for objects created with free_cb.
	drm_mode_object_put(obj);
	u32 count = r->count_props;
	int ret = put_array(r->props_ptr, &count, props);
	if (!ret)
		ret = put_array(r->prop_values_ptr, &r->count_props, values);
	return ret;
}

int mode_page_flip(drm_device *dev, void *data, drm_file *file_priv)
{
	auto *page_flip = (struct drm_mode_crtc_page_flip_target *)data;
	// Rejects unknown flags, and then target and async flips, before any lookup.
	if (page_flip->flags & ~DRM_MODE_PAGE_FLIP_FLAGS)
		return -EINVAL;
	if ((page_flip->flags & DRM_MODE_PAGE_FLIP_TARGET) || (page_flip->flags & DRM_MODE_PAGE_FLIP_ASYNC))
		return -EINVAL;
	drm_mode_object *obj = drm_mode_object_find(dev, file_priv, page_flip->crtc_id, DRM_MODE_OBJECT_CRTC);
	if (!obj)
		return -ENOENT;
	drm_crtc *crtc = obj_to_crtc(obj);
	drm_plane *plane = crtc->primary;
	// A flip needs a primary plane that is already showing a framebuffer.
	if (!plane || !plane->state || !plane->state->fb)
		return -EBUSY;
	if (!crtc->funcs->page_flip)
		return -EINVAL;

	// The lookup reference is dropped at out on every path after this point.
	drm_framebuffer *fb = drm_framebuffer_lookup(dev, file_priv, page_flip->fb_id);
	if (!fb)
		return -ENOENT;
	int ret = 0;
	struct drm_pending_vblank_event *e = nullptr;
	/* The new buffer must still cover the mode from the current origin. */
	{
		const struct drm_display_mode &mode = crtc->state->mode;
		u32 x = plane->state->src_x >> 16, y = plane->state->src_y >> 16;
		// Width and height are checked before the subtractions so they cannot wrap. With a
		// 1920x1080 buffer and a 1920x1080 mode, x = 0 passes, but x = 1 gives 1 > 0 and -ENOSPC.
		if (mode.hdisplay > fb->width || mode.vdisplay > fb->height || x > fb->width - mode.hdisplay ||
		    y > fb->height - mode.vdisplay) {
			ret = -ENOSPC;
			goto out;
		}
		// The new buffer must have the same format as the one now shown.
		if (fb->format != plane->state->fb->format) {
			ret = -EINVAL;
			goto out;
		}
	}
	if (page_flip->flags & DRM_MODE_PAGE_FLIP_EVENT) {
		e = (struct drm_pending_vblank_event *)kzalloc(sizeof(*e), GFP_KERNEL);
		if (!e) {
			ret = -ENOMEM;
			goto out;
		}
		e->event.base.type = DRM_EVENT_FLIP_COMPLETE;
		e->event.base.length = sizeof(e->event.vbl);
		e->event.vbl.user_data = page_flip->user_data;
		e->event.vbl.crtc_id = crtc->base.id;
		// If reservation fails, the event was never queued, so plain kfree is enough.
		ret = drm_event_reserve_init(dev, file_priv, &e->base, &e->event.base);
		if (ret) {
			kfree(e);
			e = nullptr;
			goto out;
		}
	}
	ret = crtc->funcs->page_flip(crtc, fb, e, page_flip->flags, nullptr);
	// After a successful reservation, a failed flip must go through drm_event_cancel_free instead.
	if (ret && e)
		drm_event_cancel_free(dev, &e->base);
out:
	drm_framebuffer_put(fb);
	return ret;
}

} // namespace vesk::drm
