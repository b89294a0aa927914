// The platform bus: SoC blocks described by the device tree or registered by drivers.
#include <linux/io.h>
#include <linux/of_device.h>
#include <linux/of_irq.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include "base.h"
#include "core/boot_hooks.h"
#include "lib/fault_inject.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// A platform device the core allocated, with the storage its fields point to.
struct PlatformObject {
	// The device handed to callers. `object_of` finds the object by comparing against this
	// embedded address, so the object is created with `new` and never moved while it is listed.
	platform_device pdev{};
	// Owns the device name. `pdev.name` points into this string, so the name lives exactly as long
	// as the object.
	std::string name;
	// The object's own copy of the caller's resources. `pdev->resource` points at its data, and
	// `platform_device_add_resources` resets that pointer whenever it refills the vector.
	std::vector<resource> res;
	// Owned copies of the resource names. Each named entry in `res` points at one of these
	// strings.
	std::vector<std::string> res_names;
	// The copy made by `kmemdup`. It is freed with `kfree` when replaced, when the device is
	// released, or when the area is destroyed.
	void *pdata = nullptr;
};

// Per-kernel state: every device `platform_device_alloc` created, plus the counter for automatic
// ids.
struct PlatformArea : vesk::Area {
	// A `platform_device` that is not in this set gets no resource or data storage from this file.
	// `platform_device_release` also ignores it. A statically defined device passed to
	// `platform_device_register` is one example.
	std::set<PlatformObject *> objects;
	int next_auto_id = 0;
	// Frees the objects whose last reference was never dropped before the area went away.
	~PlatformArea() override
	{
		for (PlatformObject *o : objects) {
			kfree(o->pdata);
			delete o;
		}
	}
};

PlatformArea &parea()
{
	return vesk::Kernel::get().area<PlatformArea>();
}

// Linear search comparing embedded addresses. Returns null for any device this file did not
// allocate.
PlatformObject *object_of(platform_device *pdev)
{
	for (PlatformObject *o : parea().objects)
		if (&o->pdev == pdev)
			return o;
	return nullptr;
}

// The table ends at an entry whose name is empty. On the first exact match, the entry is stored in
// `pdev->id_entry`, so the probe can see which line matched.
const platform_device_id *match_id(const platform_device_id *id, platform_device *pdev)
{
	for (; id->name[0]; id++) {
		if (!strcmp(pdev->name, id->name)) {
			pdev->id_entry = id;
			return id;
		}
	}
	return nullptr;
}

// Precedence: a `driver_override` decides alone, even against a device-tree match. Next come the
// device tree, then the id table. Only a driver without an id table falls back to comparing names.
// Example: a device "uart" with override "foo" binds only to a driver named "foo".
int platform_match(struct device *dev, const struct device_driver *drv)
{
	platform_device *pdev = to_platform_device(dev);
	const platform_driver *pdrv = to_platform_driver(drv);
	if (pdev->driver_override)
		return !strcmp(pdev->driver_override, drv->name);
	if (of_driver_match_device(dev, drv))
		return 1;
	if (pdrv->id_table)
		return match_id(pdrv->id_table, pdev) != nullptr;
	return !strcmp(pdev->name, drv->name);
}

// A driver without a probe binds successfully. Deferral is refused when `prevent_deferred_probe`
// is set. `platform_driver_probe` sets that flag and clears the probe pointer after its single
// pass, so a retry could not run the probe again.
int platform_probe(struct device *dev)
{
	platform_driver *drv = to_platform_driver(dev->driver);
	platform_device *pdev = to_platform_device(dev);
	int ret = drv->probe ? drv->probe(pdev) : 0;
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

void platform_remove(struct device *dev)
{
	platform_driver *drv = to_platform_driver(dev->driver);
	if (drv->remove)
		drv->remove(to_platform_device(dev));
}

// Shutdown can reach a device that has no driver bound, so `dev->driver` is checked before the
// cast.
void platform_shutdown(struct device *dev)
{
	if (!dev->driver)
		return;
	platform_driver *drv = to_platform_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_platform_device(dev));
}

// Runs on the final `put_device` of an allocated device. The object is erased from the set before
// it is freed, so the area destructor cannot free it a second time.
void platform_device_release(struct device *dev)
{
	platform_device *pdev = to_platform_device(dev);
	PlatformObject *o = object_of(pdev);
	if (!o)
		return;
	of_node_put(dev->of_node);
	parea().objects.erase(o);
	kfree(o->pdata);
	delete o;
}

