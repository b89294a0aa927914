// Mode objects by id, properties and property blobs.
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_print.h>
#include <linux/slab.h>

#include "drm_internal.h"

#include <array>

namespace vesk::drm {

// Ids come from a per-device counter that only grows. refcount starts at 1, and free_cb decides
// whether get and put count at all. Always returns 0.
int mode_object_add(drm_device *dev, drm_mode_object *obj, u32 type, void (*free_cb)(drm_mode_object *))
{
	DeviceState &st = state(dev);
	obj->id = st.next_id++;
	obj->type = type;
	obj->free_cb = free_cb;
	obj->refcount = 1;
	st.objects[obj->id] = obj;
	return 0;
}

void mode_object_remove(drm_device *dev, drm_mode_object *obj)
{
	// Id 0 marks an object that is not registered, so removing it twice changes nothing.
	if (obj->id)
		state(dev).objects.erase(obj->id);
	obj->id = 0;
}

namespace {

drm_property *create_property(drm_device *dev, u32 flags, const char *name, u64 min, u64 max)
{
	// kzalloc zeroes the struct; the name is truncated to its buffer. No free_cb is set, so
	// properties are not refcounted. Returns null on allocation failure.
	auto *p = (drm_property *)kzalloc(sizeof(drm_property), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->flags = flags;
	p->dev = dev;
	p->min = min;
	p->max = max;
	snprintf(p->name, sizeof(p->name), "%s", name);
	mode_object_add(dev, &p->base, DRM_MODE_OBJECT_PROPERTY, nullptr);
	return p;
}

// The 15 property slots in a fixed order, given as pointers so loops can both test and clear them.
std::array<drm_property **, 15> standard_properties(drm_mode_config &m)
{
	return {&m.dpms_property, &m.plane_type_property, &m.prop_src_x, &m.prop_src_y, &m.prop_src_w,
		&m.prop_src_h, &m.prop_crtc_x, &m.prop_crtc_y, &m.prop_crtc_w, &m.prop_crtc_h,
		&m.prop_fb_id, &m.prop_crtc_id, &m.prop_fb_damage_clips, &m.prop_active, &m.prop_mode_id};
}

void free_properties(drm_device *dev, void *)
{
	// Skips null slots, so it also undoes a partial creation, and clears every slot it frees.
	for (drm_property **p : standard_properties(dev->mode_config)) {
		if (!*p)
			continue;
		mode_object_remove(dev, &(*p)->base);
		kfree(*p);
		*p = nullptr;
	}
}

} // namespace

int create_standard_properties(drm_device *dev)
{
	auto &m = dev->mode_config;
	const u32 atomic = DRM_MODE_PROP_ATOMIC;
	// All 15 are attempted without stopping early; the loop below catches any failure.
	m.dpms_property = create_property(dev, DRM_MODE_PROP_ENUM, "DPMS", 0, 3);
	m.plane_type_property = create_property(dev, DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE, "type", 0, 2);
	m.prop_src_x = create_property(dev, atomic | DRM_MODE_PROP_RANGE, "SRC_X", 0, UINT32_MAX);
	m.prop_src_y = create_property(dev, atomic | DRM_MODE_PROP_RANGE, "SRC_Y", 0, UINT32_MAX);
	m.prop_src_w = create_property(dev, atomic | DRM_MODE_PROP_RANGE, "SRC_W", 0, UINT32_MAX);
	m.prop_src_h = create_property(dev, atomic | DRM_MODE_PROP_RANGE, "SRC_H", 0, UINT32_MAX);
	// The signed minimum is stored as the u64 bit pattern of INT32_MIN.
	m.prop_crtc_x = create_property(dev, atomic | DRM_MODE_PROP_SIGNED_RANGE, "CRTC_X", (u64)INT32_MIN, INT32_MAX);
	m.prop_crtc_y = create_property(dev, atomic | DRM_MODE_PROP_SIGNED_RANGE, "CRTC_Y", (u64)INT32_MIN, INT32_MAX);
	m.prop_crtc_w = create_property(dev, atomic | DRM_MODE_PROP_RANGE, "CRTC_W", 0, INT32_MAX);
	m.prop_crtc_h = create_property(dev, atomic | DRM_MODE_PROP_RANGE, "CRTC_H", 0, INT32_MAX);
	m.prop_fb_id = create_property(dev, atomic | DRM_MODE_PROP_OBJECT, "FB_ID", 0, 0);
	m.prop_crtc_id = create_property(dev, atomic | DRM_MODE_PROP_OBJECT, "CRTC_ID", 0, 0);
	m.prop_fb_damage_clips = create_property(dev, atomic | DRM_MODE_PROP_BLOB, "FB_DAMAGE_CLIPS", 0, 0);
	m.prop_active = create_property(dev, atomic | DRM_MODE_PROP_RANGE, "ACTIVE", 0, 1);
	m.prop_mode_id = create_property(dev, atomic | DRM_MODE_PROP_BLOB, "MODE_ID", 0, 0);
	for (drm_property **p : standard_properties(m)) {
		// Any missing property frees all the ones that were created and returns -ENOMEM.
		if (!*p) {
			free_properties(dev, nullptr);
			return -ENOMEM;
		}
	}
	return drmm_add_action_or_reset(dev, free_properties, nullptr);
}

} // namespace vesk::drm

using namespace vesk::drm;

struct drm_mode_object *drm_mode_object_find(struct drm_device *dev, struct drm_file *,
					     uint32_t id, uint32_t type)
{
	auto &objs = state(dev).objects;
	auto it = objs.find(id);
	if (it == objs.end())
		return nullptr;
	// DRM_MODE_OBJECT_ANY skips the type check; a type mismatch returns null, as an unknown id
	// does.
	if (type != DRM_MODE_OBJECT_ANY && it->second->type != type)
		return nullptr;
	// Only refcounted objects, those with free_cb (blobs here), get a reference, which the caller
	// must put.
	if (it->second->free_cb)
		drm_mode_object_get(it->second);
	return it->second;
}

void drm_mode_object_get(struct drm_mode_object *obj)
{
	if (obj->free_cb)
		obj->refcount++;
}

void drm_mode_object_put(struct drm_mode_object *obj)
{
	// Null and non-refcounted objects are ignored; the put that reaches 0 calls free_cb.
	if (obj && obj->free_cb && --obj->refcount == 0)
		obj->free_cb(obj);
}

namespace {

void blob_free(drm_mode_object *obj)
{
	auto *blob = container_of(obj, struct drm_property_blob, base);
	// Removed from the id map before the free so a later lookup cannot return freed memory.
	mode_object_remove(blob->dev, &blob->base);
	kfree(blob);
}

} // namespace

struct drm_property_blob *drm_property_create_blob(struct drm_device *dev, size_t length,
						   const void *data)
{
	// Zero length is rejected, and the bound keeps header plus data within INT_MAX.
	if (!length || length > INT_MAX - sizeof(struct drm_property_blob))
		return (struct drm_property_blob *)ERR_PTR(-EINVAL);
	auto *blob = (struct drm_property_blob *)kzalloc(sizeof(struct drm_property_blob) + length, GFP_KERNEL);
	if (!blob)
		return (struct drm_property_blob *)ERR_PTR(-ENOMEM);
	blob->dev = dev;
	blob->length = length;
	// The payload sits right after the header in the same allocation; null data leaves it zeroed
	// by kzalloc.
	blob->data = blob + 1;
	if (data)
		memcpy(blob->data, data, length);
	// Starts with refcount 1, owned by the caller.
	mode_object_add(dev, &blob->base, DRM_MODE_OBJECT_BLOB, blob_free);
	return blob;
}

struct drm_property_blob *drm_property_lookup_blob(struct drm_device *dev, uint32_t id)
{
	struct drm_mode_object *obj = drm_mode_object_find(dev, nullptr, id, DRM_MODE_OBJECT_BLOB);
	return obj ? container_of(obj, struct drm_property_blob, base) : nullptr;
}

struct drm_property_blob *drm_property_blob_get(struct drm_property_blob *blob)
{
	if (blob)
		drm_mode_object_get(&blob->base);
	return blob;
}

void drm_property_blob_put(struct drm_property_blob *blob)
{
	if (blob)
		drm_mode_object_put(&blob->base);
}

bool drm_property_replace_blob(struct drm_property_blob **blob, struct drm_property_blob *new_blob)
{
	struct drm_property_blob *old = *blob;
	// Same pointer: no refcount change and false. Otherwise the old blob is put and the new one
	// gotten (null allowed on either side), and the call returns true.
	if (old == new_blob)
		return false;
	drm_property_blob_put(old);
	*blob = drm_property_blob_get(new_blob);
	return true;
}
