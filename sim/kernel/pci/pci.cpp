// The PCI bus: enumeration behind a host bridge (bus numbers, BARs from the
// bridge's memory windows, legacy interrupts through "interrupt-map"), driver
// matching, the bus's system-sleep handling and its sysfs view.
#include <linux/delay.h>
#include <linux/of.h>
#include <linux/of_irq.h>
#include <linux/pci.h>
#include <linux/pm_wakeup.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"
#include "core/module_context.h"
#include "module/loader.h"
#include "pci_internal.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A device found after boot loads its driver by its alias, as udev would.
struct AliasWork {
	// Work item queued by request_driver and run by alias_work on the system workqueue.
	struct work_struct work;
	// Holds a reference taken in request_driver, which alias_work drops when it finishes.
	struct pci_dev *dev;
};

// Per-kernel PCI state: pci_host_probe appends each bridge, setup_device appends each function,
// and request_driver tracks queued alias work until it runs.
struct PciArea : vesk::Area {
	std::vector<pci_host_bridge *> bridges;
	std::vector<pci_dev *> devices; // in scan order
	// Work still queued when the machine ends is freed by the destructor, together with the device
	// it holds.
	std::set<AliasWork *> pending_alias_work;
	// A machine that ends with its buses still up frees what they hold.
	~PciArea() override
	{
		// A set, so a device that is both in the list and in pending work is freed only once.
		std::set<pci_dev *> left(devices.begin(), devices.end());
		for (AliasWork *w : pending_alias_work) {
			left.insert(w->dev);
			kfree(w);
		}
		for (pci_dev *dev : left) {
			// A bridge function owns the child bus it was given in scan_bridge.
			kfree(dev->subordinate);
			kfree(dev);
		}
		// Root buses not taken down through pci_remove_root_bus are still attached to their bridge
		// here.
		for (pci_host_bridge *bridge : bridges)
			if (bridge->bus)
				kfree(bridge->bus);
	}
};

PciArea &area()
{
	return vesk::Kernel::get().area<PciArea>();
}

u32 cell(const __be32 &p)
{
	// Reads one big-endian device-tree cell as a host-order u32.
	return (u32)of_read_number(&p, 1);
}

bool id_field(u32 want, u32 have)
{
	// PCI_ANY_ID in a table entry matches any value of that field.
	return want == (u32)PCI_ANY_ID || want == have;
}

int pci_bus_match(struct device *dev, const struct device_driver *drv)
{
	return pci_match_id(to_pci_driver(drv)->id_table, to_pci_dev(dev)) != nullptr;
}

int pci_device_probe(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	struct pci_driver *drv = to_pci_driver(dev->driver);
	const struct pci_device_id *id = pci_match_id(drv->id_table, pdev);
	// pdev->driver is set before probe, so the driver's probe can already see it, and it is
	// cleared again if probe fails.
	if (!id || !drv->probe)
		return -ENODEV;
	pdev->driver = drv;
	int ret = drv->probe(pdev, id);
	if (ret)
		pdev->driver = nullptr;
	return ret;
}

void pci_device_remove(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	if (pdev->driver && pdev->driver->remove)
		pdev->driver->remove(pdev);
	// The driver pointer is cleared even when the driver has no remove callback.
	pdev->driver = nullptr;
}

void pci_device_shutdown(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	if (pdev->driver && pdev->driver->shutdown)
		pdev->driver->shutdown(pdev);
}

const struct dev_pm_ops *driver_pm(struct device *dev)
{
	// Null while no driver is bound, so every handler below then does only the bus's own part.
	return dev->driver ? dev->driver->pm : nullptr;
}

int pm_suspend(struct device *dev)
{
	const struct dev_pm_ops *pm = driver_pm(dev);
	// Cleared here so pm_suspend_noirq can tell whether the driver called pci_save_state during
	// suspend, since that call sets the flag again.
	to_pci_dev(dev)->state_saved = 0;
	return pm && pm->suspend ? pm->suspend(dev) : 0;
}

int pm_resume(struct device *dev)
{
	const struct dev_pm_ops *pm = driver_pm(dev);
	return pm && pm->resume ? pm->resume(dev) : 0;
}

// The kernel saves the state and puts the function into D3hot unless its
// driver did either itself.
int pm_suspend_noirq(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	if (pm && pm->suspend_noirq) {
		if (int ret = pm->suspend_noirq(dev))
			return ret;
	}
	// The kernel saves the state only if the driver didn't. Functions with a subordinate bus
	// (bridges) stay powered, and only a function still in D0 is moved to D3hot.
	if (!pdev->state_saved) {
		pci_save_state(pdev);
		if (pdev->current_state == PCI_D0 && !pdev->subordinate)
			pci_set_power_state(pdev, PCI_D3hot);
	}
	return 0;
}

int pm_resume_noirq(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// Back to D0 first, because leaving D3hot may reset the function and would undo registers
	// restored before it. pci_restore_state does nothing if no state was saved.
	pci_set_power_state(pdev, PCI_D0);
	pci_restore_state(pdev);
	const struct dev_pm_ops *pm = driver_pm(dev);
	return pm && pm->resume_noirq ? pm->resume_noirq(dev) : 0;
}

