// The card's mode-setting objects: CRTCs, planes, encoders and the mode
// configuration that owns them.
#include <drm/drm_atomic.h>
#include <drm/drm_bridge.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_managed.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <linux/slab.h>

#include "drm_internal.h"

#include <algorithm>
#include <cstdarg>

using namespace vesk::drm;

namespace {

// Formats the caller's varargs when fmt is given; otherwise formats the fallback with n, e.g.
// "crtc-%d" with 2 gives "crtc-2". Returns null if allocation fails.
char *vname(const char *fmt, va_list ap, const char *fallback_fmt, unsigned n)
{
	if (fmt)
		return kvasprintf(GFP_KERNEL, fmt, ap);
	return kasprintf(GFP_KERNEL, fallback_fmt, n);
}

// Indexed by encoder_type when no name is given; drm_encoder_init uses "None" for types outside
// the table.
const char *const encoder_names[] = {"None", "DAC", "TMDS", "LVDS", "TV", "Virtual", "DSI", "DPMST", "DPI"};

void mode_config_cleanup_action(struct drm_device *dev, void *)
{
	drm_mode_config_cleanup(dev);
}

} // namespace

// The properties are created before the cleanup action is registered. create_standard_properties
// registers its own free action first, so LIFO release runs this cleanup before the properties are
// freed.
int drmm_mode_config_init(struct drm_device *dev)
{
	int ret = create_standard_properties(dev);
	if (ret)
		return ret;
	// If registration fails, the reset variant runs drm_mode_config_cleanup at once.
	return drmm_add_action_or_reset(dev, mode_config_cleanup_action, nullptr);
}

void drm_mode_config_reset(struct drm_device *dev)
{
	// Resets planes, then CRTCs, encoders and connectors. Every hook is optional; encoders may
	// also have no funcs table at all.
	DeviceState &st = state(dev);
	for (drm_plane *plane : st.planes)
		if (plane->funcs->reset)
			plane->funcs->reset(plane);
	for (drm_crtc *crtc : st.crtcs)
		if (crtc->funcs->reset)
			crtc->funcs->reset(crtc);
	for (drm_encoder *encoder : st.encoders)
		if (encoder->funcs && encoder->funcs->reset)
			encoder->funcs->reset(encoder);
	for (drm_connector *connector : st.connectors)
		if (connector->funcs->reset)
			connector->funcs->reset(connector);
}

void drm_mode_config_cleanup(struct drm_device *dev)
{
	DeviceState &st = state(dev);
	// Each loop walks a copy because destroy and the *_cleanup helpers std::erase the object from
	// the very list being walked. Order: encoders, connectors, planes, CRTCs.
	for (drm_encoder *encoder : std::vector<drm_encoder *>(st.encoders)) {
		if (encoder->funcs && encoder->funcs->destroy)
			encoder->funcs->destroy(encoder);
		else
			drm_encoder_cleanup(encoder);
	}
	for (drm_connector *connector : std::vector<drm_connector *>(st.connectors)) {
		if (connector->funcs->destroy)
			connector->funcs->destroy(connector);
		else
			drm_connector_cleanup(connector);
	}
	for (drm_plane *plane : std::vector<drm_plane *>(st.planes)) {
		if (plane->funcs->destroy)
			plane->funcs->destroy(plane);
		else
			drm_plane_cleanup(plane);
	}
	for (drm_crtc *crtc : std::vector<drm_crtc *>(st.crtcs)) {
		if (crtc->funcs->destroy)
			crtc->funcs->destroy(crtc);
		else
			drm_crtc_cleanup(crtc);
	}
	// commits holds one slot per CRTC and a slot stays null until filled. Each filled slot is put
	// once, then the list is emptied.
	for (drm_crtc_commit *c : st.commits)
		if (c)
			drm_crtc_commit_put(c);
	st.commits.clear();
}

