// Registering the card: its minor, /dev/dri/cardN, /sys/class/drm/cardN and
// debugfs dri/N; and unplugging it.
#include <drm/drm_connector.h>
#include <drm/drm_debugfs.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_managed.h>
#include <drm/drm_print.h>
#include <linux/cdev.h>
#include <linux/debugfs.h>
#include <linux/device.h>
#include <linux/slab.h>

#include "drm_internal.h"
#include "fs/chrdev.h"
#include "fs/hooks.h"
#include "fs/sysfs.h"

#include <string>

using namespace vesk::drm;

namespace {

// Character-device major for the card nodes; a card's minor number is its index, so iminor() on an
// open inode finds the card in area().minors.
constexpr unsigned int drm_major = 226;

// Gives the base name shared by the devtmpfs node and the sysfs directory, e.g. index 2 gives
// "card2", hence dri/card2 and /sys/class/drm/card2.
std::string card_name(const drm_minor *minor)
{
	return "card" + std::to_string(minor->index);
}

/* Hands the open file over to the driver's own file operations. */
int drm_stub_open(struct inode *inode, struct file *filp)
{
	auto &minors = area().minors;
	auto it = minors.find((int)iminor(inode));
	if (it == minors.end() || drm_dev_is_unplugged(it->second->dev))
		return -ENODEV;
	const struct file_operations *fops = it->second->dev->driver->fops;
	if (!fops)
		return -ENODEV;
	auto &hooks = vesk::fs::hooks();
	// The driver's module is pinned before its fops are installed; if the driver's open then
	// fails, f_op is cleared and the pin dropped, so the file holds nothing of the driver. A
	// driver without an open callback succeeds at once.
	if (fops->owner && hooks.module_get && !hooks.module_get(fops->owner))
		return -ENODEV;
	filp->f_op = fops;
	int ret = fops->open ? fops->open(inode, filp) : 0;
	if (ret) {
		filp->f_op = nullptr;
		if (fops->owner && hooks.module_put)
			hooks.module_put(fops->owner);
	}
	return ret;
}

// Only open is filled: once drm_stub_open swaps in the driver's fops, every later call on the file
// goes to the driver.
const struct file_operations drm_stub_fops = {
	.owner = nullptr,
	.llseek = noop_llseek,
	.open = drm_stub_open,
};

// Registered as a managed action on the device, so it runs when the device's managed resources go;
// dev->primary is cleared only if it still names this record.
void minor_release(struct drm_device *dev, void *data)
{
	if (dev->primary == data)
		dev->primary = nullptr;
	kfree(data);
}

int minor_alloc(struct drm_device *dev)
{
	auto &minors = area().minors;
	// Takes the lowest free number, e.g. with cards 0 and 2 present the new card gets 1.
	int index = 0;
	while (minors.count(index))
		index++;
	auto *minor = (struct drm_minor *)kzalloc(sizeof(struct drm_minor), GFP_KERNEL);
	if (!minor)
		return -ENOMEM;
	minor->index = index;
	minor->type = DRM_MINOR_PRIMARY;
	minor->dev = dev;
	minors[index] = minor;
	dev->primary = minor;
	/* Open files keep pointing at the minor until the device itself goes. */
	return drmm_add_action_or_reset(dev, minor_release, minor);
}

/* Frees the number for another card; the record stays with the device. */
void minor_free(struct drm_device *dev)
{
	if (!dev->primary)
		return;
	auto &minors = area().minors;
	auto it = minors.find(dev->primary->index);
	// The entry is erased only if it still belongs to this device, so a number already handed to
	// another card is left alone.
	if (it != minors.end() && it->second == dev->primary)
		minors.erase(it);
}

int minor_nodes_add(struct drm_device *dev)
{
	DeviceState &st = state(dev);
	DrmArea &a = area();
	int index = dev->primary->index;
	// The 256-minor region is registered once and shared by every card; the flag lives in the
	// global area, not in the device.
	if (!a.chrdev_region) {
		int ret = register_chrdev_region(MKDEV(drm_major, 0), 256, "drm");
		if (ret)
			return ret;
		a.chrdev_region = true;
	}
	cdev_init(&st.cdev, &drm_stub_fops);
	int ret = cdev_add(&st.cdev, MKDEV(drm_major, index), 1);
	if (ret)
		return ret;
	// This flag and sysfs_card let minor_nodes_remove undo just the steps that succeeded when a
	// later step fails.
	st.cdev_added = true;
	std::string name = card_name(dev->primary);
	ret = vesk::fs::devtmpfs_create_node("dri/" + name, MKDEV(drm_major, index), 0666);
	if (ret)
		return ret;
	kernfs_node *dir = vesk::sysfs::create_dir(vesk::sysfs::mkdir_p("/sys/class/drm"), name);
	if (IS_ERR(dir))
		return (int)PTR_ERR(dir);
	st.sysfs_card = dir;
	// Reads as "major:minor", e.g. "226:0\n" for card0.
	vesk::sysfs::add_file(dir, "dev", 0444,
			      [index](char *buf) { return (ssize_t)sysfs_emit(buf, "%u:%d\n", drm_major, index); },
			      nullptr);
	return 0;
}

void minor_nodes_remove(struct drm_device *dev)
{
	DeviceState &st = state(dev);
	if (!dev->primary)
		return;
	// The node is deleted by name whether or not it was made, so this can follow a minor_nodes_add
	// that stopped part way.
	vesk::fs::devtmpfs_delete_node("dri/" + card_name(dev->primary));
	if (st.cdev_added) {
		cdev_del(&st.cdev);
		st.cdev_added = false;
	}
	if (st.sysfs_card) {
		vesk::sysfs::remove(st.sysfs_card);
		st.sysfs_card = nullptr;
	}
}

} // namespace

