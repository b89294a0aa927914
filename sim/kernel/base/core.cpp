// Devices: registration, names, references, the device hierarchy and buses.
#include <linux/device.h>
#include <linux/of.h>

#include "base.h"
#include "walk_after.h"
#include "core/sched.h"
#include "fs/sysfs.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

namespace vesk::base {

// Records still in the set at teardown are freed along with their devres memory, without touching
// the device.
DeviceArea::~DeviceArea()
{
	for (device_private *p : privates) {
		devres_free_memory(p);
		delete p; /* the device itself may be gone already */
	}
}

DeviceArea &area()
{
	return Kernel::get().area<DeviceArea>();
}

Hooks &hooks()
{
	// The hooks live in a per-kernel area, so each run starts with none registered.
	struct HookArea : Area {
		Hooks hooks;
	};
	return Kernel::get().area<HookArea>().hooks;
}

BusInfo *bus_info(const bus_type *bus)
{
	// nullptr when the bus was never registered or has been unregistered.
	for (auto &b : area().buses)
		if (b.bus == bus)
			return &b;
	return nullptr;
}

// A device's record belongs to this run; one left from an earlier run is ignored.
device_private *priv_if_any(const device *dev)
{
	// A record whose dev pointer names another device, such as one whose struct was copied with
	// its p, is rejected too.
	if (!dev || !dev->p)
		return nullptr;
	auto &privs = area().privates;
	if (!privs.count(dev->p) || dev->p->dev != dev)
		return nullptr;
	return dev->p;
}

// Creates the record on first use, so any call that goes through priv() on an unknown device makes
// one; its count stays 0 until device_initialize.
device_private *priv(device *dev)
{
	device_private *p = priv_if_any(dev);
	if (p)
		return p;
	p = new device_private;
	p->dev = dev;
	area().privates.insert(p);
	dev->p = p;
	return p;
}

std::vector<device *> devices_in_order()
{
	return area().devices;
}

} // namespace vesk::base

using namespace vesk::base;

void device_initialize(struct device *dev)
{
	// The count is reset to 1 even when the record already existed.
	device_private *p = priv(dev);
	p->initialized = true;
	p->refcount = 1;
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	// Names longer than 255 characters are cut short.
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	priv(dev)->name = buf;
	return 0;
}

const char *dev_name(const struct device *dev)
{
	device_private *p = priv_if_any(dev);
	if (p && !p->name.empty())
		return p->name.c_str();
	// Before any name is set this falls back to init_name, which may be null.
	return dev->init_name;
}

const char *dev_driver_string(const struct device *dev)
{
	if (dev->driver)
		return dev->driver->name;
	return dev->bus ? dev->bus->name : "";
}

struct fwnode_handle *dev_fwnode(const struct device *dev)
{
	// of_node takes precedence over a stored fwnode.
	return dev->of_node ? of_fwnode_handle(dev->of_node) : dev->fwnode;
}

void device_set_node(struct device *dev, struct fwnode_handle *fwnode)
{
	dev->fwnode = fwnode;
	dev->of_node = to_of_node(fwnode);
}

struct device *get_device(struct device *dev)
{
	// Taking a reference on a device with no record creates one.
	if (dev)
		priv(dev)->refcount++;
	return dev;
}

static void device_release(device *dev, device_private *p)
{
	// Device resources go first, while the record still exists. The record is removed and freed
	// before the release callback, which may free dev itself, and its name is copied beforehand
	// for the warning below.
	devres_release_all(dev);
	DeviceArea &a = area();
	a.privates.erase(p);
	dev->p = nullptr;
	std::string name = p->name;
	delete p;
	// The device's own release takes precedence over its type's.
	void (*release)(struct device *) = dev->release;
	if (!release && dev->type)
		release = dev->type->release;
	if (release) {
		release(dev);
		return;
	}
	printk(KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
	       name.c_str());
	vesk::report_bug("warning", "Device '" + name + "' does not have a release() function");
}

