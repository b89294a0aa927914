/*
 * Declares the base object, named by id, that CRTCs, planes, framebuffers and blobs embed, with
 * lookup by id and type and reference counting. Also declares properties and blobs of opaque data.
 */
#pragma once
#include <drm/drm_uapi.h>
#include <linux/types.h>

struct drm_device;
struct drm_file;

/* Anything user space names by id: CRTCs, planes, framebuffers, blobs ... */
struct drm_mode_object {
	u32 id;
	u32 type;
	void (*free_cb)(struct drm_mode_object *obj);
	int refcount;
};

struct drm_property {
	struct drm_mode_object base;
	u32 flags;
	char name[DRM_PROP_NAME_LEN];
	uint64_t min, max; /* ranges */
	struct drm_device *dev;
};

/* Opaque bytes with their own id, so a value too large for a 64-bit property value can be passed
   by id instead. */
struct drm_property_blob {
	struct drm_mode_object base;
	struct drm_device *dev;
	size_t length;
	void *data;
};

struct drm_mode_object *drm_mode_object_find(struct drm_device *dev, struct drm_file *file_priv,
					     uint32_t id, uint32_t type);
void drm_mode_object_get(struct drm_mode_object *obj);
void drm_mode_object_put(struct drm_mode_object *obj);

struct drm_property_blob *drm_property_create_blob(struct drm_device *dev, size_t length,
						   const void *data);
struct drm_property_blob *drm_property_lookup_blob(struct drm_device *dev, uint32_t id);
struct drm_property_blob *drm_property_blob_get(struct drm_property_blob *blob);
void drm_property_blob_put(struct drm_property_blob *blob);
bool drm_property_replace_blob(struct drm_property_blob **blob, struct drm_property_blob *new_blob);
