// A system-register block of the Exynos 9820: configuration words of the
// blocks around it (PHY resets and settings, the ABOX's MISC_CON), read and
// written by the drivers of those blocks and, as a syscon, shared between
// them. The board has one node per block; every one uses this table. The
// registers are plain storage until a model needs their effect; other models
// follow the AP's writes through on_write().
//
// Register window 0 of the node: the registers.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace vesk::hw {

class Sysreg : public Model {
public:
	static constexpr uint32_t SIZE = 0x2000;

	static constexpr uint32_t CSIS_CTRL0 = 0x040c; // one word per CSI-2 receiver, 0x40c + 4 * id
	static constexpr unsigned CSIS_COUNT = 4;
	static constexpr uint32_t MIPI_PHY_CON = 0x0500; // a set bit releases a D-PHY from reset
	static constexpr uint32_t MISC_CON = 0x0504;
	static constexpr uint32_t PCIE_PHY_CTRL = 0x1044;
	static constexpr uint32_t PCIE_PHY_CFG = 0x1050;

	Sysreg(std::string name, ModelContext &ctx);

	MmioDevice *mmio(size_t reg_index) override { return reg_index == 0 ? &regs_ : nullptr; }
	RegisterBlock &regs() { return regs_; }

	// Runs after each write the AP makes to the register at offset.
	void on_write(uint32_t offset, std::function<void(uint32_t value)> fn);

private:
	RegisterBlock regs_;
	std::map<uint32_t, std::vector<std::function<void(uint32_t)>>> listeners_;
};

} // namespace vesk::hw