// The second argument is ignored and registering twice gives -EBUSY. Connectors and debugfs come
// only after the number and nodes exist; if the nodes fail, both are undone and the device stays
// unregistered.
int drm_dev_register(struct drm_device *dev, unsigned long)
{
	if (dev->registered)
		return -EBUSY;
	int ret = minor_alloc(dev);
	if (ret)
		return ret;
	ret = minor_nodes_add(dev);
	if (ret) {
		minor_nodes_remove(dev);
		minor_free(dev);
		return ret;
	}
	dev->registered = true;
	for (drm_connector *connector : state(dev).connectors)
		drm_connector_register(connector);
	debugfs_register(dev);
	const struct drm_driver *driver = dev->driver;
	drm_info(dev, "Initialized %s %d.%d.%d for %s on minor %d\n", driver->name, driver->major,
		 driver->minor, driver->patchlevel, dev->dev ? dev_name(dev->dev) : "virtual device",
		 dev->primary->index);
	return 0;
}

void drm_dev_unregister(struct drm_device *dev)
{
	if (!dev->registered)
		return;
	// Cleared first so a second call returns at once; teardown then runs in reverse: fbdev client,
	// connectors, debugfs, nodes, number.
	dev->registered = false;
	fbdev_unregister(dev);
	for (drm_connector *connector : state(dev).connectors)
		drm_connector_unregister(connector);
	debugfs_unregister(dev);
	minor_nodes_remove(dev);
	minor_free(dev);
}

void drm_dev_unplug(struct drm_device *dev)
{
	/* From here on every entry from user space fails with -ENODEV. */
	dev->unplugged = true;
	drm_dev_unregister(dev);
}

// Always sets index 0 and succeeds until unplug; drm_dev_exit is empty, so nothing is held between
// the two calls and unplug never waits for a caller inside.
bool drm_dev_enter(struct drm_device *dev, int *idx)
{
	*idx = 0;
	return !dev->unplugged;
}

void drm_dev_exit(int) {}
