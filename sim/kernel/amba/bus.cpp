// The AMBA bus: PrimeCell peripherals found in the device tree, identified by
// the peripheral and cell ID registers in the last 32 bytes of their window
// (read with the bus clock "apb_pclk" running), and drivers matched against
// those IDs. A bound device keeps its bus clock on until it is unbound.
#include <linux/amba/bus.h>

#include <linux/clk.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"

namespace {

// Returns the first entry whose masked id equals the device's masked periphid. The table ends at
// an entry with mask 0, and a null table finds nothing. Example: id 0x00041011 with mask
// 0x000fffff matches periphid 0x00341011, since both mask to 0x41011.
const struct amba_id *amba_lookup(const struct amba_id *table, struct amba_device *dev)
{
	for (; table && table->mask; table++)
		if ((table->id & table->mask) == (dev->periphid & table->mask))
			return table;
	return nullptr;
}

// Returns the enabled clock or an ERR_PTR; when enabling fails the reference is dropped, so the
// caller holds nothing.
struct clk *amba_get_enable_pclk(struct amba_device *pcdev)
{
	struct clk *pclk = clk_get(&pcdev->dev, "apb_pclk");
	if (IS_ERR(pclk))
		return pclk;
	int ret = clk_prepare_enable(pclk);
	if (ret) {
		clk_put(pclk);
		return static_cast<struct clk *>(ERR_PTR(ret));
	}
	return pclk;
}

void amba_put_disable_pclk(struct clk *pclk)
{
	clk_disable_unprepare(pclk);
	clk_put(pclk);
}

// The ID registers: four bytes each, the low 8 bits of consecutive words.
int amba_read_periphid(struct amba_device *dev)
{
	struct clk *pclk = amba_get_enable_pclk(dev);
	if (IS_ERR(pclk))
		return (int)PTR_ERR(pclk);
	// The ID registers are found from the end of the window, so the resource size must cover the
	// whole window.
	resource_size_t size = resource_size(&dev->res);
	void __iomem *base = ioremap(dev->res.start, size);
	if (!base) {
		amba_put_disable_pclk(pclk);
		return -ENOMEM;
	}
	u32 pid = 0, cid = 0;
	// Example: low bytes 0x11, 0x10, 0x04, 0x00 at size - 0x20 onward give pid 0x00041011.
	for (unsigned int i = 0; i < 4; i++)
		pid |= (readl((u8 __iomem *)base + size - 0x20 + 4 * i) & 255) << (i * 8);
	for (unsigned int i = 0; i < 4; i++)
		cid |= (readl((u8 __iomem *)base + size - 0x10 + 4 * i) & 255) << (i * 8);
	// The clock is released right after the read; amba_probe takes it again for the binding.
	iounmap(base);
	amba_put_disable_pclk(pclk);
	// Only a known cell ID sets periphid; otherwise a periphid set earlier still decides the
	// result, and a zero one gives -ENODEV.
	if (cid == AMBA_CID || cid == CORESIGHT_CID) {
		dev->periphid = pid;
		dev->cid = cid;
	}
	return dev->periphid ? 0 : -ENODEV;
}

int amba_match(struct device *dev, const struct device_driver *drv)
{
	struct amba_device *pcdev = to_amba_device(dev);
	const struct amba_driver *pcdrv = to_amba_driver(drv);
	// A zero periphid means the IDs are not read yet: they are read on the first match attempt. A
	// deferral is passed up so the device waits, and any other failure is just no match.
	if (!pcdev->periphid) {
		int ret = amba_read_periphid(pcdev);
		// A clock not there yet: try again once more providers came.
		if (ret == -EPROBE_DEFER)
			return ret;
		if (ret)
			return 0;
	}
	// driver_override skips the ID table: only the driver with that name matches.
	if (pcdev->driver_override)
		return !strcmp(pcdev->driver_override, drv->name);
	return amba_lookup(pcdrv->id_table, pcdev) != nullptr;
}

int amba_probe(struct device *dev)
{
	struct amba_device *pcdev = to_amba_device(dev);
	struct amba_driver *pcdrv = to_amba_driver(dev->driver);
	// With driver_override the lookup can find nothing, and the driver's probe then gets a null
	// id.
	const struct amba_id *id = amba_lookup(pcdrv->id_table, pcdev);
	// The clock stays on for the whole binding, kept in pcdev->pclk; a failed probe releases it
	// here and amba_remove releases it on unbind.
	struct clk *pclk = amba_get_enable_pclk(pcdev);
	if (IS_ERR(pclk))
		return (int)PTR_ERR(pclk);
	pcdev->pclk = pclk;
	int ret = pcdrv->probe ? pcdrv->probe(pcdev, id) : -ENODEV;
	if (ret) {
		pcdev->pclk = nullptr;
		amba_put_disable_pclk(pclk);
	}
	return ret;
}

void amba_remove(struct device *dev)
{
	struct amba_device *pcdev = to_amba_device(dev);
	struct amba_driver *drv = to_amba_driver(dev->driver);
	if (drv->remove)
		drv->remove(pcdev);
	// The clock goes off only after the driver's remove, so remove can still reach the registers.
	if (pcdev->pclk) {
		amba_put_disable_pclk(pcdev->pclk);
		pcdev->pclk = nullptr;
	}
}

void amba_shutdown(struct device *dev)
{
	if (!dev->driver)
		return;
	struct amba_driver *drv = to_amba_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_amba_device(dev));
}

