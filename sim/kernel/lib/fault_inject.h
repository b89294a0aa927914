// Resource fault injection, as the kernel's fail_* knobs: while a predicate
// is set, every call that takes a resource of one of these classes asks it,
// and fails the way that interface fails on its own when it says so (a
// clock or firmware file that is not there, an IRQ or GPIO line already
// taken, a mapping or domain that cannot be made). Tests set it and clear it.
#pragma once

#include <functional>

namespace vesk::fault {

enum class Resource {
	ClockGet,        // clk_get and the others: -ENOENT
	ClockPrepare,    // clk_prepare (and so clk_prepare_enable): -ETIMEDOUT
	RegulatorGet,    // regulator_get and the others: -ENODEV
	RegulatorEnable, // regulator_enable: -EIO
	IrqLookup,       // platform_get_irq and the others: -ENXIO
	IrqRequest,      // request_irq and the others: -EBUSY
	Ioremap,         // ioremap and every mapping built on it: NULL (-ENOMEM)
	GpioGet,         // gpiod_get and the others: -EBUSY
	Firmware,        // request_firmware and the others: -ENOENT
	DmaChannel,      // dma_request_chan: -ENODEV
	IommuDomain,     // iommu_paging_domain_alloc: -ENOMEM
	IommuAttach,     // iommu_attach_device: -ENODEV
	PhyGet,          // phy_get and devm_phy_get: -ENODEV
	PhyPowerOn,      // phy_init and phy_power_on: -EIO
	Syscon,          // syscon_regmap_lookup_by_phandle: -ENODEV
	Count,
};

const char *name(Resource r);
void set_inject(std::function<bool(Resource r)> pred);
// What each injection point asks.
bool inject(Resource r);

} // namespace vesk::fault