// Gives a 32-bit default only where nothing is set yet: an existing coherent mask and an existing
// `dma_mask` pointer are kept. The default `dma_mask` points at the device's own
// `platform_dma_mask` field.
void setup_dma_masks(platform_device *pdev)
{
	pdev->platform_dma_mask = 0xffffffffULL;
	if (!pdev->dev.coherent_dma_mask)
		pdev->dev.coherent_dma_mask = 0xffffffffULL;
	if (!pdev->dev.dma_mask)
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
}

// The root device is a static object, so there is nothing to free.
void platform_bus_release(struct device *) {}

// The bus and its root device exist from boot on.
vesk::BootHook platform_boot(20, [] {
	// Zeroed so the global starts as a blank device each time the hook runs.
	platform_bus = {};
	platform_bus.init_name = "platform";
	platform_bus.release = platform_bus_release;
	device_register(&platform_bus);
	bus_register(&platform_bus_type);
});

} // namespace

struct device platform_bus;

const struct bus_type platform_bus_type = {
	.name = "platform",
	.match = platform_match,
	.probe = platform_probe,
	.remove = platform_remove,
	.shutdown = platform_shutdown,
};

// `num` counts only resources of the requested type. `num--` runs only when the type matches,
// because `&&` short-circuits. With `[MEM, IRQ, MEM]`, asking for `(IORESOURCE_MEM, 1)` returns
// the third entry.
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if (type == resource_type(r) && num-- == 0)
			return r;
	}
	return nullptr;
}

// Returns the first resource with this type and name. Unnamed resources are skipped, so `strcmp`
// never sees null.
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if (!r->name)
			continue;
		if (type == resource_type(r) && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

// MEM and IO resources share one index. The start address is returned, and 0 also means not found.
resource_size_t platform_get_mem_or_io(struct platform_device *dev, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if ((resource_type(r) & (IORESOURCE_MEM | IORESOURCE_IO)) && num-- == 0)
			return r->start;
	}
	return 0;
}

// Fault injection fails first with `-ENXIO`. The device-tree answer is kept only when it is a
// positive IRQ or a deferral; otherwise the same index is looked up among IRQ resources. A missing
// resource gives `-ENXIO`, and a resource starting at 0 is reported and gives `-EINVAL`.
int platform_get_irq_optional(struct platform_device *dev, unsigned int num)
{
	int ret;
	if (vesk::fault::inject(vesk::fault::Resource::IrqLookup))
		return -ENXIO;
	if (dev->dev.of_node) {
		ret = of_irq_get(dev->dev.of_node, (int)num);
		if (ret > 0 || ret == -EPROBE_DEFER)
			return ret;
	}
	struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	ret = r ? (int)r->start : -ENXIO;
	if (ret == 0) {
		vesk::report_bug("warning", "0 is an invalid IRQ number");
		return -EINVAL;
	}
	return ret;
}

// Same lookup and result, but a failure is logged through `dev_err_probe`, which returns the code
// it was given.
int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	int ret = platform_get_irq_optional(dev, num);
	if (ret < 0)
		return dev_err_probe(&dev->dev, ret, "IRQ index %u not found\n", num);
	return ret;
}

// Same order as the index lookup, by name: fault injection, then the device tree, then a named IRQ
// resource, with a start of 0 turned into `-EINVAL`.
int platform_get_irq_byname_optional(struct platform_device *dev, const char *name)
{
	int ret;
	if (vesk::fault::inject(vesk::fault::Resource::IrqLookup))
		return -ENXIO;
	if (dev->dev.of_node) {
		ret = of_irq_get_byname(dev->dev.of_node, name);
		if (ret > 0 || ret == -EPROBE_DEFER)
			return ret;
	}
	struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	if (r) {
		if (!r->start) {
			vesk::report_bug("warning", "0 is an invalid IRQ number");
			return -EINVAL;
		}
		return (int)r->start;
	}
	return -ENXIO;
}

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	int ret = platform_get_irq_byname_optional(dev, name);
	if (ret < 0)
		return dev_err_probe(&dev->dev, ret, "IRQ %s not found\n", name);
	return ret;
}

// Counts indices upward from 0 until the first failed lookup. A gap ends the count, and a deferral
// also counts as failure, so the result can be short while a provider is still missing.
int platform_irq_count(struct platform_device *dev)
{
	int nr = 0;
	while (platform_get_irq_optional(dev, (unsigned int)nr) >= 0)
		nr++;
	return nr;
}

// A resource that is not found is null. That null is still stored through `res` and passed on to
// `devm_ioremap_resource`.
void __iomem *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index,
						     struct resource **res)
{
	struct resource *r = platform_get_resource(pdev, IORESOURCE_MEM, index);
	if (res)
		*res = r;
	return devm_ioremap_resource(&pdev->dev, r);
}

void __iomem *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index)
{
	return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void __iomem *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name)
{
	struct resource *res = platform_get_resource_byname(pdev, IORESOURCE_MEM, name);
	return devm_ioremap_resource(&pdev->dev, res);
}

