// The MIPI DSI bus: hosts, the peripheral devices made from a host's
// device-tree children, peripheral drivers and attach/detach.
#include <drm/drm_mipi_dsi.h>

#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct DsiHostArea : vesk::Area {
	// Every registered host, in registration order; of_find_mipi_dsi_host_by_node searches this
	// list.
	std::vector<mipi_dsi_host *> hosts;
};

std::vector<mipi_dsi_host *> &hosts()
{
	return vesk::Kernel::get().area<DsiHostArea>().hosts;
}

int mipi_dsi_device_match(struct device *dev, const struct device_driver *drv)
{
	// Devices match drivers by device-tree compatible only.
	return of_driver_match_device(dev, drv);
}

int mipi_dsi_drv_probe(struct device *dev)
{
	struct mipi_dsi_driver *drv = to_mipi_dsi_driver(dev->driver);
	// A driver without probe binds successfully with nothing done.
	return drv->probe ? drv->probe(to_mipi_dsi_device(dev)) : 0;
}

void mipi_dsi_drv_remove(struct device *dev)
{
	struct mipi_dsi_driver *drv = to_mipi_dsi_driver(dev->driver);
	if (drv->remove)
		drv->remove(to_mipi_dsi_device(dev));
}

void mipi_dsi_drv_shutdown(struct device *dev)
{
	// Shutdown can reach devices with no bound driver; those are skipped.
	if (!dev->driver)
		return;
	struct mipi_dsi_driver *drv = to_mipi_dsi_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_mipi_dsi_device(dev));
}

void mipi_dsi_dev_release(struct device *dev)
{
	struct mipi_dsi_device *dsi = to_mipi_dsi_device(dev);
	// Runs when the last reference is put: drops the of_node reference taken at registration and
	// frees the device made with new.
	of_node_put(dev->of_node);
	delete dsi;
}

vesk::BootHook mipi_dsi_bus_boot(21, [] { bus_register(&mipi_dsi_bus_type); });

// The device's type: the compatible's model part ("s6e3fa7-ketrel0").
void modalias_of(struct device_node *node, char *out, size_t len)
{
	const char *compat = nullptr;
	out[0] = '\0';
	if (of_property_read_string(node, "compatible", &compat))
		return;
	// Drops a vendor prefix up to the first comma; a compatible without a comma is copied whole.
	// Without a compatible, out stays empty.
	const char *comma = strchr(compat, ',');
	snprintf(out, len, "%s", comma ? comma + 1 : compat);
}

struct mipi_dsi_device *of_mipi_dsi_device_add(struct mipi_dsi_host *host, struct device_node *node)
{
	struct mipi_dsi_device_info info = {};
	u32 reg;
	// reg gives the virtual channel; mipi_dsi_device_register_full checks its range.
	int ret = of_property_read_u32(node, "reg", &reg);
	if (ret) {
		dev_err(host->dev, "device node %pOF has no valid reg property: %d\n", node, ret);
		return (struct mipi_dsi_device *)ERR_PTR(-EINVAL);
	}
	info.channel = reg;
	// Holds a node reference across registration, which takes its own; this one is put again right
	// after.
	info.node = of_node_get(node);
	modalias_of(node, info.type, sizeof(info.type));
	struct mipi_dsi_device *dsi = mipi_dsi_device_register_full(host, &info);
	of_node_put(node);
	return dsi;
}

} // namespace

const struct bus_type mipi_dsi_bus_type = {
	.name = "mipi-dsi",
	.match = mipi_dsi_device_match,
	.probe = mipi_dsi_drv_probe,
	.remove = mipi_dsi_drv_remove,
	.shutdown = mipi_dsi_drv_shutdown,
};

struct mipi_dsi_device *mipi_dsi_device_register_full(struct mipi_dsi_host *host,
						      const struct mipi_dsi_device_info *info)
{
	if (!host || !info)
		return (struct mipi_dsi_device *)ERR_PTR(-EINVAL);
	// The channel must fit the two-bit virtual channel field of the packet header, so 0 to 3.
	if (info->channel > 3) {
		dev_err(host->dev, "invalid virtual channel: %u\n", info->channel);
		return (struct mipi_dsi_device *)ERR_PTR(-EINVAL);
	}
	auto *dsi = new mipi_dsi_device{};
	dsi->host = host;
	dsi->channel = info->channel;
	snprintf(dsi->name, sizeof(dsi->name), "%s", info->type);
	device_initialize(&dsi->dev);
	dsi->dev.parent = host->dev;
	dsi->dev.bus = &mipi_dsi_bus_type;
	dsi->dev.release = mipi_dsi_dev_release;
	dsi->dev.of_node = of_node_get(info->node);
	// The name is the host device's name, a dot and the channel: channel 2 on a host named dsi0
	// gives dsi0.2.
	dev_set_name(&dsi->dev, "%s.%u", dev_name(host->dev), info->channel);
	int ret = device_add(&dsi->dev);
	if (ret) {
		dev_err(host->dev, "failed to add DSI device %d\n", ret);
		// After device_initialize the device is freed by putting it, which runs
		// mipi_dsi_dev_release.
		put_device(&dsi->dev);
		return (struct mipi_dsi_device *)ERR_PTR(ret);
	}
	return dsi;
}

