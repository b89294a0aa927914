/*
 * Declares the driver description that the DRM core reads: feature bits, callbacks for files, GEM
 * objects, dumb buffers and fbdev, and name and version data. It also declares the device lifetime
 * calls. A device is allocated, registered, and later unregistered or unplugged. Reference
 * counting comes from drm_dev_get and drm_dev_put, and drm_dev_enter and drm_dev_exit bracket
 * access that must not outlive the hardware.
 */
#pragma once
#include <drm/drm_device.h>
#include <linux/kernel.h>
#include <linux/types.h>

struct drm_file;
struct drm_gem_object;
struct drm_mode_create_dumb;
struct drm_printer;
struct drm_fb_helper;
struct drm_fb_helper_surface_size;
struct dma_buf;
struct dma_buf_attachment;
struct sg_table;
struct file_operations;
struct drm_ioctl_desc;

/* Single bits ORed into driver_features; the values skip 1u << 2. */
enum drm_driver_feature {
	DRIVER_GEM = 1u << 0,
	DRIVER_MODESET = 1u << 1,
	DRIVER_RENDER = 1u << 3,
	DRIVER_ATOMIC = 1u << 4,
	DRIVER_SYNCOBJ = 1u << 5,
	DRIVER_SYNCOBJ_TIMELINE = 1u << 6,
	DRIVER_COMPUTE_ACCEL = 1u << 7,
	DRIVER_GEM_GPUVA = 1u << 8,
	DRIVER_CURSOR_HOTSPOT = 1u << 9,
};

/* What a driver tells the DRM core about itself. */
struct drm_driver {
	int (*open)(struct drm_device *dev, struct drm_file *file);
	void (*postclose)(struct drm_device *dev, struct drm_file *file);
	void (*release)(struct drm_device *dev);

	struct drm_gem_object *(*gem_create_object)(struct drm_device *dev, size_t size);
	struct drm_gem_object *(*gem_prime_import)(struct drm_device *dev, struct dma_buf *dma_buf);
	struct drm_gem_object *(*gem_prime_import_sg_table)(struct drm_device *dev,
							    struct dma_buf_attachment *attach,
							    struct sg_table *sgt);
	int (*dumb_create)(struct drm_file *file_priv, struct drm_device *dev,
			   struct drm_mode_create_dumb *args);
	int (*dumb_map_offset)(struct drm_file *file_priv, struct drm_device *dev, uint32_t handle,
			       u64 *offset);
	int (*fbdev_probe)(struct drm_fb_helper *fbdev_helper,
			   struct drm_fb_helper_surface_size *sizes);
	void (*show_fdinfo)(struct drm_printer *p, struct drm_file *f);

	int major;
	int minor;
	int patchlevel;
	const char *name;
	const char *desc;
	const char *date;

	u32 driver_features;
	const struct drm_ioctl_desc *ioctls;
	int num_ioctls;
	const struct file_operations *fops;
};

void *__devm_drm_dev_alloc(struct device *parent, const struct drm_driver *driver, size_t size,
			   size_t offset);
/*
 * The driver's record of type 'type', zeroed, with its drm_device at
 * 'member'; freed when the last reference after unbind goes. ERR_PTR on error.
 */
#define devm_drm_dev_alloc(parent, driver, type, member)                               \
	((type *)__devm_drm_dev_alloc(parent, driver, sizeof(type), offsetof(type, member)))

struct drm_device *drm_dev_alloc(const struct drm_driver *driver, struct device *parent);
int drm_dev_register(struct drm_device *dev, unsigned long flags);
void drm_dev_unregister(struct drm_device *dev);
void drm_dev_get(struct drm_device *dev);
void drm_dev_put(struct drm_device *dev);
void drm_dev_unplug(struct drm_device *dev);
/* Pairs with drm_dev_exit, which takes back the idx that this call filled in. */
bool drm_dev_enter(struct drm_device *dev, int *idx);
void drm_dev_exit(int idx);
static inline bool drm_dev_is_unplugged(struct drm_device *dev) { return dev->unplugged; }
/* True when any bit in feature is set. Checking DRIVER_GEM | DRIVER_ATOMIC on a driver with only
   DRIVER_GEM returns true, so test one bit at a time to require all of them. */
static inline bool drm_core_check_feature(const struct drm_device *dev, u32 feature)
{
	return (dev->driver->driver_features & feature) != 0;
}
static inline bool drm_drv_uses_atomic_modeset(struct drm_device *dev)
{
	return drm_core_check_feature(dev, DRIVER_ATOMIC);
}
