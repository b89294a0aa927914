// GEM buffers in contiguous DMA memory below 4 GiB, so that the display
// engine can fetch them by bus address.
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_gem.h>
#include <drm/drm_gem_dma_helper.h>
#include <drm/drm_print.h>
#include <linux/dma-mapping.h>
#include <linux/mm.h>
#include <linux/slab.h>

namespace {

void dma_obj_free(struct drm_gem_object *obj)
{
	drm_gem_dma_free(to_drm_gem_dma_obj(obj));
}

int dma_obj_mmap(struct drm_gem_object *obj, struct vm_area_struct *vma)
{
	return drm_gem_dma_mmap(to_drm_gem_dma_obj(obj), vma);
}

const struct drm_gem_object_funcs drm_gem_dma_default_funcs = {
	.free = dma_obj_free,
	.mmap = dma_obj_mmap,
};

} // namespace

// Page-aligns the size and gets the object from the driver's gem_create_object hook when there is
// one, else from kzalloc. It then backs the object with coherent DMA memory. Returns an ERR_PTR on
// failure, or the object holding one reference.
struct drm_gem_dma_object *drm_gem_dma_create(struct drm_device *drm, size_t size)
{
	size = PAGE_ALIGN(size);
	struct drm_gem_dma_object *dma_obj;
	if (drm->driver->gem_create_object) {
		struct drm_gem_object *gem = drm->driver->gem_create_object(drm, size);
		if (IS_ERR(gem))
			return (struct drm_gem_dma_object *)gem;
		dma_obj = to_drm_gem_dma_obj(gem);
	} else {
		dma_obj = (struct drm_gem_dma_object *)kzalloc(sizeof(*dma_obj), GFP_KERNEL);
		if (!dma_obj)
			return (struct drm_gem_dma_object *)ERR_PTR(-ENOMEM);
	}
	struct drm_gem_object *gem = &dma_obj->base;
	// A driver-made object keeps the funcs it was given; only an object without funcs gets the
	// default free and mmap.
	if (!gem->funcs)
		gem->funcs = &drm_gem_dma_default_funcs;
	drm_gem_object_init(drm, gem, size);
	dma_obj->vaddr = dma_alloc_coherent(drm->dev, size, &dma_obj->dma_addr, GFP_KERNEL | __GFP_NOWARN);
	if (!dma_obj->vaddr) {
		drm_dbg(drm, "failed to allocate buffer with size %zu\n", size);
		kfree(dma_obj);
		return (struct drm_gem_dma_object *)ERR_PTR(-ENOMEM);
	}
	return dma_obj;
}

// Frees the coherent buffer with gem->size, the same page-aligned size it was allocated with.
void drm_gem_dma_free(struct drm_gem_dma_object *dma_obj)
{
	struct drm_gem_object *gem = &dma_obj->base;
	if (dma_obj->vaddr)
		dma_free_coherent(gem->dev->dev, gem->size, dma_obj->vaddr, dma_obj->dma_addr);
	drm_gem_object_release(gem);
	kfree(dma_obj);
}

int drm_gem_dma_dumb_create_internal(struct drm_file *file_priv, struct drm_device *drm,
				     struct drm_mode_create_dumb *args)
{
	// Pitch and size are only raised to the minimum, never lowered. Width 640 at 32 bpp gives
	// pitch 2560, and height 480 then gives 1228800 bytes.
	unsigned int min_pitch = DIV_ROUND_UP(args->width * args->bpp, 8);
	if (args->pitch < min_pitch)
		args->pitch = min_pitch;
	if (args->size < (u64)args->pitch * args->height)
		args->size = (u64)args->pitch * args->height;
	struct drm_gem_dma_object *dma_obj = drm_gem_dma_create(drm, args->size);
	if (IS_ERR(dma_obj))
		return (int)PTR_ERR(dma_obj);
	int ret = drm_gem_handle_create(file_priv, &dma_obj->base, &args->handle);
	/* The handle holds the buffer now. */
	drm_gem_object_put(&dma_obj->base);
	return ret;
}

int drm_gem_dma_dumb_create(struct drm_file *file_priv, struct drm_device *drm,
			    struct drm_mode_create_dumb *args)
{
	// Sets pitch and size to exactly the minimum, whatever the caller passed.
	args->pitch = DIV_ROUND_UP(args->width * args->bpp, 8);
	args->size = (u64)args->pitch * args->height;
	return drm_gem_dma_dumb_create_internal(file_priv, drm, args);
}

struct drm_gem_object *drm_gem_dma_prime_import_sg_table(struct drm_device *, struct dma_buf_attachment *,
							 struct sg_table *)
{
	/* No buffer sharing between devices here. */
	return (struct drm_gem_object *)ERR_PTR(-EOPNOTSUPP);
}

int drm_gem_dma_mmap(struct drm_gem_dma_object *dma_obj, struct vm_area_struct *vma)
{
	// The fake offset that selected this object is not an offset into the buffer, so the mapping
	// starts at the buffer's beginning. VM_DONTEXPAND keeps mremap from growing the mapping.
	vma->vm_pgoff = 0;
	vm_flags_set(vma, VM_DONTEXPAND | VM_DONTDUMP);
	return dma_mmap_wc(dma_obj->base.dev->dev, vma, dma_obj->vaddr, dma_obj->dma_addr, dma_obj->base.size);
}
