// The PCI bus behind a test host bridge whose configuration space is two
// functions held here: a root port and a network endpoint behind it.
#include <linux/of_platform.h>
#include <linux/pci.h>
#include <linux/platform_device.h>
#include <linux/pm_wakeup.h>
#include <linux/suspend.h>

#include "core/sched.h"
#include "fs/user.h"
#include "irq/gic.h"
#include "kernel_fixture.h"
#include "of/of_tree.h"
#include "pci/pci_internal.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One function's configuration space, with sizing BARs and a PM state field.
struct Function {
	// 256 bytes of configuration space, read and written in host byte order.
	std::array<uint8_t, 256> cfg{};
	// A size must be a power of two, because writes are masked with ~(size - 1).
	std::array<uint32_t, 6> bar_size{}; // 0: no BAR
	std::vector<std::string> pm_writes;  // "D3", "D0", in order
	unsigned pm_cap = 0;

	// Copies size bytes starting at where, so where + size must stay within the 256 bytes.
	uint32_t rd(int where, int size) const
	{
		uint32_t v = 0;
		memcpy(&v, &cfg[where], size);
		return v;
	}
	// Bytes below 0x0c are dropped except the command register at 0x04 and 0x05, so the ids, class
	// and revision cannot be changed.
	void wr(int where, int size, uint32_t val)
	{
		for (int i = 0; i < size; i++) {
			int at = where + i;
			uint8_t b = (uint8_t)(val >> (8 * i));
			if (at < 0x0c && at != 0x04 && at != 0x05)
				continue; // ids and class are read-only
			cfg[at] = b;
		}
		// Only a write exactly at a sized BAR's offset is masked to the size and given back its
		// flags. For example, writing 0xffffffff to BAR0 (size 0x8000, flag 0x4) reads back
		// 0xffff8004, which is how the size is found; unsized BARs such as the upper halves keep
		// whatever is written.
		for (int bar = 0; bar < 6; bar++) {
			int off = 0x10 + 4 * bar;
			if (where != off || !bar_size[bar])
				continue;
			uint32_t flags = rd(off, 4) & 0xf;
			uint32_t v = (val & ~(bar_size[bar] - 1) & ~0xfu) | (bar_flags[bar] & 0xf);
			(void)flags;
			memcpy(&cfg[off], &v, 4);
		}
		// The PM control and status register sits at the capability plus 4, and its low two bits
		// are the power state, logged as "D0" to "D3".
		if (pm_cap && where == (int)pm_cap + 4)
			pm_writes.push_back("D" + std::to_string(val & 3));
	}
	// The low four flag bits each sized BAR reports whatever value is written.
	std::array<uint32_t, 6> bar_flags{};
};

// The root port sits on bus 0, and the endpoint sits on the bus named by the root port's secondary
// register.
struct Topology {
	Function root, ep;
	int reads_unpowered = 0;
};

// The config callbacks receive only bus and devfn, so they reach the fixture's topology through
// this pointer, which SetUp sets.
Topology *topo;

Function *fn_at(struct pci_bus *bus, unsigned devfn)
{
	// Only devfn 0 exists on each bus. After enumeration writes secondary bus 1, bus 1 leads to
	// ep, and every other bus number finds nothing.
	if (devfn != 0)
		return nullptr;
	if (bus->number == 0)
		return &topo->root;
	uint8_t secondary = topo->root.cfg[PCI_SECONDARY_BUS];
	return bus->number == secondary ? &topo->ep : nullptr;
}

int t_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	Function *f = fn_at(bus, devfn);
	// A missing function reads as all ones, which enumeration treats as no device there.
	if (!f) {
		*val = 0xffffffff;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	*val = f->rd(where, size);
	return 0;
}

int t_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	Function *f = fn_at(bus, devfn);
	if (!f)
		return PCIBIOS_DEVICE_NOT_FOUND;
	f->wr(where, size, val);
	return 0;
}

struct pci_ops t_ops = {.read = t_read, .write = t_write};
struct pci_host_bridge *t_bridge;

int host_probe(struct platform_device *pdev)
{
	// The bridge is allocated with no private data, given the config ops, and then scanned by
	// pci_host_probe.
	t_bridge = devm_pci_alloc_host_bridge(&pdev->dev, 0);
	if (!t_bridge)
		return -ENOMEM;
	t_bridge->ops = &t_ops;
	return pci_host_probe(t_bridge);
}

