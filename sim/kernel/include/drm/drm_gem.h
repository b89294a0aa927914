/*
 * Declares the GEM buffer object, its per-object hooks, and the calls that create, count, hand out
 * and map such objects. An object carries both a reference count and a handle count. Handles
 * belong to a file: they are made and deleted through the handle calls, and drm_gem_object_lookup
 * turns a handle back into the object. mmap goes through an offset that is stored on the object
 * and reported to user space by drm_gem_dumb_map_offset.
 */
#pragma once
#include <linux/types.h>

struct drm_device;
struct drm_file;
struct drm_gem_object;
struct drm_printer;
struct vm_area_struct;
struct file;
struct iosys_map;

/* vmap and vunmap pair up around a kernel mapping that is described by an iosys_map. */
struct drm_gem_object_funcs {
	void (*free)(struct drm_gem_object *obj);
	int (*open)(struct drm_gem_object *obj, struct drm_file *file);
	void (*close)(struct drm_gem_object *obj, struct drm_file *file);
	void (*print_info)(struct drm_printer *p, unsigned int indent, const struct drm_gem_object *obj);
	int (*vmap)(struct drm_gem_object *obj, struct iosys_map *map);
	void (*vunmap)(struct drm_gem_object *obj, struct iosys_map *map);
	int (*mmap)(struct drm_gem_object *obj, struct vm_area_struct *vma);
};

/* A buffer user space and the display share, named by handles per file. */
struct drm_gem_object {
	int refcount;
	unsigned handle_count;
	struct drm_device *dev;
	size_t size;
	int name;
	const struct drm_gem_object_funcs *funcs;
	uint64_t mmap_offset; /* the fake offset user space passes to mmap(); 0 until made */
};

int drm_gem_object_init(struct drm_device *dev, struct drm_gem_object *obj, size_t size);
void drm_gem_private_object_init(struct drm_device *dev, struct drm_gem_object *obj, size_t size);
void drm_gem_object_release(struct drm_gem_object *obj);
void drm_gem_object_get(struct drm_gem_object *obj);
void drm_gem_object_put(struct drm_gem_object *obj);
int drm_gem_handle_create(struct drm_file *file_priv, struct drm_gem_object *obj, u32 *handlep);
int drm_gem_handle_delete(struct drm_file *filp, u32 handle);
struct drm_gem_object *drm_gem_object_lookup(struct drm_file *filp, u32 handle);
int drm_gem_create_mmap_offset(struct drm_gem_object *obj);
void drm_gem_free_mmap_offset(struct drm_gem_object *obj);
/* Returns the stored field as it is, with no lookup and no locking. */
static inline u64 drm_vma_node_offset_addr(const struct drm_gem_object *obj) { return obj->mmap_offset; }
int drm_gem_dumb_map_offset(struct drm_file *file, struct drm_device *dev, u32 handle, u64 *offset);
int drm_gem_mmap(struct file *filp, struct vm_area_struct *vma);