int drm_crtc_init_with_planes(struct drm_device *dev, struct drm_crtc *crtc, struct drm_plane *primary,
			      struct drm_plane *cursor, const struct drm_crtc_funcs *funcs,
			      const char *name, ...)
{
	DeviceState &st = state(dev);
	// drm_crtc_mask is 1 << index, so at most 32 CRTCs fit in a u32 mask.
	if (st.crtcs.size() >= 32)
		return -EINVAL;
	crtc->dev = dev;
	crtc->funcs = funcs;
	crtc->index = (unsigned)st.crtcs.size();
	va_list ap;
	va_start(ap, name);
	// A failed name returns before the mode object is added, so there is nothing to undo.
	crtc->name = vname(name, ap, "crtc-%d", crtc->index);
	va_end(ap);
	if (!crtc->name)
		return -ENOMEM;
	mode_object_add(dev, &crtc->base, DRM_MODE_OBJECT_CRTC, nullptr);
	crtc->primary = primary;
	crtc->cursor = cursor;
	// A primary plane with no CRTC mask yet gets only this one; e.g. the CRTC at index 2 gives
	// 0x4.
	if (primary && !primary->possible_crtcs)
		primary->possible_crtcs = drm_crtc_mask(crtc);
	st.crtcs.push_back(crtc);
	// Keeps commits the same length as crtcs so slots line up by position.
	st.commits.push_back(nullptr);
	dev->mode_config.num_crtc = (int)st.crtcs.size();
	return 0;
}

void drm_crtc_cleanup(struct drm_crtc *crtc)
{
	struct drm_device *dev = crtc->dev;
	DeviceState &st = state(dev);
	if (crtc->state && crtc->funcs->atomic_destroy_state)
		crtc->funcs->atomic_destroy_state(crtc, crtc->state);
	crtc->state = nullptr;
	kfree(crtc->name);
	crtc->name = nullptr;
	mode_object_remove(dev, &crtc->base);
	// Removed by pointer; the remaining CRTCs keep their stored index.
	std::erase(st.crtcs, crtc);
}

struct drm_crtc *drm_crtc_from_index(struct drm_device *dev, int idx)
{
	DeviceState &st = state(dev);
	// Returns null for any idx outside the list, negatives included.
	return idx >= 0 && idx < (int)st.crtcs.size() ? st.crtcs[idx] : nullptr;
}

int drm_universal_plane_init(struct drm_device *dev, struct drm_plane *plane, uint32_t possible_crtcs,
			     const struct drm_plane_funcs *funcs, const uint32_t *formats,
			     unsigned int format_count, const uint64_t *format_modifiers,
			     enum drm_plane_type type, const char *name, ...)
{
	DeviceState &st = state(dev);
	if (st.planes.size() >= 32)
		return -EINVAL;
	plane->dev = dev;
	plane->funcs = funcs;
	plane->type = type;
	plane->possible_crtcs = possible_crtcs;
	plane->index = (unsigned)st.planes.size();
	// Copies at least one element, so a zero format_count still yields a non-null buffer and is
	// not reported as -ENOMEM.
	plane->format_types = (uint32_t *)kmemdup(formats, sizeof(uint32_t) * max(format_count, 1u), GFP_KERNEL);
	if (!plane->format_types)
		return -ENOMEM;
	plane->format_count = format_count;
	unsigned n = 0;
	// The modifier list ends at DRM_FORMAT_MOD_INVALID. A null list, or one that starts with the
	// terminator, leaves modifiers unset; {LINEAR, X, INVALID} gives n = 2.
	while (format_modifiers && format_modifiers[n] != DRM_FORMAT_MOD_INVALID)
		n++;
	if (n) {
		plane->modifiers = (uint64_t *)kmemdup(format_modifiers, sizeof(uint64_t) * n, GFP_KERNEL);
		if (!plane->modifiers)
			goto free_formats;
		plane->modifier_count = n;
	}
	va_list ap;
	va_start(ap, name);
	plane->name = vname(name, ap, "plane-%d", plane->index);
	va_end(ap);
	if (!plane->name)
		goto free_modifiers;
	mode_object_add(dev, &plane->base, DRM_MODE_OBJECT_PLANE, nullptr);
	st.planes.push_back(plane);
	dev->mode_config.num_total_plane = (int)st.planes.size();
	return 0;

// The labels fall through: a failed name frees modifiers then formats, while a failed modifier
// copy frees formats only. Both return -ENOMEM.
free_modifiers:
	kfree(plane->modifiers);
	plane->modifiers = nullptr;
	plane->modifier_count = 0;
free_formats:
	kfree(plane->format_types);
	plane->format_types = nullptr;
	plane->format_count = 0;
	return -ENOMEM;
}