void host_remove(struct platform_device *)
{
	// Teardown is skipped when probe never produced a bridge or a root bus.
	if (t_bridge && t_bridge->bus) {
		pci_stop_root_bus(t_bridge->bus);
		pci_remove_root_bus(t_bridge->bus);
	}
}

const struct of_device_id host_match[] = {{.compatible = "vesk,test-pcie"}, {}};
struct platform_driver host_driver = {
	.probe = host_probe,
	.remove = host_remove,
	.driver = {.name = "test-pcie", .of_match_table = host_match},
};

void put16(Function &f, int at, uint16_t v) { memcpy(&f.cfg[at], &v, 2); }
void put32(Function &f, int at, uint32_t v) { memcpy(&f.cfg[at], &v, 4); }

// The root port gets a PCI-to-PCI bridge class (0x0604), revision 1 and header type 1; the
// endpoint gets class 0x0280, revision 1, and INTA.
void build(Topology &t, uint16_t pmc)
{
	put16(t.root, 0, 0x16c3);
	put16(t.root, 2, 0xabcd);
	put32(t.root, 8, 0x06040001);
	t.root.cfg[PCI_HEADER_TYPE] = 1;

	put16(t.ep, 0, 0x14e4);
	put16(t.ep, 2, 0x4475);
	put32(t.ep, 8, 0x02800001);
	put16(t.ep, PCI_SUBSYSTEM_VENDOR_ID, 0x144d);
	put16(t.ep, PCI_SUBSYSTEM_ID, 0x0001);
	t.ep.cfg[PCI_INTERRUPT_PIN] = 1;
	t.ep.bar_size[0] = 0x8000;
	t.ep.bar_flags[0] = PCI_BASE_ADDRESS_MEM_TYPE_64;
	t.ep.bar_size[2] = 0x400000;
	t.ep.bar_flags[2] = PCI_BASE_ADDRESS_MEM_TYPE_64;
	// The initial BAR values carry the 64-bit type, so BAR0/1 and BAR2/3 are sized and assigned as
	// 64-bit pairs.
	put32(t.ep, 0x10, PCI_BASE_ADDRESS_MEM_TYPE_64);
	put32(t.ep, 0x18, PCI_BASE_ADDRESS_MEM_TYPE_64);
	// capabilities: PM at 0x48
	put16(t.ep, PCI_STATUS, PCI_STATUS_CAP_LIST);
	t.ep.cfg[PCI_CAPABILITY_LIST] = 0x48;
	t.ep.cfg[0x48] = PCI_CAP_ID_PM;
	t.ep.cfg[0x49] = 0;
	put16(t.ep, 0x4a, pmc);
	t.ep.pm_cap = 0x48;
}

// A driver that records what it sees.
struct Seen {
	std::vector<std::string> events;
	bool pme_d3hot = false;
	bool own_d3 = false;
} seen;

int ep_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	seen.events.push_back("probe " + std::string(pci_name(pdev)) + " data " + std::to_string(id->driver_data));
	// Records whether the PM capability advertises PME from D3hot.
	seen.pme_d3hot = pci_pme_capable(pdev, PCI_D3hot);
	return pci_enable_device(pdev);
}

void ep_remove(struct pci_dev *pdev)
{
	seen.events.push_back("remove " + std::string(pci_name(pdev)));
	pci_disable_device(pdev);
}

int ep_suspend(struct device *dev)
{
	struct pci_dev *pdev = to_pci_dev(dev);
	seen.events.push_back("suspend");
	// With own_d3 set, the driver saves state and enters D3hot itself; the sleep test expects only
	// one D3 entry either way.
	if (seen.own_d3) {
		pci_save_state(pdev);
		pci_set_power_state(pdev, PCI_D3hot);
	}
	return 0;
}

int ep_resume(struct device *)
{
	seen.events.push_back("resume");
	return 0;
}

const struct dev_pm_ops ep_pm = {.suspend = ep_suspend, .resume = ep_resume};

struct MatchCase {
	const char *name;
	struct pci_device_id id;
	bool binds;
};

class PciBus : public vesk::test::KernelTest {
protected:
	Topology t;
	vesk::User user;
	// ids[1] stays zeroed, so it ends the id table.
	struct pci_device_id ids[2] = {};
	struct pci_driver ep_driver = {};
	bool driver_registered = false;

