// The far side of a PCIe link as a root port sees it: configuration space,
// memory decoded by its BARs, the link's side-band signals and its legacy
// interrupt.
#pragma once

#include <cstdint>
#include <functional>

namespace vesk::hw {

class PcieEndpoint {
public:
	virtual ~PcieEndpoint() = default;
	// Aligned 32-bit configuration word; byte_mask selects the bytes written.
	virtual uint32_t cfg_read(uint32_t offset) = 0;
	virtual void cfg_write(uint32_t offset, uint32_t value, uint32_t byte_mask) = 0;
	// Memory requests by bus address; false when no BAR claims the address.
	virtual bool mem_read(uint64_t bus_addr, unsigned size, uint64_t &value) = 0;
	virtual bool mem_write(uint64_t bus_addr, uint64_t value, unsigned size) = 0;
	// Whether the endpoint can train: powered and out of PERST#.
	virtual bool link_capable() const = 0;
	// PCIe generation and lane count it trains to.
	virtual unsigned link_speed() const { return 1; }
	virtual unsigned link_width() const { return 1; }
	// PME_Turn_Off from the root port; true when the endpoint acknowledges.
	virtual bool pme_turn_off() { return true; }
	// D-state in its power management control register (0..3).
	virtual unsigned dstate() const { return 0; }
	// The link went down under it (root port stopped training or PERST#).
	virtual void link_lost() {}

	// INTA# level, driven by the endpoint.
	std::function<void(bool)> intx;
};

} // namespace vesk::hw
