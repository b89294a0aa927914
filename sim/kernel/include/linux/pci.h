// PCI: devices found on a host bridge's buses, their drivers, config space,
// BARs from the bridge's windows, legacy interrupts and power states.
#pragma once
#include <linux/device.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/pci_regs.h> /* the register layout, from the uapi headers */
#include <linux/pm.h>
#include <linux/types.h>

// All ones (0xffffffff) as an unsigned int; in an id table it stands for any value of that field.
#define PCI_ANY_ID (~0u)
// Packs a 5-bit slot and a 3-bit function into one byte and masks out-of-range input: slot 3,
// function 1 gives (3 << 3) | 1 = 0x19, and slot 33 wraps to 1.
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
// Inverse of PCI_DEVFN: 0x19 gives (0x19 >> 3) & 0x1f = 3.
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
// 0x19 & 0x07 gives function 1.
#define PCI_FUNC(devfn) ((devfn) & 0x07)

// Goes inside a pci_device_id initialiser; subvendor and subdevice are set to PCI_ANY_ID so that
// any subsystem ids match.
#define PCI_DEVICE(vend, dev) \
	.vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID

// Status codes in the PCI BIOS numbering: zero is success and the failures are positive, not
// negative errno values.
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

// Size of pci_dev.resource, one entry for each BAR index from 0 to 5.
#define PCI_NUM_RESOURCES 6
#define PCI_VENDOR_ID_BROADCOM 0x14e4
#define PCI_CLASS_NETWORK_OTHER 0x0280
#define PCI_CLASS_BRIDGE_PCI 0x0604

// Power states are numbered from full power at D0 up to D3cold, so a larger value is a deeper
// state; PCI_UNKNOWN sits past them all.
typedef int pci_power_t;
#define PCI_D0 ((pci_power_t)0)
#define PCI_D1 ((pci_power_t)1)
#define PCI_D2 ((pci_power_t)2)
#define PCI_D3hot ((pci_power_t)3)
#define PCI_D3cold ((pci_power_t)4)
#define PCI_UNKNOWN ((pci_power_t)5)

struct pci_bus;
struct pci_dev;

// Host-bridge config access: map_bus gives the address of register where for devfn on bus, and
// read and write move size bytes through val.
struct pci_ops {
	void __iomem *(*map_bus)(struct pci_bus *bus, unsigned int devfn, int where);
	int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_bus {
	struct pci_bus *parent;
	struct pci_dev *self; /* the bridge leading here; none on a root bus */
	struct pci_ops *ops;
	void *sysdata;
	struct device *bridge;
	unsigned char number;
	unsigned char primary;
	unsigned char busn_end;
	struct device dev;
};

struct pci_dev {
	struct pci_bus *bus;
	struct pci_bus *subordinate; /* the bus behind a bridge */
	unsigned int devfn;
	unsigned short vendor, device;
	unsigned short subsystem_vendor, subsystem_device;
	// Three bytes packed together, so a PCI-to-PCI bridge reads 0x060400 and PCI_CLASS_BRIDGE_PCI
	// (0x0604) compares against class_ >> 8.
	unsigned int class_; /* base, sub-class, interface ("class" in C) */
	u8 revision;
	u8 hdr_type;
	u8 pin;
	u8 pm_cap;
	u8 pcie_cap;
	// Five bits, matching the five states PCI_D0 to PCI_D3cold.
	unsigned int pme_support : 5; /* PME# from these states */
	unsigned int state_saved : 1;
	unsigned int is_busmaster : 1;
	int enable_cnt;
	unsigned int irq;
	pci_power_t current_state;
	struct resource resource[PCI_NUM_RESOURCES];
	struct pci_driver *driver;
	// Sixteen dwords hold 64 bytes, the size of the standard config header.
	u32 saved_config_space[16];
	struct device dev;
};

struct pci_driver {
	const char *name;
	const struct pci_device_id *id_table;
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	void (*shutdown)(struct pci_dev *dev);
	struct device_driver driver;
};

// One root with up to four CPU-side memory windows, of which nr_windows are in use. A window at
// CPU 0x40000000 that holds bus address 0 has window_offset 0x40000000.
struct pci_host_bridge {
	struct device dev;
	struct pci_bus *bus;
	struct pci_ops *ops;
	struct pci_ops *child_ops;
	void *sysdata;
	int busnr;
	int bus_end;
	struct resource windows[4]; /* memory windows, CPU addresses */
	u64 window_offset[4];       /* CPU address minus bus address */
	int nr_windows;
	// Trailing storage for the host driver, reached through pci_host_bridge_priv and aligned to
	// unsigned long.
	unsigned long private_[] __attribute__((aligned(sizeof(unsigned long))));
};

// Each macro recovers the outer structure from an embedded member, so it is only valid on a member
// that really sits inside that structure.
#define to_pci_dev(n) container_of(n, struct pci_dev, dev)
#define to_pci_driver(d) container_of(d, struct pci_driver, driver)
#define to_pci_host_bridge(n) container_of(n, struct pci_host_bridge, dev)

extern const struct bus_type pci_bus_type;

static inline const char *pci_name(const struct pci_dev *pdev) { return dev_name(&pdev->dev); }
static inline void *pci_get_drvdata(struct pci_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }
static inline void *pci_host_bridge_priv(struct pci_host_bridge *bridge) { return bridge->private_; }
// Climbs parent links to the root bus. That bus's bridge device must be the dev embedded in a
// pci_host_bridge for the container_of to hold.
static inline struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return to_pci_host_bridge(bus->bridge);
}
// Every bus is in domain 0.
static inline int pci_domain_nr(struct pci_bus *) { return 0; }

#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
// Gives end - start + 1, or 0 when end is 0. For example, start 0x1000 and end 0x1fff give 0x1000
// bytes, while an unset all-zero BAR gives 0 rather than 1.
#define pci_resource_len(dev, bar) \
	(pci_resource_end((dev), (bar)) ? pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1 : 0)

int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
// Passes the current module and its build name, so drivers call it without naming either.
#define pci_register_driver(driver) __pci_register_driver(driver, THIS_MODULE, KBUILD_MODNAME)
void pci_unregister_driver(struct pci_driver *drv);
// Generates module init and exit functions that register and unregister the driver.
#define module_pci_driver(__pci_driver) module_driver(__pci_driver, pci_register_driver, pci_unregister_driver)
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);

/* Config space. */
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);
// The same accesses, addressed by a pci_dev rather than by a bus and devfn.
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);
/* map_bus based accessors for host drivers, aligned 32-bit or narrower. */
int pci_generic_config_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
u8 pci_find_capability(struct pci_dev *dev, int cap);

/* Enabling and power. */
int pci_enable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state);

/* Host bridges. */
struct pci_host_bridge *devm_pci_alloc_host_bridge(struct device *dev, size_t priv);
/* Scans the bridge's buses, assigns bus numbers, BARs and legacy interrupts, binds drivers. */
int pci_host_probe(struct pci_host_bridge *bridge);
void pci_stop_root_bus(struct pci_bus *bus);
void pci_remove_root_bus(struct pci_bus *bus);
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
void pci_dev_put(struct pci_dev *dev);

// Logs through the embedded struct device, so messages carry the device's name.
#define pci_err(pdev, fmt, ...) dev_err(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_warn(pdev, fmt, ...) dev_warn(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_info(pdev, fmt, ...) dev_info(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_dbg(pdev, fmt, ...) dev_dbg(&(pdev)->dev, fmt, ##__VA_ARGS__)
