/*
 * Declares GEM objects backed by contiguous DMA memory and the calls that create, free, import,
 * dumb-create and mmap them. Also provides macros that fill a driver's GEM operations and its file
 * operations. Each such object embeds a plain GEM object as base. Core code passes the base
 * pointer around, and to_drm_gem_dma_obj recovers the outer object from it.
 */
#pragma once
#include <drm/drm_file.h>
#include <drm/drm_gem.h>
#include <drm/drm_ioctl.h>
#include <linux/fs.h>
#include <linux/module.h>

struct drm_mode_create_dumb;
struct dma_buf_attachment;
struct sg_table;

/* A GEM buffer in contiguous DMA memory that display engines fetch from. */
struct drm_gem_dma_object {
	/* Must stay embedded as a value, not a pointer, so that container_of in to_drm_gem_dma_obj can
	   find the outer object. */
	struct drm_gem_object base;
	dma_addr_t dma_addr;
	struct sg_table *sgt;
	void *vaddr;
	bool map_noncoherent;
};

#define to_drm_gem_dma_obj(gem_obj) container_of(gem_obj, struct drm_gem_dma_object, base)

struct drm_gem_dma_object *drm_gem_dma_create(struct drm_device *drm, size_t size);
void drm_gem_dma_free(struct drm_gem_dma_object *dma_obj);
int drm_gem_dma_dumb_create_internal(struct drm_file *file_priv, struct drm_device *drm,
				     struct drm_mode_create_dumb *args);
int drm_gem_dma_dumb_create(struct drm_file *file_priv, struct drm_device *drm,
			    struct drm_mode_create_dumb *args);
struct drm_gem_object *drm_gem_dma_prime_import_sg_table(struct drm_device *dev,
							 struct dma_buf_attachment *attach,
							 struct sg_table *sgt);
int drm_gem_dma_mmap(struct drm_gem_dma_object *dma_obj, struct vm_area_struct *vma);

/* Expands to two designated initializers meant to sit inside a driver structure's initializer.
   This lets a driver swap in its own dumb_create while keeping the standard sg-table import. */
#define DRM_GEM_DMA_DRIVER_OPS_WITH_DUMB_CREATE(dumb_create_func)      \
	.gem_prime_import_sg_table = drm_gem_dma_prime_import_sg_table, \
	.dumb_create = (dumb_create_func)
#define DRM_GEM_DMA_DRIVER_OPS DRM_GEM_DMA_DRIVER_OPS_WITH_DUMB_CREATE(drm_gem_dma_dumb_create)

/* The standard DRM file operations with mmap of GEM DMA buffers. */
#define DEFINE_DRM_GEM_DMA_FOPS(name)                     \
	static const struct file_operations name = {      \
		.owner = THIS_MODULE,                     \
		.llseek = noop_llseek,                    \
		.read = drm_read,                         \
		.poll = drm_poll,                         \
		.unlocked_ioctl = drm_ioctl,              \
		.compat_ioctl = drm_compat_ioctl,         \
		.mmap = drm_gem_mmap,                     \
		.open = drm_open,                         \
		.release = drm_release,                   \
	}
