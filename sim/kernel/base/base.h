// The driver core's own state: buses, devices in registration order, the
// deferred-probe list and device resources.
#pragma once

#include <linux/device.h>

#include "core/kernel.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

struct task_struct;

namespace vesk::base {
struct Devres;
}

struct device_private {
	struct device *dev = nullptr;
	std::string name;
	int refcount = 0;
	bool initialized = false;
	bool registered = false;
	bool probing = false;
	std::vector<device *> children;
	std::vector<vesk::base::Devres *> devres;
	std::string deferred_reason;
	bool was_deferred = false;
	task_struct *lock_owner = nullptr;
};

namespace vesk::base {

struct Devres {
	dr_release_t release;
	const char *name;
	size_t size;
	bool added;
	alignas(std::max_align_t) unsigned char data[];
};

struct BusInfo {
	const bus_type *bus;
	std::vector<device *> devices;
	std::vector<device_driver *> drivers;
};

struct DeviceArea : Area {
	std::vector<BusInfo> buses;
	std::vector<device *> devices;  // the kernel's device order (PM and shutdown walk it)
	std::vector<device *> deferred; // waiting for another probe to succeed, oldest first
	bool deferred_trigger = false;
	bool retrying = false;
	int probe_depth = 0;
	std::set<device_private *> privates;
	~DeviceArea() override;
};

DeviceArea &area();
BusInfo *bus_info(const bus_type *bus);
device_private *priv(device *dev);
device_private *priv_if_any(const device *dev);
void devres_release_all(device *dev);
void devres_free_memory(device_private *p);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
void deferred_probe_del(device *dev);

// Called by the sysfs and PM cores when they are merged in.
struct Hooks {
	// driver_unbound runs before the driver's remove; driver_released after
	// its device resources are gone (what is left then is a leak).
	// driver_detached runs after the driver's remove, or its failed probe,
	// while its device resources still stand: a registration in them that
	// the driver kept is found there before their memory goes.
	std::vector<std::function<void(device *)>> device_added, device_removed, driver_bound,
		driver_unbound, driver_detached, driver_released;
	std::vector<std::function<void(device_driver *)>> driver_added, driver_removed;
};
Hooks &hooks();

// sysfs "bind" and "unbind" of a driver, by names.
int bind(const bus_type *bus, const char *driver_name, const char *device_name);
int unbind(const bus_type *bus, const char *driver_name, const char *device_name);
// debugfs "devices_deferred": one "name\treason" line per waiting device.
std::string devices_deferred();
// Devices in the kernel's order (registration, a deferred one moved to the end when it binds).
std::vector<device *> devices_in_order();

} // namespace vesk::base