// Suspend, hibernation freeze and poweroff share one path, and resume, thaw and restore share the
// other.
const struct dev_pm_ops pci_dev_pm_ops = {
	.suspend = pm_suspend,
	.resume = pm_resume,
	.freeze = pm_suspend,
	.thaw = pm_resume,
	.poweroff = pm_suspend,
	.restore = pm_resume,
	.suspend_noirq = pm_suspend_noirq,
	.resume_noirq = pm_resume_noirq,
	.freeze_noirq = pm_suspend_noirq,
	.thaw_noirq = pm_resume_noirq,
	.poweroff_noirq = pm_suspend_noirq,
	.restore_noirq = pm_resume_noirq,
};

// The 24-bit class is split into base class, subclass and programming interface. For example,
// class 0x028000 gives "bc02sc80i00". The whole string is 53 characters, so it fits the buffer.
std::string modalias(const struct pci_dev *pdev)
{
	char buf[80];
	snprintf(buf, sizeof(buf), "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor,
		 pdev->device, pdev->subsystem_vendor, pdev->subsystem_device, (pdev->class_ >> 16) & 0xff,
		 (pdev->class_ >> 8) & 0xff, pdev->class_ & 0xff);
	return buf;
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s\n", modalias(to_pci_dev(dev)).c_str());
}

// The whole 256-byte header and capability area, as lspci -xxx reads it.
ssize_t config_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// 64 dword reads. v starts as all ones, so a read that leaves it untouched shows as 0xff
	// bytes. The output is 256 raw bytes in host byte order, not text.
	for (int where = 0; where < 256; where += 4) {
		u32 v = 0xffffffff;
		pci_read_config_dword(pdev, where, &v);
		memcpy(buf + where, &v, 4);
	}
	return 256;
}

// One line per BAR and then the ROM: start, end and flags, as lspci -v sizes them.
ssize_t resource_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	ssize_t len = 0;
	// The loop runs one step past the resource array, and that last step prints a line of zeros.
	// An entry whose end is 0 (never assigned) also prints as zeros. The output is limited to one
	// page.
	for (int i = 0; i < PCI_NUM_RESOURCES + 1; i++) {
		const struct resource *r = i < PCI_NUM_RESOURCES ? &pdev->resource[i] : nullptr;
		unsigned long long start = r && r->end ? r->start : 0, end = r && r->end ? r->end : 0;
		unsigned long long flags = r && r->end ? r->flags : 0;
		len += snprintf(buf + len, PAGE_SIZE - (size_t)len, "0x%016llx 0x%016llx 0x%016llx\n", start, end, flags);
	}
	return len;
}

// Generates field##_show, the name that DEVICE_ATTR_RO(field) expects for its show function.
#define HEX_ATTR(field, fmt)                                                                   \
	ssize_t field##_show(struct device *dev, struct device_attribute *, char *buf)          \
	{                                                                                       \
		return sysfs_emit(buf, fmt "\n", to_pci_dev(dev)->field);                       \
	}
HEX_ATTR(vendor, "0x%04x")
HEX_ATTR(device, "0x%04x")
HEX_ATTR(class_, "0x%06x")
HEX_ATTR(irq, "%u")

DEVICE_ATTR_RO(modalias);
DEVICE_ATTR_RO(config);
DEVICE_ATTR_RO(vendor);
DEVICE_ATTR_RO(device);
DEVICE_ATTR_RO(irq);
DEVICE_ATTR_RO(resource);
// The struct field is class_ because class is a C++ keyword, so this attribute is built by hand to
// get the file name "class" with class__show.
struct device_attribute dev_attr_class = __ATTR(class, 0444, class__show, nullptr);

struct attribute *pci_dev_attrs[] = {
	&dev_attr_modalias.attr, &dev_attr_config.attr, &dev_attr_vendor.attr, &dev_attr_device.attr,
	&dev_attr_class.attr,    &dev_attr_irq.attr,    &dev_attr_resource.attr, nullptr,
};
const struct attribute_group pci_dev_group = {.attrs = pci_dev_attrs};
// Attached through the bus's dev_groups, so every device added to the bus gets these files.
const struct attribute_group *pci_dev_groups[] = {&pci_dev_group, nullptr};

vesk::BootHook pci_boot(21, [] { bus_register(&pci_bus_type); });

} // namespace

// The bus callbacks wrap the pci_driver callbacks and keep pdev->driver in step with the driver
// core's binding.
const struct bus_type pci_bus_type = {
	.name = "pci",
	.dev_groups = pci_dev_groups,
	.match = pci_bus_match,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
	.pm = &pci_dev_pm_ops,
};

// The table ends at the first entry whose vendor, subvendor and class_mask are all zero, and the
// first matching entry wins. For the class, only the bits in class_mask must agree. For example,
// class_ 0x020000 with mask 0xff0000 matches any device of class 0x02xxxx.
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids)
		return nullptr;
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
		if (id_field(ids->vendor, dev->vendor) && id_field(ids->device, dev->device) &&
		    id_field(ids->subvendor, dev->subsystem_vendor) &&
		    id_field(ids->subdevice, dev->subsystem_device) &&
		    !((ids->class_ ^ dev->class_) & ids->class_mask))
			return ids;
	}
	return nullptr;
}

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	// The name, bus and owner must be set before driver_register so the core matches this driver
	// against PCI devices.
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	return driver_register(&drv->driver);
}

