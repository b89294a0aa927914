// The device model in sysfs: a directory per device under /sys/devices, the
// bus's devices and drivers directories, the driver's bind and unbind files,
// the device's attribute groups and the driver's dev_groups while bound.
#include <linux/device.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>

#include "base.h"
#include "core/boot_hooks.h"
#include "fs/sysfs.h"

#include <map>
#include <string>

namespace vesk::base {
namespace {

// Recovers the `device_attribute` around the generic attribute. An attribute without `show` reads
// as `-EIO`; `dev_attr_store` does the same for writes.
ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *da = container_of(attr, struct device_attribute, attr);
	return da->show ? da->show(kobj_to_dev(kobj), da, buf) : -EIO;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *da = container_of(attr, struct device_attribute, attr);
	return da->store ? da->store(kobj_to_dev(kobj), da, buf, count) : -EIO;
}

const struct sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

// Every device kobject gets this type, so sysfs reads and writes reach the two functions above.
const struct kobj_type device_ktype = {
	.sysfs_ops = &dev_sysfs_ops,
};

std::string bus_dir(const device *dev)
{
	return std::string("/sys/bus/") + dev->bus->name;
}

// The list ends at a null entry, and a null list adds nothing.
void add_groups(device *dev, const struct attribute_group **groups)
{
	for (; groups && *groups; groups++)
		sysfs::create_group(dev->kobj.sd, &dev->kobj, *groups, &dev_sysfs_ops);
}

void remove_groups(device *dev, const struct attribute_group **groups)
{
	for (; groups && *groups; groups++)
		sysfs::remove_group(dev->kobj.sd, *groups);
}

// The directory goes under the parent's own directory when the parent has one; otherwise under
// `/sys/devices/platform` for the platform bus, or `/sys/devices/virtual`. If creation fails,
// `kobj.sd` stays null, and every later hook here skips the device.
void device_added(device *dev)
{
	kernfs_node *parent;
	if (dev->parent && dev->parent->kobj.sd)
		parent = dev->parent->kobj.sd;
	else if (dev->bus && std::string(dev->bus->name) == "platform")
		parent = sysfs::mkdir_p("/sys/devices/platform");
	else
		parent = sysfs::mkdir_p("/sys/devices/virtual");
	kernfs_node *dir = sysfs::create_dir(parent, dev_name(dev));
	if (IS_ERR(dir))
		return;
	dev->kobj.sd = dir;
	dev->kobj.ktype = &device_ktype;
	dev->kobj.name = dev_name(dev);
	// Groups are added in a fixed order: the type's, then the device's, then the bus's
	// `dev_groups`.
	if (dev->type)
		add_groups(dev, dev->type->groups);
	add_groups(dev, dev->groups);
	if (dev->bus)
		add_groups(dev, dev->bus->dev_groups);
	if (dev->bus)
		sysfs::add_link(sysfs::mkdir_p(bus_dir(dev) + "/devices"), dev_name(dev), dir);
}

// The bus link is removed before the directory. Clearing `kobj.sd` makes a repeated removal, and
// the bound/unbound hooks, do nothing afterwards.
void device_removed(device *dev)
{
	if (!dev->kobj.sd)
		return;
	if (dev->bus)
		if (kernfs_node *d = sysfs::find(bus_dir(dev) + "/devices"))
			sysfs::remove_link(d, dev_name(dev));
	sysfs::remove(dev->kobj.sd);
	dev->kobj.sd = nullptr;
}

kernfs_node *driver_dir(const device_driver *drv)
{
	return sysfs::find(std::string("/sys/bus/") + drv->bus->name + "/drivers/" + drv->name);
}

// The driver directory is always created. The bind and unbind files are left out when
// `suppress_bind_attrs` is set, which `platform_driver_probe` does.
void driver_added(device_driver *drv)
{
	if (!drv->bus)
		return;
	std::string path = std::string("/sys/bus/") + drv->bus->name + "/drivers/" + drv->name;
	kernfs_node *dir = sysfs::mkdir_p(path);
	if (drv->suppress_bind_attrs)
		return;
	const bus_type *bus = drv->bus;
	const char *name = drv->name;
	// Writes from a shell usually end in a newline. For example, "serial.0\n" names "serial.0":
	// trailing newlines and NULs are stripped.
	auto by_name = [](const char *buf, size_t count) {
		std::string s(buf, count);
		while (!s.empty() && (s.back() == '\n' || s.back() == 0))
			s.pop_back();
		return s;
	};
	// `bus` and `name` are captured by value. On success the write returns `count`, so the whole
	// buffer counts as consumed; otherwise `bind`'s error is returned.
	sysfs::add_file(dir, "bind", 0200, nullptr, [=](const char *buf, size_t count) -> ssize_t {
		int err = bind(bus, name, by_name(buf, count).c_str());
		return err ? err : (ssize_t)count;
	});
	sysfs::add_file(dir, "unbind", 0200, nullptr, [=](const char *buf, size_t count) -> ssize_t {
		int err = unbind(bus, name, by_name(buf, count).c_str());
		return err ? err : (ssize_t)count;
	});
}

void driver_removed(device_driver *drv)
{
	if (kernfs_node *dir = driver_dir(drv))
		sysfs::remove(dir);
}

// Links both ways, as `drivers/<drv>/<dev>` and `<dev>/driver`. The driver's `dev_groups` exist
// only while the device is bound.
void driver_bound(device *dev)
{
	if (!dev->kobj.sd || !dev->driver)
		return;
	if (kernfs_node *dir = driver_dir(dev->driver)) {
		sysfs::add_link(dir, dev_name(dev), dev->kobj.sd);
		sysfs::add_link(dev->kobj.sd, "driver", dir);
	}
	add_groups(dev, dev->driver->dev_groups);
}

// `dev->driver` may already be null here. The `driver` link is removed regardless; the groups and
// the reverse link need the driver.
void driver_unbound(device *dev)
{
	if (!dev->kobj.sd)
		return;
	sysfs::remove_link(dev->kobj.sd, "driver");
	if (dev->driver) {
		remove_groups(dev, dev->driver->dev_groups);
		if (kernfs_node *dir = driver_dir(dev->driver))
			sysfs::remove_link(dir, dev_name(dev));
	}
}

BootHook sysfs_hooks(30, [] {
	Hooks &h = hooks();
	h.device_added.push_back(device_added);
	h.device_removed.push_back(device_removed);
	h.driver_added.push_back(driver_added);
	h.driver_removed.push_back(driver_removed);
	h.driver_bound.push_back(driver_bound);
	h.driver_unbound.push_back(driver_unbound);
});

} // namespace
} // namespace vesk::base

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	sysfs_remove_file(&dev->kobj, &attr->attr);
}

