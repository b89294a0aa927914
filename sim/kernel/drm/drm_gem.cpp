// GEM objects: reference counts, per-file handles and the fake offsets
// user space maps them by.
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_print.h>
#include <linux/mm.h>
#include <linux/slab.h>

#include "drm_internal.h"

using namespace vesk::drm;

// Starts with one reference, the creator's, and no handles.
void drm_gem_private_object_init(struct drm_device *dev, struct drm_gem_object *obj, size_t size)
{
	obj->dev = dev;
	obj->size = size;
	obj->refcount = 1;
	obj->handle_count = 0;
}

// Never fails, since nothing beyond the private init is set up.
int drm_gem_object_init(struct drm_device *dev, struct drm_gem_object *obj, size_t size)
{
	drm_gem_private_object_init(dev, obj, size);
	return 0;
}

// Drops the fake mmap offset so mmap can no longer find the object; freeing its memory is left to
// the caller.
void drm_gem_object_release(struct drm_gem_object *obj)
{
	drm_gem_free_mmap_offset(obj);
}

void drm_gem_object_get(struct drm_gem_object *obj)
{
	if (obj)
		obj->refcount++;
}

void drm_gem_object_put(struct drm_gem_object *obj)
{
	// Null is ignored, and a put on a count already at zero only warns.
	if (!obj || WARN_ON(obj->refcount <= 0))
		return;
	// An object without a free callback is left in place when its count reaches zero.
	if (--obj->refcount == 0 && obj->funcs && obj->funcs->free)
		obj->funcs->free(obj);
}

// Handles count up from 1 per file and are not reused, even when open fails. Each handle holds one
// reference and one handle_count, both undone if the open callback fails.
int drm_gem_handle_create(struct drm_file *file_priv, struct drm_gem_object *obj, u32 *handlep)
{
	FileState &fs = fstate(file_priv);
	u32 handle = fs.next_handle++;
	drm_gem_object_get(obj);
	obj->handle_count++;
	fs.handles[handle] = obj;
	if (obj->funcs && obj->funcs->open) {
		int ret = obj->funcs->open(obj, file_priv);
		if (ret) {
			fs.handles.erase(handle);
			obj->handle_count--;
			drm_gem_object_put(obj);
			return ret;
		}
	}
	*handlep = handle;
	return 0;
}

int drm_gem_handle_delete(struct drm_file *filp, u32 handle)
{
	FileState &fs = fstate(filp);
	auto it = fs.handles.find(handle);
	if (it == fs.handles.end())
		return -EINVAL;
	struct drm_gem_object *obj = it->second;
	fs.handles.erase(it);
	// close runs while the handle's reference still keeps obj alive.
	if (obj->funcs && obj->funcs->close)
		obj->funcs->close(obj, filp);
	obj->handle_count--;
	drm_gem_object_put(obj);
	return 0;
}

// Returns with a new reference that the caller must put.
struct drm_gem_object *drm_gem_object_lookup(struct drm_file *filp, u32 handle)
{
	FileState &fs = fstate(filp);
	auto it = fs.handles.find(handle);
	if (it == fs.handles.end())
		return nullptr;
	drm_gem_object_get(it->second);
	return it->second;
}

// Returns at once if the object already has an offset. Offsets are spaced by the page-aligned size
// plus one spare page, so a 5000-byte object with 4 KiB pages advances the next offset by 8192 +
// 4096 = 12288.
int drm_gem_create_mmap_offset(struct drm_gem_object *obj)
{
	if (obj->mmap_offset)
		return 0;
	DeviceState &st = state(obj->dev);
	obj->mmap_offset = st.next_mmap_offset;
	st.next_mmap_offset += PAGE_ALIGN(obj->size) + PAGE_SIZE;
	st.mmap_offsets[obj->mmap_offset] = obj;
	return 0;
}

void drm_gem_free_mmap_offset(struct drm_gem_object *obj)
{
	if (!obj->mmap_offset)
		return;
	state(obj->dev).mmap_offsets.erase(obj->mmap_offset);
	obj->mmap_offset = 0;
}

int drm_gem_dumb_map_offset(struct drm_file *file, struct drm_device *, u32 handle, u64 *offset)
{
	struct drm_gem_object *obj = drm_gem_object_lookup(file, handle);
	if (!obj)
		return -ENOENT;
	int ret = drm_gem_create_mmap_offset(obj);
	if (!ret)
		*offset = obj->mmap_offset;
	// The lookup's reference goes; the handle keeps the object alive.
	drm_gem_object_put(obj);
	return ret;
}

namespace {

void drm_gem_vm_close(struct vm_area_struct *vma)
{
	drm_gem_object_put((struct drm_gem_object *)vma->vm_private_data);
}

const struct vm_operations_struct drm_gem_vm_ops = {
	.open = nullptr,
	.close = drm_gem_vm_close,
};

} // namespace

int drm_gem_mmap(struct file *filp, struct vm_area_struct *vma)
{
	auto *file = (struct drm_file *)filp->private_data;
	struct drm_device *dev = file->minor->dev;
	if (drm_dev_is_unplugged(dev))
		return -ENODEV;
	DeviceState &st = state(dev);
	// vm_pgoff counts pages, and the byte offset must match the exact start of an object's range.
	u64 offset = (u64)vma->vm_pgoff << PAGE_SHIFT;
	auto it = st.mmap_offsets.find(offset);
	if (it == st.mmap_offsets.end())
		return -EINVAL;
	struct drm_gem_object *obj = it->second;
	/* Only a file holding a handle to the buffer may map it. */
	bool allowed = false;
	for (auto &[h, o] : fstate(file).handles)
		allowed |= o == obj;
	if (!allowed)
		return -EACCES;
	// A mapping may not be longer than the page-aligned object size.
	if (vma->vm_end - vma->vm_start > PAGE_ALIGN(obj->size))
		return -EINVAL;
	if (!obj->funcs || !obj->funcs->mmap)
		return -EINVAL;
	// The VMA holds its own reference, which drm_gem_vm_close drops, or which is dropped right
	// here if the object's mmap fails.
	drm_gem_object_get(obj);
	vma->vm_private_data = obj;
	vma->vm_ops = &drm_gem_vm_ops;
	int ret = obj->funcs->mmap(obj, vma);
	if (ret) {
		vma->vm_ops = nullptr;
		drm_gem_object_put(obj);
	}
	return ret;
}