void pci_unregister_driver(struct pci_driver *drv)
{
	driver_unregister(&drv->driver);
}

/* Config space */

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
	// Dword accesses must be 4-aligned and word accesses 2-aligned, while bytes are never checked.
	// Errors are PCIBIOS codes, not errnos.
	if (where & 3)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	return bus->ops->read(bus, devfn, where, 4, val);
}

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
	// Preset to all ones, so if the ops leave it untouched the caller sees 0xffff, the value an
	// absent function reads as.
	u32 v = 0xffffffff;
	if (where & 1)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	int ret = bus->ops->read(bus, devfn, where, 2, &v);
	*val = (u16)v;
	return ret;
}

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
	u32 v = 0xffffffff;
	int ret = bus->ops->read(bus, devfn, where, 1, &v);
	*val = (u8)v;
	return ret;
}

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val)
{
	if (where & 3)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	return bus->ops->write(bus, devfn, where, 4, val);
}

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val)
{
	if (where & 1)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	return bus->ops->write(bus, devfn, where, 2, val);
}

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val)
{
	return bus->ops->write(bus, devfn, where, 1, val);
}

// The device accessors forward to the bus accessors with the device's own devfn.
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

// map_bus comes from the host driver and gives the MMIO address of (devfn, where). A null address
// reads as all ones and returns "not found". Any size other than 1 or 2 is a 32-bit access.
int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where);
	if (!addr) {
		*val = 0xffffffff;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	if (size == 1)
		*val = readb(addr);
	else if (size == 2)
		*val = readw(addr);
	else
		*val = readl(addr);
	return PCIBIOS_SUCCESSFUL;
}

int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void __iomem *addr = bus->ops->map_bus(bus, devfn, where);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 1)
		writeb(val, addr);
	else if (size == 2)
		writew(val, addr);
	else
		writel(val, addr);
	return PCIBIOS_SUCCESSFUL;
}

// Walks the capability list only if the status register says one exists. Returns the dword-aligned
// offset of the first capability with this ID, or 0.
u8 pci_find_capability(struct pci_dev *dev, int cap)
{
	u16 status = 0;
	pci_read_config_word(dev, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	u8 pos = 0;
	pci_read_config_byte(dev, PCI_CAPABILITY_LIST, &pos);
	// A pointer below 0x40 lies inside the standard header and ends the chain. 48 is the most
	// dword-aligned entries that fit in the 192 bytes after the header, so a cyclic list can't
	// loop forever.
	for (int ttl = 48; pos >= 0x40 && ttl; ttl--) {
		u16 ent = 0;
		pci_read_config_word(dev, pos & ~3, &ent);
		if ((ent & 0xff) == cap)
			return pos & ~3;
		pos = ent >> 8;
	}
	return 0;
}

/* Enabling and power */

int pci_enable_device(struct pci_dev *dev)
{
	// Counted: only the first enable turns on memory decoding and D0. I/O decoding and bus
	// mastering are left as they are.
	if (dev->enable_cnt++)
		return 0;
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY);
	return pci_set_power_state(dev, PCI_D0);
}

void pci_disable_device(struct pci_dev *dev)
{
	// An extra disable at count 0 is ignored. Only the last one clears bus mastering, and memory
	// decoding stays on.
	if (dev->enable_cnt <= 0 || --dev->enable_cnt)
		return;
	pci_clear_master(dev);
}

static void set_master(struct pci_dev *dev, bool on)
{
	u16 cmd = 0;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	// The register is written only if the bit actually changes, but is_busmaster is recorded
	// either way.
	u16 want = on ? cmd | PCI_COMMAND_MASTER : cmd & ~PCI_COMMAND_MASTER;
	if (want != cmd)
		pci_write_config_word(dev, PCI_COMMAND, want);
	dev->is_busmaster = on;
}

void pci_set_master(struct pci_dev *dev)
{
	set_master(dev, true);
}

void pci_clear_master(struct pci_dev *dev)
{
	set_master(dev, false);
}

int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
	// Without a PM capability, and for states past D3hot, this does nothing and still returns 0.
	if (!dev->pm_cap || state > PCI_D3hot)
		return 0;
	u16 csr = 0;
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	pci_power_t now = csr & PCI_PM_CTRL_STATE_MASK;
	if (now == state) {
		dev->current_state = state;
		return 0;
	}
	// Only the state bits are replaced, and the other bits of PMCSR are written back as read.
	csr = (csr & ~PCI_PM_CTRL_STATE_MASK) | state;
	pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
	/* D3hot to or from: the function needs 10 ms. */
	if (state == PCI_D3hot || now == PCI_D3hot)
		msleep(10);
	// Read back so current_state holds what the function actually took. A refusal is only logged,
	// and 0 is returned anyway.
	pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
	dev->current_state = csr & PCI_PM_CTRL_STATE_MASK;
	if (dev->current_state != state)
		pci_info(dev, "refused to change power state from D%d to D%d\n", now, state);
	return 0;
}