int device_add_group(struct device *dev, const struct attribute_group *grp)
{
	return sysfs_create_group(&dev->kobj, grp);
}

void device_remove_group(struct device *dev, const struct attribute_group *grp)
{
	sysfs_remove_group(&dev->kobj, grp);
}

namespace {
struct group_devres {
	const struct attribute_group *grp;
};
void devm_group_release(struct device *dev, void *res)
{
	device_remove_group(dev, static_cast<group_devres *>(res)->grp);
}
} // namespace

// The devres is allocated before the group is created, so a failed allocation changes nothing. If
// the group fails, the unused devres is freed. Only on success is it attached, so the group is
// removed when the device's resources are released.
int devm_device_add_group(struct device *dev, const struct attribute_group *grp)
{
	auto *dr = static_cast<group_devres *>(devres_alloc(devm_group_release, sizeof(group_devres), GFP_KERNEL));
	if (!dr)
		return -ENOMEM;
	int err = device_add_group(dev, grp);
	if (err) {
		devres_free(dr);
		return err;
	}
	dr->grp = grp;
	devres_add(dev, dr);
	return 0;
}

namespace vesk::sysfs {

// A device without a sysfs directory is skipped with success. The class directory is created on
// first use, and each entry is a link to the device directory.
int class_add_device(std::string_view cls, struct device *dev)
{
	if (!dev->kobj.sd)
		return 0;
	return add_link(mkdir_p("/sys/class/" + std::string(cls)), dev_name(dev), dev->kobj.sd);
}

void class_remove_device(std::string_view cls, struct device *dev)
{
	if (kernfs_node *dir = find("/sys/class/" + std::string(cls)))
		remove_link(dir, dev_name(dev));
}

} // namespace vesk::sysfs
