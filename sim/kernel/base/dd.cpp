// Binding devices to drivers: match, probe, deferred probe, remove, shutdown.
#include <linux/device.h>

#include "base.h"
#include "held.h"
#include "walk_after.h"
#include "irq/gic.h"
#include "pinctrl/pinctrl_core.h"

#include <algorithm>

namespace vesk::base {

namespace {

int driver_match_device(const device_driver *drv, device *dev)
{
	// A bus without match accepts every driver. Results: positive binds, 0 is no match,
	// -EPROBE_DEFER waits and other negatives are errors.
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

void deferred_probe_add(device *dev)
{
	auto &list = area().deferred;
	// No duplicates; was_deferred stays set after removal, so driver_bound can still reorder the
	// device.
	if (std::find(list.begin(), list.end(), dev) == list.end())
		list.push_back(dev);
	priv(dev)->was_deferred = true;
}

void driver_bound(device *dev)
{
	// Runs for each successful probe and sets deferred_trigger, so run_deferred tries the waiting
	// devices again.
	DeviceArea &a = area();
	device_private *p = priv(dev);
	deferred_probe_del(dev);
	p->deferred_reason.clear();
	// A device bound late goes after the devices it waited for (suspend order).
	if (p->was_deferred) {
		// Example: devices A, B, C with A waiting for C; once A binds the order is B, C, A, and
		// the reverse walks handle A before C.
		p->was_deferred = false;
		a.devices.erase(std::remove(a.devices.begin(), a.devices.end(), dev), a.devices.end());
		a.devices.push_back(dev);
	}
	a.deferred_trigger = true;
	for (auto &hook : hooks().driver_bound)
		hook(dev);
}

// Resources or interrupts that outlive the binding are leaks.
void check_leaks(device *dev, const device_driver *drv)
{
	// It runs after devres_release_all, so any entry still listed is a leak.
	device_private *p = priv(dev);
	std::string who = std::string(drv->name) + " " + dev_name(dev);
	for (Devres *dr : p->devres)
		report_bug("leak", who + ": devres " + dr->name + " left after unbind");
	for (const auto &irq : irq::held_by(dev, dev->driver_data))
		report_bug("leak", who + ": " + irq + " left requested after unbind");
	held::report_left(dev, who, "unbind");
}

void unbind_cleanup(device *dev)
{
	// Driver data is cleared only after the resources are released.
	devres_release_all(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
}

// Returns 0 when bound; the probe's error (negative) when it failed.
int really_probe(device *dev, device_driver *drv)
{
	device_private *p = priv(dev);
	if (!p->registered)
		return -ENODEV;
	// Refused before dev->driver is set, so the device stays unbound.
	if (!p->devres.empty()) {
		dev_warn(dev, "Resources present before probing\n");
		return -EBUSY;
	}
	// The driver is set before the probe so the device looks bound during it; probing marks that
	// window.
	dev->driver = drv;
	p->probing = true;
	int ret = 0;
	// DMA setup, pins, then the probe; the first failure skips the rest and takes the same failure
	// path.
	if (dev->bus->dma_configure)
		ret = dev->bus->dma_configure(dev);
	if (!ret)
		ret = vesk::pinctrl::bind_pins(dev);
	if (!ret) {
		held::Binding binding(dev);
		if (dev->bus->probe)
			ret = dev->bus->probe(dev);
		else if (drv->probe)
			ret = drv->probe(dev);
	}
	p->probing = false;
	// Only success reaches driver_bound; every other result falls through to the cleanup below.
	switch (ret) {
	case 0:
		vesk::pinctrl::init_done(dev);
		driver_bound(dev);
		return 0;
	case -EPROBE_DEFER:
		dev_dbg(dev, "Driver %s requests probe deferral\n", drv->name);
		deferred_probe_add(dev);
		break;
	// A rejected match is logged at debug level and any other error at error level; neither queues
	// the device.
	case -ENODEV:
	case -ENXIO:
		dev_dbg(dev, "probe with driver %s rejects match %d\n", drv->name, ret);
		break;
	default:
		dev_err(dev, "probe with driver %s failed with error %d\n", drv->name, ret);
		break;
	}
	// A failed probe is cleaned up like an unbind: hooks while the resources stand, then release,
	// a report of anything held, and clearing driver and drvdata.
	for (auto &hook : hooks().driver_detached)
		hook(dev);
	devres_release_all(dev);
	held::report_left(dev, std::string(drv->name) + " " + dev_name(dev), "a failed probe");
	unbind_cleanup(dev);
	return ret;
}

// Retries every waiting device, oldest first, for as long as probes succeed.
void run_deferred()
{
	DeviceArea &a = area();
	// Skipped while a pass is running or a probe is in progress; the outermost driver_probe_device
	// runs it afterwards. A bind during a pass sets the trigger again, so passes repeat until one
	// binds nothing.
	if (a.retrying || a.probe_depth)
		return;
	a.retrying = true;
	while (a.deferred_trigger) {
		a.deferred_trigger = false;
		// A copy, because attaching changes the list; a device taken off it during the pass is
		// skipped by the check below.
		std::vector<device *> pending = a.deferred;
		for (device *dev : pending) {
			if (std::find(a.deferred.begin(), a.deferred.end(), dev) == a.deferred.end())
				continue;
			// Taken off before the attempt; deferring again puts it at the end of the list.
			deferred_probe_del(dev);
			// The reference keeps the device alive across the attach.
			get_device(dev);
			device_attach(dev);
			put_device(dev);
		}
	}
	a.retrying = false;
}

int driver_probe_device(device_driver *drv, device *dev)
{
	DeviceArea &a = area();
	// The device lock keeps a release (a driver's own work giving up the
	// device) out until the probe has returned.
	device_lock(dev);
	// A device that is already bound gets -EBUSY.
	if (dev->driver) {
		device_unlock(dev);
		return -EBUSY;
	}
	// The depth makes a probe that registers devices leave run_deferred to the outer call, after
	// its own probe ends.
	a.probe_depth++;
	int ret = really_probe(dev, drv);
	a.probe_depth--;
	device_unlock(dev);
	run_deferred();
	return ret;
}

// One attempt of one driver; true stops the walk over the drivers.
bool attach_driver(device_driver *drv, device *dev, int *result)
{
	// A match of 0 moves on to the next driver.
	int m = driver_match_device(drv, dev);
	if (m == 0)
		return false;
	// A deferral from match stops the walk with result -EPROBE_DEFER and queues the device.
	if (m == -EPROBE_DEFER) {
		deferred_probe_add(dev);
		*result = m;
		return true;
	}
	if (m < 0) {
		*result = m;
		return true;
	}
	int ret = driver_probe_device(drv, dev);
	if (ret == 0) {
		*result = 1;
		return true;
	}
	// Any probe failure, deferral included, lets later drivers try; result stays 0 unless one
	// binds.
	return false; /* the next driver may try its luck */
}

} // namespace

void deferred_probe_del(device *dev)
{
	auto &list = area().deferred;
	list.erase(std::remove(list.begin(), list.end(), dev), list.end());
}

void bus_probe_device(device *dev)
{
	if (dev->bus)
		device_attach(dev);
}

void bus_remove_device(device *dev)
{
	device_release_driver(dev);
}

int bind(const bus_type *bus, const char *driver_name, const char *device_name)
{
	device_driver *drv = driver_find(driver_name, bus);
	// The device is found with a reference, dropped below; put_device ignores null.
	device *dev = drv ? bus_find_device_by_name(bus, nullptr, device_name) : nullptr;
	int err = -ENODEV;
	// -EBUSY when already bound; -ENODEV when nothing is found, the match fails or the probe
	// fails.
	if (dev && !dev->driver && driver_match_device(drv, dev) > 0)
		err = device_driver_attach(drv, dev) > 0 ? 0 : -ENODEV;
	else if (dev && dev->driver)
		err = -EBUSY;
	put_device(dev);
	return err;
}

int unbind(const bus_type *bus, const char *driver_name, const char *device_name)
{
	device_driver *drv = driver_find(driver_name, bus);
	device *dev = drv ? bus_find_device_by_name(bus, nullptr, device_name) : nullptr;
	int err = -ENODEV;
	// Unbinds only when the device is bound to this very driver.
	if (dev && dev->driver == drv) {
		device_release_driver(dev);
		err = 0;
	}
	put_device(dev);
	return err;
}

std::string devices_deferred()
{
	std::string out;
	for (device *dev : area().deferred) {
		const std::string &reason = priv(dev)->deferred_reason;
		// A non-empty reason is appended as is; an empty one ends the line right after the tab.
		out += std::string(dev_name(dev)) + "\t" + (reason.empty() ? "\n" : reason);
	}
	return out;
}

} // namespace vesk::base

using namespace vesk::base;

int device_attach(struct device *dev)
{
	// Returns 1 when bound, already or now, 0 when no driver took it, or a negative match error;
	// drivers are tried in registration order from a copy.
	if (dev->driver)
		return 1;
	if (!dev->bus)
		return 0;
	BusInfo *b = bus_info(dev->bus);
	if (!b)
		return 0;
	int result = 0;
	std::vector<device_driver *> drivers = b->drivers;
	for (device_driver *drv : drivers)
		if (attach_driver(drv, dev, &result))
			break;
	return result;
}

int device_driver_attach(const struct device_driver *drv, struct device *dev)
{
	if (dev->driver)
		return -EBUSY;
	int ret = driver_probe_device(const_cast<device_driver *>(drv), dev);
	// 1 on success, else the probe's error.
	return ret ? ret : 1;
}

int device_bind_driver(struct device *dev)
{
	// Records the bookkeeping of a successful probe for a driver set by hand, without probing.
	if (!dev->driver)
		return -EINVAL;
	driver_bound(dev);
	return 0;
}

void device_release_driver(struct device *dev)
{
	// The lock keeps probes out. Order: unbound hooks, remove, detached hooks and resource release
	// inside the Binding scope, then the leak check, released hooks and clearing the driver.
	device_lock(dev);
	device_driver *drv = dev->driver;
	if (!drv) {
		device_unlock(dev);
		return;
	}
	for (auto &hook : hooks().driver_unbound)
		hook(dev);
	{
		vesk::held::Binding binding(dev);
		if (dev->bus && dev->bus->remove)
			dev->bus->remove(dev);
		else if (drv->remove)
			drv->remove(dev);
		for (auto &hook : hooks().driver_detached)
			hook(dev);
		devres_release_all(dev);
	}
	check_leaks(dev, drv);
	for (auto &hook : hooks().driver_released)
		hook(dev);
	unbind_cleanup(dev);
	device_unlock(dev);
}

int device_reprobe(struct device *dev)
{
	device_release_driver(dev);
	// 0 even when no driver binds; only a negative result from device_attach gives -ENODEV.
	return device_attach(dev) < 0 ? -ENODEV : 0;
}

int driver_register(struct device_driver *drv)
{
	// The bus must be registered, and a second driver with the same name is refused.
	if (!drv->bus || !bus_info(drv->bus)) {
		printk(KERN_ERR "Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
		       drv->name, drv->bus ? drv->bus->name : "(null)");
		return -EINVAL;
	}
	if (driver_find(drv->name, drv->bus)) {
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	BusInfo *b = bus_info(drv->bus);
	b->drivers.push_back(drv);
	for (auto &hook : hooks().driver_added)
		hook(drv);
	// Unbound registered devices on the bus are probed at once, in bus order, from a copy of the
	// list.
	std::vector<device *> devs = b->devices;
	for (device *dev : devs) {
		if (dev->driver || !priv(dev)->registered)
			continue;
		int m = driver_match_device(drv, dev);
		if (m == -EPROBE_DEFER) {
			deferred_probe_add(dev);
			continue;
		}
		if (m <= 0)
			continue;
		driver_probe_device(drv, dev);
	}
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	BusInfo *b = drv->bus ? bus_info(drv->bus) : nullptr;
	if (!b || std::find(b->drivers.begin(), b->drivers.end(), drv) == b->drivers.end()) {
		printk(KERN_WARNING "Unexpected driver unregister!\n");
		vesk::report_bug("warning", std::string("driver_unregister of unregistered driver ") + drv->name);
		return;
	}
	/* Devices come off in the reverse of their binding order. */
	std::vector<device *> devs = b->devices;
	for (auto it = devs.rbegin(); it != devs.rend(); ++it)
		if ((*it)->driver == drv)
			device_release_driver(*it);
	// The driver leaves the list only after all its devices are released.
	b->drivers.erase(std::remove(b->drivers.begin(), b->drivers.end(), drv), b->drivers.end());
	for (auto &hook : hooks().driver_removed)
		hook(drv);
}

struct device_driver *driver_find(const char *name, const struct bus_type *bus)
{
	BusInfo *b = bus_info(bus);
	if (!b)
		return nullptr;
	// The first driver registered with that name.
	for (device_driver *d : b->drivers)
		if (!strcmp(d->name, name))
			return d;
	return nullptr;
}

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *))
{
	BusInfo *b = drv->bus ? bus_info(drv->bus) : nullptr;
	if (!b)
		return -EINVAL;
	// Only devices bound to drv reach fn.
	return walk_after(b->devices, start, [&](device *d) { return d->driver == drv ? fn(d, data) : 0; });
}

struct device *driver_find_device(const struct device_driver *drv, struct device *start, const void *data,
				  int (*match)(struct device *dev, const void *data))
{
	BusInfo *b = drv->bus ? bus_info(drv->bus) : nullptr;
	if (!b)
		return nullptr;
	device *found = nullptr;
	walk_after(b->devices, start, [&](device *d) {
		if (d->driver != drv || !match(d, data))
			return 0;
		found = d;
		return 1;
	});
	return get_device(found);
}

struct device *driver_find_device_by_of_node(const struct device_driver *drv, const struct device_node *np)
{
	return driver_find_device(drv, nullptr, np,
				  [](struct device *d, const void *n) { return (int)(d->of_node == n); });
}

void wait_for_device_probe(void)
{
	/* Probing, deferred retries included, finishes before the registering call returns. */
}

int driver_deferred_probe_check_state(struct device *)
{
	// Always reports deferral.
	return -EPROBE_DEFER;
}

void device_shutdown(void)
{
	// Reverse of the kernel's device order, so late-bound devices shut down first. A bus shutdown
	// takes precedence over the driver's, and a reference keeps each device alive during its call.
	std::vector<device *> devs = area().devices;
	for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
		device *dev = *it;
		get_device(dev);
		if (dev->bus && dev->bus->shutdown)
			dev->bus->shutdown(dev);
		else if (dev->driver && dev->driver->shutdown)
			dev->driver->shutdown(dev);
		put_device(dev);
	}
}