int pci_save_state(struct pci_dev *dev)
{
	// Saves the 64-byte standard header only. Capability registers are not saved.
	for (int i = 0; i < 16; i++)
		pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
	dev->state_saved = 1;
	return 0;
}

void pci_restore_state(struct pci_dev *dev)
{
	if (!dev->state_saved)
		return;
	/* Command last, so the BARs are in place before decoding starts. */
	for (int i = 15; i >= 0; i--) {
		// Only dwords that differ are rewritten. Clearing state_saved afterwards makes a second
		// restore do nothing.
		u32 now = 0;
		pci_read_config_dword(dev, i * 4, &now);
		if (now != dev->saved_config_space[i])
			pci_write_config_dword(dev, i * 4, dev->saved_config_space[i]);
	}
	dev->state_saved = 0;
}

bool pci_pme_capable(struct pci_dev *dev, pci_power_t state)
{
	if (!dev->pm_cap)
		return false;
	// Bit n of pme_support stands for Dn. For example, PME from D3hot is bit 3.
	return !!(dev->pme_support & (1 << state));
}

/* Host bridges and enumeration */

namespace {

// Empty on purpose: the bridge's memory belongs to the devres entry and is freed in
// devm_bridge_release.
void bridge_release(struct device *) {}

void devm_bridge_release(struct device *, void *res)
{
	// The devres payload is a pointer to the bridge, stored by devm_pci_alloc_host_bridge.
	struct pci_host_bridge *bridge = *(struct pci_host_bridge **)res;
	/* A host driver that left its bus up: the bus goes with the bridge. */
	if (bridge->bus)
		pci_remove_root_bus(bridge->bus);
	kfree(bridge);
}

void pci_dev_release(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	// Runs at the last put, and takes the device out of the list so lookups and scans no longer
	// see it.
	std::erase(area().devices, pdev);
	kfree(pdev);
}

struct pci_bus *alloc_bus(struct pci_bus *parent, struct pci_ops *ops, void *sysdata, int nr)
{
	// primary starts equal to the bus's own number, and scan_bridge overrides it for child buses.
	// busn_end stays 0xff until a scan narrows it.
	auto *bus = static_cast<struct pci_bus *>(kzalloc(sizeof(struct pci_bus), GFP_KERNEL));
	if (!bus)
		return nullptr;
	bus->parent = parent;
	bus->ops = ops;
	bus->sysdata = sysdata;
	bus->number = bus->primary = (unsigned char)nr;
	bus->busn_end = 0xff;
	return bus;
}

// Legacy interrupt: swizzle the pin up to the root bus, then look the slot
// and pin up in the host bridge node's "interrupt-map".
unsigned int map_legacy_irq(struct pci_host_bridge *bridge, struct pci_dev *dev)
{
	// Pins 1 to 4 are INTA to INTD, and 0 means no interrupt. The pin is stored even when no IRQ
	// results.
	u8 pin = 0;
	pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	dev->pin = pin;
	if (!pin || pin > 4)
		return 0;
	struct pci_dev *d = dev;
	while (d->bus->self) {
		// Standard swizzle at each bridge. For example, INTA (1) from slot 2 becomes ((0+2)%4)+1 =
		// 3, INTC, at the bridge. The loop stops at the function on the root bus, whose address is
		// then looked up.
		pin = (u8)(((pin - 1 + PCI_SLOT(d->devfn)) % 4) + 1);
		d = d->bus->self;
	}
	// The map is read from the host controller's node, the parent of the bridge device.
	struct device_node *np = bridge->dev.parent ? bridge->dev.parent->of_node : nullptr;
	if (!np)
		return 0;
	int len = 0;
	auto *map = static_cast<const __be32 *>(of_get_property(np, "interrupt-map", &len));
	if (!map)
		return 0;
	// If interrupt-map-mask is absent the mask stays all ones, so every cell must match exactly.
	u32 mask[4] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
	of_property_read_u32_array(np, "interrupt-map-mask", mask, 4);
	// Three cells of PCI unit address (bus in bits 23:16, devfn in bits 15:8) and then the pin.
	u32 key[4] = {(u32)d->bus->number << 16 | (u32)d->devfn << 8, 0, 0, pin};
	int cells = len / 4;
	// An entry is 4 child cells, a phandle, the parent's #address-cells cells and then its
	// #interrupt-cells cells. Its length depends on the parent, so the parent is looked up even
	// for entries that miss.
	for (int i = 0; i + 5 <= cells;) {
		bool hit = true;
		for (int k = 0; k < 4; k++)
			hit = hit && ((cell(map[i + k]) & mask[k]) == (key[k] & mask[k]));
		struct device_node *parent = of_find_node_by_phandle(cell(map[i + 4]));
		u32 pcells = 0, paddr = 0;
		// Without a parent and its #interrupt-cells the entry length is unknown, so the whole
		// lookup gives up.
		if (!parent || of_property_read_u32(parent, "#interrupt-cells", &pcells)) {
			of_node_put(parent);
			return 0;
		}
		// A parent without #address-cells contributes no unit-address cells.
		of_property_read_u32(parent, "#address-cells", &paddr);
		int spec = i + 5 + (int)paddr;
		if (hit) {
			struct of_phandle_args args = {};
			args.np = parent;
			args.args_count = (int)pcells;
			// A specifier that runs past the end of the property is cut short.
			for (u32 k = 0; k < pcells && spec + (int)k < cells; k++)
				args.args[k] = cell(map[spec + k]);
			// irq_create_of_mapping's 0 on failure is passed through as "no IRQ".
			unsigned int irq = irq_create_of_mapping(&args);
			of_node_put(parent);
			return irq;
		}
		of_node_put(parent);
		// Moves to the next entry, using the length worked out from this entry's parent.
		i = spec + (int)pcells;
	}
	return 0;
}

struct pci_dev *setup_device(struct pci_bus *bus, unsigned int devfn)
{
	u32 id = 0xffffffff;
	// A failed read, all ones, all zeros, or vendor 0xffff all mean no function here.
	if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, &id) || id == 0xffffffff || id == 0 ||
	    (id & 0xffff) == 0xffff)
		return nullptr;
	auto *dev = static_cast<struct pci_dev *>(kzalloc(sizeof(struct pci_dev), GFP_KERNEL));
	if (!dev)
		return nullptr;
	dev->bus = bus;
	dev->devfn = devfn;
	dev->vendor = id & 0xffff;
	dev->device = id >> 16;
	u32 cr = 0;
	pci_read_config_dword(dev, PCI_CLASS_REVISION, &cr);
	dev->revision = cr & 0xff;
	// The upper 24 bits: base class, subclass and programming interface.
	dev->class_ = cr >> 8;
	pci_read_config_byte(dev, PCI_HEADER_TYPE, &dev->hdr_type);
	// Only type-0 headers have subsystem IDs, so bridges keep 0. Bit 7, the multi-function flag,
	// is masked off.
	if ((dev->hdr_type & 0x7f) == PCI_HEADER_TYPE_NORMAL) {
		pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
	}
	// Assumed D0 unless a PM capability reports otherwise below.
	dev->current_state = PCI_D0;
	dev->pm_cap = pci_find_capability(dev, PCI_CAP_ID_PM);
	dev->pcie_cap = pci_find_capability(dev, PCI_CAP_ID_EXP);
	device_initialize(&dev->dev);
	dev->dev.bus = &pci_bus_type;
	// A function on a child bus hangs under its bridge function, and a function on a root bus
	// under the host bridge device.
	dev->dev.parent = bus->self ? &bus->self->dev : bus->bridge;
	dev->dev.release = pci_dev_release;
	dev->dev.coherent_dma_mask = 0xffffffffULL;
	// The domain is always 0, giving names such as "0000:01:00.0".
	dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", 0, bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn));
	if (dev->pm_cap) {
		u16 pmc = 0;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_PMC, &pmc);
		// Shifted so bit n stands for Dn, the layout pci_pme_capable tests.
		dev->pme_support = (pmc & PCI_PM_CAP_PME_MASK) >> PCI_PM_CAP_PME_SHIFT;
		u16 csr = 0;
		pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
		dev->current_state = csr & PCI_PM_CTRL_STATE_MASK;
		if (dev->pme_support)
			device_set_wakeup_capable(&dev->dev, true);
	}
	// Listed now, but device_add happens later in pci_host_probe once resources and IRQs are set.
	area().devices.push_back(dev);
	pci_info(dev, "[%04x:%04x] type %02x class 0x%06x\n", dev->vendor, dev->device, dev->hdr_type & 0x7f,
		 dev->class_);
	return dev;
}