void mipi_dsi_device_unregister(struct mipi_dsi_device *dsi)
{
	if (!dsi)
		return;
	// The extra reference keeps dsi alive across device_del, so the attached check and the detach
	// still read valid memory. The two puts then release that reference and the one from
	// registration.
	get_device(&dsi->dev);
	device_del(&dsi->dev);
	// The peripheral's driver normally detaches in its remove; one that did
	// not must not leave the host thinking it is still there.
	if (dsi->attached)
		mipi_dsi_detach(dsi);
	put_device(&dsi->dev);
	put_device(&dsi->dev);
}

struct mipi_dsi_device *of_find_mipi_dsi_device_by_node(struct device_node *np)
{
	struct device *dev = bus_find_device_by_of_node(&mipi_dsi_bus_type, np);
	return dev ? to_mipi_dsi_device(dev) : nullptr;
}

int mipi_dsi_host_register(struct mipi_dsi_host *host)
{
	struct device_node *node;

	for_each_available_child_of_node(host->dev->of_node, node) {
		// Nodes that are no DSI peripheral (ports, graphs) have no compatible.
		if (!of_get_property(node, "compatible", nullptr))
			continue;
		// Errors for a single child are logged inside and not returned, so one bad node stops
		// neither the others nor the host registration.
		of_mipi_dsi_device_add(host, node);
	}
	hosts().push_back(host);
	return 0;
}

void mipi_dsi_host_unregister(struct mipi_dsi_host *host)
{
	std::vector<mipi_dsi_device *> peripherals;
	// Peripherals are collected during the child walk and unregistered after it; only devices on
	// this bus are taken.
	device_for_each_child(host->dev, &peripherals, [](struct device *dev, void *data) {
		if (dev->bus == &mipi_dsi_bus_type)
			static_cast<std::vector<mipi_dsi_device *> *>(data)->push_back(to_mipi_dsi_device(dev));
		return 0;
	});
	// Unregisters in the reverse of the walk's order.
	for (auto it = peripherals.rbegin(); it != peripherals.rend(); ++it)
		mipi_dsi_device_unregister(*it);
	auto &list = hosts();
	list.erase(std::remove(list.begin(), list.end(), host), list.end());
}

struct mipi_dsi_host *of_find_mipi_dsi_host_by_node(struct device_node *node)
{
	for (mipi_dsi_host *host : hosts())
		if (host->dev && host->dev->of_node == node)
			return host;
	return nullptr;
}

int mipi_dsi_attach(struct mipi_dsi_device *dsi)
{
	const struct mipi_dsi_host_ops *ops = dsi->host->ops;
	if (!ops || !ops->attach)
		return -ENOSYS;
	int ret = ops->attach(dsi->host, dsi);
	if (ret)
		return ret;
	// attached is set only when the host accepted the device; detach and unregister rely on it.
	dsi->attached = true;
	return 0;
}

int mipi_dsi_detach(struct mipi_dsi_device *dsi)
{
	const struct mipi_dsi_host_ops *ops = dsi->host->ops;
	if (WARN_ON(!dsi->attached))
		return -EINVAL;
	if (!ops || !ops->detach)
		return -ENOSYS;
	// Cleared before the host is called, so a failing detach still leaves the device marked
	// detached.
	dsi->attached = false;
	return ops->detach(dsi->host, dsi);
}

static void devm_mipi_dsi_detach(void *arg)
{
	auto *dsi = static_cast<struct mipi_dsi_device *>(arg);
	// Checks attached so that an explicit earlier detach does not trigger the warning in
	// mipi_dsi_detach.
	if (dsi->attached)
		mipi_dsi_detach(dsi);
}

int devm_mipi_dsi_attach(struct device *dev, struct mipi_dsi_device *dsi)
{
	int ret = mipi_dsi_attach(dsi);
	if (ret)
		return ret;
	// If adding the action fails, it runs at once and detaches again.
	return devm_add_action_or_reset(dev, devm_mipi_dsi_detach, dsi);
}

int mipi_dsi_driver_register_full(struct mipi_dsi_driver *drv, struct module *owner)
{
	drv->driver.bus = &mipi_dsi_bus_type;
	drv->driver.owner = owner;
	return driver_register(&drv->driver);
}

void mipi_dsi_driver_unregister(struct mipi_dsi_driver *drv)
{
	driver_unregister(&drv->driver);
}