void drm_plane_cleanup(struct drm_plane *plane)
{
	struct drm_device *dev = plane->dev;
	if (plane->state && plane->funcs->atomic_destroy_state)
		plane->funcs->atomic_destroy_state(plane, plane->state);
	plane->state = nullptr;
	kfree(plane->format_types);
	kfree(plane->modifiers);
	kfree(plane->name);
	plane->name = nullptr;
	mode_object_remove(dev, &plane->base);
	std::erase(state(dev).planes, plane);
}

// The format must be listed first. Then a driver hook, if present, decides for a real modifier.
// Without one, LINEAR and INVALID always pass, and other modifiers must appear in the copied list.
bool drm_plane_has_format(struct drm_plane *plane, u32 format, u64 modifier)
{
	bool found = false;
	for (unsigned i = 0; i < plane->format_count; i++)
		found |= plane->format_types[i] == format;
	if (!found)
		return false;
	if (plane->funcs->format_mod_supported && modifier != DRM_FORMAT_MOD_INVALID)
		return plane->funcs->format_mod_supported(plane, format, modifier);
	return modifier == DRM_FORMAT_MOD_LINEAR || modifier == DRM_FORMAT_MOD_INVALID ||
	       std::find(plane->modifiers, plane->modifiers + plane->modifier_count, modifier) !=
		       plane->modifiers + plane->modifier_count;
}

struct drm_plane *drm_plane_from_index(struct drm_device *dev, int idx)
{
	DeviceState &st = state(dev);
	return idx >= 0 && idx < (int)st.planes.size() ? st.planes[idx] : nullptr;
}

int drm_encoder_init(struct drm_device *dev, struct drm_encoder *encoder,
		     const struct drm_encoder_funcs *funcs, int encoder_type, const char *name, ...)
{
	DeviceState &st = state(dev);
	// The same 32-entry cap as CRTCs, since encoder masks are also u32 bit masks.
	if (st.encoders.size() >= 32)
		return -EINVAL;
	encoder->dev = dev;
	encoder->encoder_type = encoder_type;
	encoder->funcs = funcs;
	encoder->index = (unsigned)st.encoders.size();
	// Added before naming because the fallback name uses base.id; e.g. a TMDS encoder with id 7
	// becomes "TMDS-7". A failed name therefore has to remove the object again.
	mode_object_add(dev, &encoder->base, DRM_MODE_OBJECT_ENCODER, nullptr);
	va_list ap;
	va_start(ap, name);
	if (name) {
		encoder->name = kvasprintf(GFP_KERNEL, name, ap);
	} else {
		const char *tn = encoder_type >= 0 && encoder_type < (int)ARRAY_SIZE(encoder_names)
					 ? encoder_names[encoder_type] : "None";
		encoder->name = kasprintf(GFP_KERNEL, "%s-%d", tn, encoder->base.id);
	}
	va_end(ap);
	if (!encoder->name) {
		mode_object_remove(dev, &encoder->base);
		return -ENOMEM;
	}
	st.encoders.push_back(encoder);
	dev->mode_config.num_encoder = (int)st.encoders.size();
	return 0;
}

void drm_encoder_cleanup(struct drm_encoder *encoder)
{
	struct drm_device *dev = encoder->dev;
	/* Bridges are detached when their encoder goes. */
	struct drm_bridge *bridge = encoder->bridge_chain;
	// next is saved before the bridge's link is cleared. Each bridge is detached, unlinked from
	// the device and encoder, and its reference dropped.
	while (bridge) {
		struct drm_bridge *next = bridge->chain_next;
		if (bridge->funcs && bridge->funcs->detach)
			bridge->funcs->detach(bridge);
		bridge->dev = nullptr;
		bridge->encoder = nullptr;
		bridge->chain_next = nullptr;
		drm_bridge_put(bridge);
		bridge = next;
	}
	encoder->bridge_chain = nullptr;
	kfree(encoder->name);
	encoder->name = nullptr;
	mode_object_remove(dev, &encoder->base);
	std::erase(state(dev).encoders, encoder);
}