int scan_bus(struct pci_host_bridge *bridge, struct pci_bus *bus, int next_busnr);

int scan_bridge(struct pci_host_bridge *bridge, struct pci_dev *dev, int next_busnr)
{
	// child_ops, when set, serves every bus below the root.
	struct pci_bus *child =
		alloc_bus(dev->bus, bridge->child_ops ? bridge->child_ops : bridge->ops, bridge->sysdata, next_busnr);
	if (!child)
		return next_busnr;
	child->self = dev;
	child->primary = dev->bus->number;
	dev->subordinate = child;
	/* Open the whole range while scanning, then close it at the last bus found. */
	pci_write_config_dword(dev, PCI_PRIMARY_BUS,
			       (u32)dev->bus->number | (u32)next_busnr << 8 | (u32)bridge->bus_end << 16);
	// PCI_PRIMARY_BUS holds the primary, secondary and subordinate numbers in bytes 0 to 2.
	// Example: bus 0, next 1 and bus_end 0xff write 0x00ff0100. If no bridge lies below, scan_bus
	// returns 2, last is 1, the register becomes 0x00010100, and 2 is returned.
	int last = scan_bus(bridge, child, next_busnr + 1) - 1;
	child->busn_end = (unsigned char)last;
	pci_write_config_dword(dev, PCI_PRIMARY_BUS,
			       (u32)dev->bus->number | (u32)next_busnr << 8 | (u32)last << 16);
	return last + 1;
}