	void SetUp() override
	{
		KernelTest::SetUp();
		topo = &t;
		seen = {};
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/pci-board.dtb"), 0);
	}
	bool booted = false;
	// A fresh machine for the next case of a table.
	void restart()
	{
		// The first case runs on the machine SetUp prepared; later cases tear it down and start
		// fresh.
		if (!booted)
			return;
		TearDown();
		SetUp();
	}
	// PMC version 3, plus bit 14, which advertises PME from D3hot.
	void boot(uint16_t pmc = 0x0003 | (1u << 14))
	{
		build(t, pmc);
		ASSERT_EQ(platform_driver_register(&host_driver), 0);
		// Populate creates the device for the board's PCIe node, and probing the host driver sets
		// t_bridge.
		ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
		ASSERT_NE(t_bridge, nullptr);
		booted = true;
	}
	void add_driver(const struct pci_device_id &id)
	{
		ids[0] = id;
		ep_driver.name = "test-ep";
		ep_driver.id_table = ids;
		ep_driver.probe = ep_probe;
		ep_driver.remove = ep_remove;
		ep_driver.driver.pm = &ep_pm;
		ASSERT_EQ(pci_register_driver(&ep_driver), 0);
		driver_registered = true;
	}
	void TearDown() override
	{
		if (driver_registered)
			pci_unregister_driver(&ep_driver);
		driver_registered = false;
		if (booted)
			platform_driver_unregister(&host_driver);
		booted = false;
		t_bridge = nullptr;
		KernelTest::TearDown();
	}
	struct pci_dev *ep()
	{
		// The reference is dropped at once, so the pointer stays valid only while the device
		// exists.
		struct pci_dev *d = pci_get_domain_bus_and_slot(0, 1, 0);
		pci_dev_put(d);
		return d;
	}
};

struct pci_device_id bcm_id()
{
	struct pci_device_id id = {PCI_DEVICE(0x14e4, 0x4475)};
	id.class_ = 0x028000;
	// The mask compares base class and subclass and ignores the programming interface.
	id.class_mask = 0xffff00;
	id.driver_data = 7;
	return id;
}

TEST_F(PciBus, EnumeratesBridgeAndEndpointWithBusNumbersBarsAndInterrupt)
{
	boot();
	auto devs = vesk::pci::devices();
	ASSERT_EQ(devs.size(), 2u);
	EXPECT_STREQ(pci_name(devs[0]), "0000:00:00.0");
	EXPECT_STREQ(pci_name(devs[1]), "0000:01:00.0");
	// primary 0, secondary 1, subordinate closed at 1
	EXPECT_EQ(t.root.rd(PCI_PRIMARY_BUS, 4) & 0xffffff, 0x010100u);
	struct pci_dev *e = ep();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->class_, 0x028000u);
	EXPECT_EQ(e->revision, 1);
	// BARs sized and placed in the window, naturally aligned, bus addresses written
	EXPECT_EQ(pci_resource_start(e, 0), 0x20000000u);
	EXPECT_EQ(pci_resource_len(e, 0), 0x8000u);
	// BAR2's 0x400000 size forces alignment to 0x400000, so it lands at 0x20400000 above BAR0's
	// 0x20000000..0x20007fff; the register values keep flag 0x4.
	EXPECT_EQ(pci_resource_start(e, 2), 0x20400000u);
	EXPECT_EQ(pci_resource_len(e, 2), 0x400000u);
	EXPECT_EQ(t.ep.rd(0x10, 4), 0x20000004u);
	EXPECT_EQ(t.ep.rd(0x18, 4), 0x20400004u);
	// the bridge forwards the window that holds them
	EXPECT_EQ(t.root.rd(PCI_MEMORY_BASE, 2), 0x2000u);
	EXPECT_EQ(t.root.rd(PCI_MEMORY_LIMIT, 2), 0x2070u);
	// INTA of 01:00.0 swizzles to INTA at the root port: SPI 60 by the map
	ASSERT_NE(e->irq, 0u);
	EXPECT_EQ(vesk::irq::spi_of_irq(e->irq), 60u);
	// The default PMC advertises PME from D3hot, which makes the endpoint able to wake.
	EXPECT_TRUE(device_can_wakeup(&e->dev));
}