void amba_device_release(struct device *dev)
{
	struct amba_device *d = to_amba_device(dev);
	// Drops the device's node reference, then frees the struct that amba_device_alloc allocated.
	of_node_put(dev->of_node);
	kfree(d);
}

// Registers the bus as a boot hook; driver_register refuses drivers for a bus not yet registered.
vesk::BootHook amba_boot(21, [] { bus_register(&amba_bustype); });

} // namespace

const struct bus_type amba_bustype = {
	.name = "amba",
	.match = amba_match,
	.probe = amba_probe,
	.remove = amba_remove,
	.shutdown = amba_shutdown,
};

int amba_driver_register(struct amba_driver *drv)
{
	if (!drv->probe)
		return -EINVAL;
	drv->drv.bus = &amba_bustype;
	return driver_register(&drv->drv);
}

void amba_driver_unregister(struct amba_driver *drv)
{
	driver_unregister(&drv->drv);
}

struct amba_device *amba_device_alloc(const char *name, resource_size_t base, size_t size)
{
	// Zeroed, so periphid starts at 0 and the IDs are read on the first match.
	auto *dev = static_cast<amba_device *>(kzalloc(sizeof(amba_device), GFP_KERNEL));
	if (!dev)
		return nullptr;
	device_initialize(&dev->dev);
	if (name)
		dev_set_name(&dev->dev, "%s", name);
	dev->dev.release = amba_device_release;
	dev->dev.bus = &amba_bustype;
	// A 32-bit DMA mask; dma_mask points at coherent_dma_mask, so the two stay equal.
	dev->dev.coherent_dma_mask = 0xffffffffULL;
	dev->dev.dma_mask = &dev->dev.coherent_dma_mask;
	// The name can still change before the add, so amba_device_add sets it again.
	dev->res.name = dev_name(&dev->dev);
	dev->res.start = base;
	// The end is inclusive: base 0x1000 with size 0x1000 gives end 0x1fff.
	dev->res.end = base + size - 1;
	dev->res.flags = IORESOURCE_MEM;
	return dev;
}

// The resource argument is not used; the window given to amba_device_alloc is the one registered.
int amba_device_add(struct amba_device *dev, struct resource *)
{
	dev->res.name = dev_name(&dev->dev);
	return device_add(&dev->dev);
}

void amba_device_put(struct amba_device *dev)
{
	put_device(&dev->dev);
}

void amba_device_unregister(struct amba_device *dev)
{
	device_unregister(&dev->dev);
}

int amba_request_regions(struct amba_device *dev, const char *name)
{
	// Without a name the bound driver's name is used, so that form needs a bound device.
	if (!name)
		name = dev->dev.driver->name;
	// -EBUSY when any part of the window is already claimed.
	return request_mem_region(dev->res.start, resource_size(&dev->res), name) ? 0 : -EBUSY;
}

void amba_release_regions(struct amba_device *dev)
{
	release_mem_region(dev->res.start, resource_size(&dev->res));
}