// Returns the next free bus number.
int scan_bus(struct pci_host_bridge *bridge, struct pci_bus *bus, int next_busnr)
{
	// Depth-first: a bridge's whole subtree is numbered before its siblings are scanned.
	for (unsigned int devfn = 0; devfn < 256; devfn++) {
		if (bus->self && PCI_SLOT(devfn))
			break; /* a PCIe link has one device, slot 0 */
		struct pci_dev *dev = setup_device(bus, devfn);
		if (!dev) {
			// Function 0 absent, or not multi-function (header bit 7), skips functions 1 to 7. For
			// example, 0x08 becomes 0x0f, and the loop's increment goes to 0x10.
			if (!PCI_FUNC(devfn))
				devfn += 7;
			continue;
		}
		// A bridge found after the bus numbers reach bus_end is not descended into.
		if ((dev->hdr_type & 0x7f) == PCI_HEADER_TYPE_BRIDGE && next_busnr <= bridge->bus_end)
			next_busnr = scan_bridge(bridge, dev, next_busnr);
		if (!PCI_FUNC(devfn) && !(dev->hdr_type & 0x80))
			devfn += 7;
	}
	return next_busnr;
}

// A bump allocator over one window of the bridge, moving through CPU addresses in scan order.
struct Alloc {
	struct pci_host_bridge *bridge;
	int window;
	u64 next; // CPU address
};

