// Allocation and reference counting of drm_device.
#include <drm/drm_drv.h>
#include <drm/drm_managed.h>
#include <drm/drm_print.h>
#include <linux/device.h>
#include <linux/slab.h>

#include "drm_internal.h"

struct device *__drm_dev_of(const struct drm_device *drm)
{
	// A null drm gives null.
	return drm ? drm->dev : nullptr;
}

namespace {

int drm_dev_init(struct drm_device *dev, const struct drm_driver *driver, struct device *parent,
		 void *container)
{
	// Fails with -EINVAL without a parent. The parent reference taken here is dropped by the
	// drm_dev_put_parent managed action both allocators add afterwards; container records where
	// the whole allocation starts.
	if (!parent)
		return -EINVAL;
	dev->dev = get_device(parent);
	dev->driver = driver;
	dev->vesk = new vesk::drm::DeviceState;
	dev->vesk->container = container;
	spin_lock_init(&dev->event_lock);
	spin_lock_init(&dev->vbl_lock);
	mutex_init(&dev->filelist_mutex);
	mutex_init(&dev->mode_config.mutex);
	return 0;
}

void drm_dev_put_parent(struct drm_device *, void *data)
{
	put_device((struct device *)data);
}

// Runs when the parent's devres are released and drops the allocator's reference on the device.
void devm_drm_dev_init_release(void *data)
{
	drm_dev_put((struct drm_device *)data);
}

} // namespace

// Allocates size zeroed bytes with the drm_device at offset inside and returns the container, e.g.
// offset 16 puts the device at container + 16. If adding the devm action fails, the _or_reset form
// runs devm_drm_dev_init_release at once, dropping the device.
void *__devm_drm_dev_alloc(struct device *parent, const struct drm_driver *driver, size_t size,
			   size_t offset)
{
	void *container = kzalloc(size, GFP_KERNEL);
	if (!container)
		return ERR_PTR(-ENOMEM);
	auto *drm = (struct drm_device *)((char *)container + offset);
	int ret = drm_dev_init(drm, driver, parent, container);
	if (ret) {
		kfree(container);
		return ERR_PTR(ret);
	}
	drmm_add_action(drm, drm_dev_put_parent, parent);
	ret = devm_add_action_or_reset(parent, devm_drm_dev_init_release, drm);
	if (ret)
		return ERR_PTR(ret);
	return container;
}

// Here the device is its own container and no devm action is added, so the caller drops its
// reference with drm_dev_put.
struct drm_device *drm_dev_alloc(const struct drm_driver *driver, struct device *parent)
{
	auto *drm = (struct drm_device *)kzalloc(sizeof(struct drm_device), GFP_KERNEL);
	if (!drm)
		return (struct drm_device *)ERR_PTR(-ENOMEM);
	int ret = drm_dev_init(drm, driver, parent, drm);
	if (ret) {
		kfree(drm);
		return (struct drm_device *)ERR_PTR(ret);
	}
	drmm_add_action(drm, drm_dev_put_parent, parent);
	return drm;
}

void drm_dev_get(struct drm_device *dev)
{
	if (dev)
		vesk::drm::state(dev).refcount++;
}

void drm_dev_put(struct drm_device *dev)
{
	if (!dev)
		return;
	// The device is released when the count reaches zero; both calls ignore null.
	if (--vesk::drm::state(dev).refcount == 0)
		vesk::drm::release_device(dev);
}