TEST_F(PciBus, SysfsShowsConfigAndModalias)
{
	boot();
	const std::string dir = "/sys/bus/pci/devices/0000:01:00.0/";
	// The modalias is built from vendor, device, subsystem vendor and subsystem device, then class
	// 02, subclass 80 and programming interface 00.
	EXPECT_EQ(user.read_file(dir + "modalias"), "pci:v000014E4d00004475sv0000144Dsd00000001bc02sc80i00\n");
	EXPECT_EQ(user.read_file(dir + "class"), "0x028000\n");
	std::string cfg = user.read_file(dir + "config");
	ASSERT_EQ(cfg.size(), 256u);
	EXPECT_EQ(std::string(cfg.data(), 4), std::string("\xe4\x14\x75\x44", 4));
	// Byte 0x10 holds BAR0's 64-bit flag, and byte 0x13 is the top byte of its 0x20000004.
	EXPECT_EQ((uint8_t)cfg[0x10], 0x04);
	EXPECT_EQ((uint8_t)cfg[0x13], 0x20);
}

TEST_F(PciBus, DriversMatchByIdsAndClassUnderMask)
{
	// A class of 0x0280ff differs only in the programming interface, which the mask ignores, so
	// that case still binds.
	const MatchCase cases[] = {
		{"exact ids and class", bcm_id(), true},
		{"any device of the vendor", {PCI_DEVICE(0x14e4, PCI_ANY_ID)}, true},
		{"other device", {PCI_DEVICE(0x14e4, 0x4464)}, false},
		{"class outside the mask differs", [] { auto id = bcm_id(); id.class_ = 0x0280ff; return id; }(), true},
		{"class inside the mask differs", [] { auto id = bcm_id(); id.class_ = 0x020000; return id; }(), false},
		{"subsystem vendor differs", [] { auto id = bcm_id(); id.subvendor = 0x1234; return id; }(), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case needs a fresh machine, since the previous case left a driver registered.
		restart();
		boot();
		add_driver(c.id);
		EXPECT_EQ(ep()->dev.driver != nullptr, c.binds);
		EXPECT_EQ(!seen.events.empty(), c.binds);
	}
}

TEST_F(PciBus, PmeFromD3hotComesFromThePmCapability)
{
	// Without bit 14 the endpoint is not PME-capable from D3hot and cannot wake.
	boot(0x0003); // no PME at all
	add_driver(bcm_id());
	EXPECT_FALSE(seen.pme_d3hot);
	EXPECT_FALSE(device_can_wakeup(&ep()->dev));
	restart();
	boot();
	add_driver(bcm_id());
	EXPECT_TRUE(seen.pme_d3hot);
}

TEST_F(PciBus, SleepPutsTheFunctionInD3hotUnlessItsDriverDid)
{
	for (bool own : {false, true}) {
		SCOPED_TRACE(own ? "driver enters D3 itself" : "bus enters D3");
		restart();
		boot();
		add_driver(bcm_id());
		seen.own_d3 = own;
		t.ep.pm_writes.clear();
		// BAR0 is saved to check that the configuration is restored after resume.
		uint32_t bar0 = t.ep.rd(0x10, 4);
		// A scheduled hardware event calls pm_system_wakeup, which is what ends the freeze below.
		vesk::sched().add_event(vesk::sched().now() + 100000000ull, vesk::EventClass::Hardware,
					[] { pm_system_wakeup(); });
		// Writing "freeze" suspends the system and returns only after the wakeup.
		EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), 0);
		// exactly one entry into D3hot and one return to D0
		EXPECT_EQ(t.ep.pm_writes, (std::vector<std::string>{"D3", "D0"}));
		EXPECT_EQ(ep()->current_state, PCI_D0);
		EXPECT_EQ(t.ep.rd(0x10, 4), bar0);
		EXPECT_EQ(seen.events.back(), "resume");
	}
}

TEST_F(PciBus, RemovingTheRootBusUnbindsAndDeletesItsDevices)
{
	boot();
	add_driver(bcm_id());
	// Stopping the root bus unbinds the driver, which runs ep_remove; removing it then deletes the
	// devices and their sysfs entries.
	pci_stop_root_bus(t_bridge->bus);
	EXPECT_EQ(seen.events.back(), "remove 0000:01:00.0");
	pci_remove_root_bus(t_bridge->bus);
	EXPECT_TRUE(vesk::pci::devices().empty());
	std::string out;
	EXPECT_EQ(user.read_file("/sys/bus/pci/devices/0000:01:00.0/modalias", &out), -ENOENT);
}

} // namespace