// Sizes and places the memory BARs of a normal function in the window.
void assign_bars(Alloc &a, struct pci_dev *dev)
{
	// Sizing: write all ones, read back the writable mask, and restore the original. Unimplemented
	// BARs (0), all ones, and I/O BARs are skipped.
	for (int bar = 0; bar < 6; bar++) {
		int where = PCI_BASE_ADDRESS_0 + bar * 4;
		u32 orig = 0, sz = 0;
		pci_read_config_dword(dev, where, &orig);
		pci_write_config_dword(dev, where, 0xffffffff);
		pci_read_config_dword(dev, where, &sz);
		pci_write_config_dword(dev, where, orig);
		if (!sz || sz == 0xffffffff || (sz & PCI_BASE_ADDRESS_SPACE_IO))
			continue;
		bool is64 = (sz & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64;
		// Two's complement of the masked value, kept to 32 bits because ~ on a u64 also sets the
		// upper half. Example: 0xfff00000 gives 0x100000, 1 MiB. Only the low dword decides the
		// size.
		u64 size = ~(u64)(sz & PCI_BASE_ADDRESS_MEM_MASK) + 1;
		size &= 0xffffffffULL;
		if (is64) {
			u32 hi_orig = 0, hi = 0;
			pci_read_config_dword(dev, where + 4, &hi_orig);
			pci_write_config_dword(dev, where + 4, 0xffffffff);
			pci_read_config_dword(dev, where + 4, &hi);
			pci_write_config_dword(dev, where + 4, hi_orig);
		}
		// BAR sizes are powers of two, so the start is rounded up to a multiple of the size.
		// Example: next 0x40001000 with size 0x4000 gives 0x40004000.
		u64 start = (a.next + size - 1) & ~(size - 1);
		const struct resource &win = a.bridge->windows[a.window];
		struct resource *r = &dev->resource[bar];
		r->name = pci_name(dev);
		r->flags = IORESOURCE_MEM;
		// On failure the resource keeps its name and flags but start and end stay 0, and the
		// allocator does not move.
		if (a.window >= a.bridge->nr_windows || start + size - 1 > win.end) {
			pci_err(dev, "BAR %d [size %#llx]: can't assign; no space\n", bar,
				(unsigned long long)size);
		} else {
			r->start = start;
			r->end = start + size - 1;
			a.next = start + size;
			// The BAR takes the bus address, that is, the CPU address minus the window offset. Its
			// low 4 type and prefetch bits are kept from the sizing read.
			u64 bus_addr = start - a.bridge->window_offset[a.window];
			pci_write_config_dword(dev, where, (u32)bus_addr | (sz & 0xf));
			if (is64)
				pci_write_config_dword(dev, where + 4, (u32)(bus_addr >> 32));
			pci_info(dev, "BAR %d [mem %#010llx-%#010llx%s]: assigned\n", bar,
				 (unsigned long long)r->start, (unsigned long long)r->end, is64 ? " 64bit" : "");
		}
		// A 64-bit BAR uses two slots, so the upper slot is skipped.
		if (is64)
			bar++;
	}
}

// Walks the functions of this bus in scan order. A bridge gets a window spanning everything
// assigned below it, and any other function gets its BARs.
void assign_bus(Alloc &a, struct pci_bus *bus)
{
	for (struct pci_dev *dev : area().devices) {
		if (dev->bus != bus)
			continue;
		if (dev->subordinate) {
			// Bridge memory windows have 1 MiB granularity (0xfffff rounds up).
			u64 start = (a.next + 0xfffff) & ~0xfffffULL;
			a.next = start;
			assign_bus(a, dev->subordinate);
			// If nothing was placed below, a.next is still start, so end = start - 1 and the
			// window is closed. Example: start 0x40000000 with BARs up to 0x40004000 gives end
			// 0x400fffff, which is base and limit 0x4000 when the offset is 0.
			u64 end = ((a.next + 0xfffff) & ~0xfffffULL) - 1;
			u64 off = a.bridge->window_offset[a.window];
			if (end > start) {
				// These registers hold address bits 31:20 in their bits 15:4.
				pci_write_config_word(dev, PCI_MEMORY_BASE, (u16)(((start - off) >> 16) & 0xfff0));
				pci_write_config_word(dev, PCI_MEMORY_LIMIT, (u16)(((end - off) >> 16) & 0xfff0));
				a.next = end + 1;
			} else {
				/* closed: base above limit */
				pci_write_config_word(dev, PCI_MEMORY_BASE, 0xfff0);
				pci_write_config_word(dev, PCI_MEMORY_LIMIT, 0x0000);
			}
			u16 cmd = 0;
			pci_read_config_word(dev, PCI_COMMAND, &cmd);
			// Memory decoding and mastering are turned on so the bridge forwards traffic both
			// ways.
			pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
		} else {
			assign_bars(a, dev);
		}
	}
}

void alias_work(struct work_struct *work)
{
	auto *w = container_of(work, struct AliasWork, work);
	// Skipped if a driver bound meanwhile or the device was deleted. Otherwise every module whose
	// ID table matches is loaded.
	if (!w->dev->dev.driver && device_is_registered(&w->dev->dev))
		for (const std::string &name : vesk::modules_for_pci(
			     [&](const struct pci_device_id *ids) { return pci_match_id(ids, w->dev) != nullptr; }))
			vesk::modprobe(name);
	// The work is taken out of the pending set before it is freed, so ~PciArea doesn't free it
	// again.
	area().pending_alias_work.erase(w);
	put_device(&w->dev->dev);
	kfree(w);
}

void request_driver(struct pci_dev *dev)
{
	// device_add may already have bound a driver that was loaded.
	if (dev->dev.driver)
		return;
	auto *w = static_cast<AliasWork *>(kzalloc(sizeof(AliasWork), GFP_KERNEL));
	if (!w)
		return; /* no uevent: the driver is not loaded for it */
	w->dev = dev;
	area().pending_alias_work.insert(w);
	// Keeps the device alive until the work runs, even if its bus is removed first.
	get_device(&dev->dev);
	/* The uevent is the kernel's, not the host driver module's that scanned the bus. */
	vesk::ModuleContext kernel_ctx(nullptr);
	INIT_WORK(&w->work, alias_work);
	schedule_work(&w->work);
}

// del=false only unbinds drivers. del=true also deletes devices and child buses. Reverse scan
// order takes children before parents, and the list is copied because deletion edits
// area().devices.
void remove_bus_devices(struct pci_bus *bus, bool del)
{
	std::vector<struct pci_dev *> devs;
	for (struct pci_dev *dev : area().devices)
		if (dev->bus == bus)
			devs.push_back(dev);
	for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
		struct pci_dev *dev = *it;
		if (dev->subordinate) {
			remove_bus_devices(dev->subordinate, del);
			if (del) {
				kfree(dev->subordinate);
				dev->subordinate = nullptr;
			}
		}
		if (del) {
			std::erase(area().devices, dev);
			// A device whose device_add failed was never registered and is only put.
			if (device_is_registered(&dev->dev))
				device_del(&dev->dev);
			// Drops the reference from device_initialize. pci_dev_release then frees the device,
			// or the work's reference does so later.
			put_device(&dev->dev);
		} else {
			device_release_driver(&dev->dev);
		}
	}
}

} // namespace