void put_device(struct device *dev)
{
	// Unknown devices are ignored; a count below zero is reported and nothing is released again.
	device_private *p = priv_if_any(dev);
	if (!p)
		return;
	if (--p->refcount == 0)
		device_release(dev, p);
	else if (p->refcount < 0)
		vesk::report_bug("refcount", std::string("put_device below zero on ") + p->name);
}

int device_add(struct device *dev)
{
	device_private *p = priv(dev);
	if (!p->initialized)
		device_initialize(dev);
	// Name order: a name from dev_set_name, then init_name, then the bus's dev_name with the id,
	// e.g. dev_name "serial" with id 3 gives "serial3".
	if (dev->init_name && p->name.empty())
		p->name = dev->init_name;
	if (p->name.empty() && dev->bus && dev->bus->dev_name)
		dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	if (p->name.empty())
		return -EINVAL;
	// The bus must be registered before its devices.
	if (dev->bus && !bus_info(dev->bus)) {
		printk(KERN_ERR "device_add: bus %s is not registered\n", dev->bus->name);
		return -EINVAL;
	}
	// The bus's devices directory holds one entry per name.
	if (dev->bus)
		for (device *other : bus_info(dev->bus)->devices)
			if (p->name == dev_name(other)) {
				vesk::sysfs::warn_duplicate(std::string("/bus/") + dev->bus->name + "/devices/" +
							    p->name);
				return -EEXIST;
			}
	// This reference lasts while registered and device_del drops it; the parent is held the same
	// way.
	get_device(dev);
	if (dev->parent) {
		get_device(dev->parent);
		priv(dev->parent)->children.push_back(dev);
	}
	// The fwnode is linked back to the first device added for it, so lookups by fwnode find that
	// device.
	if (dev->of_node && !dev->fwnode)
		dev->fwnode = of_fwnode_handle(dev->of_node);
	if (dev->fwnode && !dev->fwnode->dev)
		dev->fwnode->dev = dev;
	p->registered = true;
	DeviceArea &a = area();
	// Appended in registration order; device_shutdown walks this list in reverse.
	a.devices.push_back(dev);
	if (dev->bus)
		bus_info(dev->bus)->devices.push_back(dev);
	for (auto &hook : hooks().device_added)
		hook(dev);
	// Probing runs inside device_add, so any binding or deferral is recorded by the time it
	// returns.
	bus_probe_device(dev);
	return 0;
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

bool device_is_registered(struct device *dev)
{
	device_private *p = priv_if_any(dev);
	return p && p->registered;
}

template <typename V, typename T> static void erase_one(V &v, T x)
{
	v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

void device_del(struct device *dev)
{
	device_private *p = priv_if_any(dev);
	if (!p || !p->registered)
		return;
	// Undoes device_add: driver first, then hooks, lists, the deferred list, the fwnode link and
	// the parent. The reference from device_initialize remains for device_unregister to drop.
	bus_remove_device(dev);
	for (auto &hook : hooks().device_removed)
		hook(dev);
	p->registered = false;
	DeviceArea &a = area();
	erase_one(a.devices, dev);
	deferred_probe_del(dev);
	if (dev->bus) {
		BusInfo *b = bus_info(dev->bus);
		if (b)
			erase_one(b->devices, dev);
	}
	if (dev->fwnode && dev->fwnode->dev == dev)
		dev->fwnode->dev = nullptr;
	if (dev->parent) {
		device_private *pp = priv_if_any(dev->parent);
		if (pp)
			erase_one(pp->children, dev);
		put_device(dev->parent);
	}
	put_device(dev);
}

void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	device_private *p = priv_if_any(parent);
	if (!p)
		return 0;
	// The children are copied, so a callback can remove children without breaking the walk; the
	// first non-zero result stops it and is returned.
	std::vector<device *> children = p->children;
	for (device *c : children) {
		int ret = fn(c, data);
		if (ret)
			return ret;
	}
	return 0;
}

int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	device_private *p = priv_if_any(parent);
	if (!p)
		return 0;
	std::vector<device *> children = p->children;
	for (auto it = children.rbegin(); it != children.rend(); ++it) {
		int ret = fn(*it, data);
		if (ret)
			return ret;
	}
	return 0;
}