// The name is copied, so the caller's string need not outlive the device. The id is stored as
// given, and `PLATFORM_DEVID_AUTO` is resolved only in `platform_device_add`. The release callback
// is set after `device_initialize`, so the last `put_device` frees the object.
struct platform_device *platform_device_alloc(const char *name, int id)
{
	auto *o = new PlatformObject;
	o->name = name ? name : "";
	o->pdev.name = o->name.c_str();
	o->pdev.id = id;
	device_initialize(&o->pdev.dev);
	o->pdev.dev.release = platform_device_release;
	setup_dma_masks(&o->pdev);
	parea().objects.insert(o);
	return &o->pdev;
}

int platform_device_add_resources(struct platform_device *pdev, const struct resource *res, unsigned int num)
{
	PlatformObject *o = object_of(pdev);
	if (!o)
		return -EINVAL;
	// Replaces any earlier set. With `num` 0, `pdev->resource` becomes null.
	o->res.assign(res, res + num);
	o->res_names.clear();
	// The strings must not move once their `c_str()` is stored in a resource. Reserving `num`
	// slots up front means `emplace_back` never reallocates, so short, inline-stored names stay
	// valid.
	o->res_names.reserve(num);
	for (auto &r : o->res) {
		if (r.name) {
			o->res_names.emplace_back(r.name);
			r.name = o->res_names.back().c_str();
		}
	}
	pdev->resource = o->res.empty() ? nullptr : o->res.data();
	pdev->num_resources = num;
	return 0;
}

// Null data clears the platform data; otherwise `size` bytes are copied. The old copy is freed
// only after the new one exists, so an allocation failure leaves the previous data in place.
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	PlatformObject *o = object_of(pdev);
	if (!o)
		return -EINVAL;
	void *d = nullptr;
	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(o->pdata);
	o->pdata = d;
	pdev->dev.platform_data = d;
	return 0;
}

// A device without a parent goes under the platform root. Naming examples: NONE gives "serial";
// AUTO gives "serial.0.auto" the first time; any other id, such as 3, gives "serial.3".
int platform_device_add(struct platform_device *pdev)
{
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	switch (pdev->id) {
	case PLATFORM_DEVID_NONE:
		dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO:
		// One counter is shared across all names and never goes back. Automatic ids therefore stay
		// unique within the area, even after removals.
		pdev->id = parea().next_auto_id++;
		pdev->id_auto = true;
		dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	default:
		dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	}
	return device_add(&pdev->dev);
}

void platform_device_del(struct platform_device *pdev)
{
	if (pdev)
		device_del(&pdev->dev);
}

void platform_device_put(struct platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}

// For devices not made by `platform_device_alloc`. No release callback is set here, and
// `object_of` will not find the device, so the add-resources and add-data helpers return `-EINVAL`
// for it.
int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	setup_dma_masks(pdev);
	return platform_device_add(pdev);
}

// The device is taken off the bus first. The put may then drop the last reference and free an
// allocated device.
void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

// Every failure after allocation goes through `platform_device_put`, so the release callback frees
// the object; the error is returned as an `ERR_PTR`. A null parent is allowed and becomes the
// platform root.
struct platform_device *platform_device_register_resndata(struct device *parent, const char *name, int id,
							  const struct resource *res, unsigned int num,
							  const void *data, size_t size)
{
	platform_device *pdev = platform_device_alloc(name, id);
	pdev->dev.parent = parent;
	int ret = platform_device_add_resources(pdev, res, num);
	if (!ret)
		ret = platform_device_add_data(pdev, data, size);
	if (!ret)
		ret = platform_device_add(pdev);
	if (ret) {
		platform_device_put(pdev);
		return (platform_device *)ERR_PTR(ret);
	}
	return pdev;
}

int platform_driver_register(struct platform_driver *drv)
{
	drv->driver.bus = &platform_bus_type;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv)
{
	driver_unregister(&drv->driver);
}

// A one-shot probe: the driver is registered with deferral refused and without bind/unbind files.
// Clearing `drv->probe` afterwards means devices added later never reach it. If no device bound,
// the driver is unregistered and `-ENODEV` is returned.
int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *))
{
	drv->probe = probe;
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	int ret = platform_driver_register(drv);
	if (ret)
		return ret;
	bool bound = false;
	// The callback stops the walk at the first device; all it needs to know is that one exists.
	driver_for_each_device(&drv->driver, nullptr, &bound, [](struct device *, void *b) {
		*(bool *)b = true;
		return 1;
	});
	drv->probe = nullptr;
	if (!bound) {
		platform_driver_unregister(drv);
		return -ENODEV;
	}
	return 0;
}