struct pci_host_bridge *devm_pci_alloc_host_bridge(struct device *dev, size_t priv)
{
	// priv bytes follow the bridge struct for the host driver's use.
	auto *bridge = static_cast<struct pci_host_bridge *>(kzalloc(sizeof(struct pci_host_bridge) + priv, GFP_KERNEL));
	if (!bridge)
		return nullptr;
	auto **res = static_cast<struct pci_host_bridge **>(
		devres_alloc(devm_bridge_release, sizeof(struct pci_host_bridge *), GFP_KERNEL));
	if (!res) {
		kfree(bridge);
		return nullptr;
	}
	*res = bridge;
	// Ties the bridge to the host device: on unbind devm_bridge_release removes any bus still up
	// and frees the bridge.
	devres_add(dev, res);
	bridge->dev.parent = dev;
	bridge->bus_end = 0xff;
	/* Memory windows from "ranges": <flags pci-hi pci-lo cpu(n) size(2)>. */
	struct device_node *np = dev->of_node;
	int len = 0;
	auto *ranges = np ? static_cast<const __be32 *>(of_get_property(np, "ranges", &len)) : nullptr;
	// The CPU address in "ranges" uses the parent's address-cell count (2 without a node). Each
	// entry also has 3 PCI address cells and 2 size cells.
	int na = np ? of_n_addr_cells(np) : 2;
	int stride = 3 + na + 2;
	// At most 4 windows are taken, and a trailing partial entry is ignored.
	for (int i = 0; ranges && (i + stride) * 4 <= len && bridge->nr_windows < 4; i += stride) {
		u32 flags = cell(ranges[i]);
		// Bits 25:24 give the space: 0 is config, 1 is I/O, 2 and 3 are 32- and 64-bit memory.
		if (((flags >> 24) & 3) < 2)
			continue; /* I/O and config spaces are the host driver's */
		u64 pci = (u64)cell(ranges[i + 1]) << 32 | cell(ranges[i + 2]);
		u64 cpu = 0;
		for (int k = 0; k < na; k++)
			cpu = cpu << 32 | cell(ranges[i + 3 + k]);
		u64 size = (u64)cell(ranges[i + 3 + na]) << 32 | cell(ranges[i + 4 + na]);
		struct resource *r = &bridge->windows[bridge->nr_windows];
		r->start = cpu;
		r->end = cpu + size - 1;
		r->flags = IORESOURCE_MEM;
		// The offset turns CPU addresses into bus addresses. Example: CPU 0x40000000 mapping PCI 0
		// gives offset 0x40000000.
		bridge->window_offset[bridge->nr_windows++] = cpu - pci;
	}
	u32 range[2];
	// Without bus-range, buses 0 to 0xff are used.
	if (np && !of_property_read_u32_array(np, "bus-range", range, 2)) {
		bridge->busnr = (int)range[0];
		bridge->bus_end = (int)range[1];
	}
	return bridge;
}

// Order matters: bridge device, root bus, numbering, BARs, IRQs, then device_add. Drivers are only
// probed once every function's config is programmed. Returns 0 even if some functions fail to be
// added.
int pci_host_probe(struct pci_host_bridge *bridge)
{
	struct device *parent = bridge->dev.parent;
	device_initialize(&bridge->dev);
	bridge->dev.release = bridge_release;
	dev_set_name(&bridge->dev, "pci%04x:%02x", 0, bridge->busnr);
	if (int ret = device_add(&bridge->dev)) {
		// The release is empty, and the bridge itself stays owned by devres.
		put_device(&bridge->dev);
		return ret;
	}
	dev_info(parent, "PCI host bridge to bus 0000:%02x\n", bridge->busnr);
	struct pci_bus *bus = alloc_bus(nullptr, bridge->ops, bridge->sysdata, bridge->busnr);
	if (!bus) {
		device_del(&bridge->dev);
		return -ENOMEM;
	}
	bus->bridge = &bridge->dev;
	bus->busn_end = (unsigned char)bridge->bus_end;
	bridge->bus = bus;
	area().bridges.push_back(bridge);
	// Marks where this probe's functions begin in the shared list.
	size_t first = area().devices.size();
	scan_bus(bridge, bus, bridge->busnr + 1);

	// Allocation starts at the first window and stays in it.
	Alloc a{bridge, 0, bridge->nr_windows ? bridge->windows[0].start : 0};
	assign_bus(a, bus);
	std::vector<struct pci_dev *> found(area().devices.begin() + (long)first, area().devices.end());
	for (struct pci_dev *dev : found) {
		// Bridge functions get no legacy IRQ.
		if (!dev->subordinate)
			dev->irq = map_legacy_irq(bridge, dev);
	}
	/* Parents before children: scan order already is. */
	for (struct pci_dev *dev : found) {
		// Scan order puts each bridge before the functions behind it. A function that fails to add
		// stays listed but unregistered.
		if (int ret = device_add(&dev->dev))
			pci_err(dev, "can't add: %d\n", ret);
		else
			request_driver(dev);
	}
	return 0;
}

void pci_stop_root_bus(struct pci_bus *bus)
{
	// Unbinds drivers only, and the devices and buses stay in place.
	remove_bus_devices(bus, false);
}

void pci_remove_root_bus(struct pci_bus *bus)
{
	// bridge->bus is cleared so devm_bridge_release doesn't remove the bus a second time.
	remove_bus_devices(bus, true);
	struct pci_host_bridge *bridge = to_pci_host_bridge(bus->bridge);
	std::erase(area().bridges, bridge);
	bridge->bus = nullptr;
	kfree(bus);
	device_del(&bridge->dev);
	put_device(&bridge->dev);
}

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int busnr, unsigned int devfn)
{
	// Only domain 0 exists here.
	if (domain)
		return nullptr;
	for (struct pci_dev *dev : area().devices)
		if (dev->bus->number == busnr && dev->devfn == devfn && device_is_registered(&dev->dev)) {
			get_device(&dev->dev);
			return dev;
		}
	return nullptr;
}

void pci_dev_put(struct pci_dev *dev)
{
	// Accepts null, so a failed lookup can be put without a check.
	if (dev)
		put_device(&dev->dev);
}

namespace vesk::pci {

std::vector<struct pci_dev *> devices()
{
	// A copy of the list whose pointers stay valid only while the devices exist.
	return area().devices;
}

std::string modalias_of(const struct pci_dev *dev)
{
	return modalias(dev);
}

} // namespace vesk::pci