struct device *device_find_child(struct device *parent, const void *data,
				 int (*match)(struct device *dev, const void *data))
{
	device_private *p = priv_if_any(parent);
	if (!p)
		return nullptr;
	// A found child comes back with a reference the caller must drop.
	for (device *c : p->children)
		if (match(c, data))
			return get_device(c);
	return nullptr;
}

struct device *device_find_child_by_name(struct device *parent, const char *name)
{
	return device_find_child(parent, name,
				 [](struct device *d, const void *n) { return (int)!strcmp(dev_name(d), (const char *)n); });
}

/* Buses. */

int bus_register(const struct bus_type *bus)
{
	if (bus_info(bus))
		return -EEXIST;
	area().buses.push_back(BusInfo{bus, {}, {}});
	return 0;
}

void bus_unregister(const struct bus_type *bus)
{
	auto &buses = area().buses;
	// Devices and drivers left in the record are dropped with it; nothing is unbound here.
	buses.erase(std::remove_if(buses.begin(), buses.end(), [bus](const BusInfo &b) { return b.bus == bus; }),
		    buses.end());
}

int bus_for_each_dev(const struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data))
{
	BusInfo *b = bus_info(bus);
	if (!b)
		return -EINVAL;
	return walk_after(b->devices, start, [&](device *d) { return fn(d, data); });
}

struct device *bus_find_device(const struct bus_type *bus, struct device *start, const void *data,
			       int (*match)(struct device *dev, const void *data))
{
	struct Query {
		const void *data;
		int (*match)(struct device *, const void *);
		device *found;
	} q{data, match, nullptr};
	// Stops at the first match, which is returned with a reference, or null when none matched.
	bus_for_each_dev(bus, start, &q, [](struct device *d, void *qq) {
		auto *q = (Query *)qq;
		if (!q->match(d, q->data))
			return 0;
		q->found = d;
		return 1;
	});
	return get_device(q.found);
}

struct device *bus_find_device_by_name(const struct bus_type *bus, struct device *start, const char *name)
{
	return bus_find_device(bus, start, name,
			       [](struct device *d, const void *n) { return (int)!strcmp(dev_name(d), (const char *)n); });
}

struct device *bus_find_device_by_of_node(const struct bus_type *bus, const struct device_node *np)
{
	return bus_find_device(bus, nullptr, np,
			       [](struct device *d, const void *n) { return (int)(d->of_node == n); });
}

int bus_for_each_drv(const struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *, void *))
{
	BusInfo *b = bus_info(bus);
	if (!b)
		return -EINVAL;
	return walk_after(b->drivers, start, [&](device_driver *d) { return fn(d, data); });
}

/* The device lock: a sleeping lock outside lock-order checking, as the kernel's. */
void device_lock(struct device *dev)
{
	device_private *p = priv(dev);
	might_sleep();
	// The lock is not recursive: its owner calling again waits on itself.
	while (p->lock_owner)
		vesk::sched().block(&p->lock_owner, -1, false);
	p->lock_owner = current;
}

int device_trylock(struct device *dev)
{
	device_private *p = priv(dev);
	// Never blocks and does not call might_sleep.
	if (p->lock_owner)
		return 0;
	p->lock_owner = current;
	return 1;
}

void device_unlock(struct device *dev)
{
	device_private *p = priv(dev);
	// Unlocking does not check the owner; it wakes one waiter, which checks the owner again in its
	// loop.
	p->lock_owner = nullptr;
	vesk::sched().wake_chan(&p->lock_owner, 1);
}
