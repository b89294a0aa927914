/*
 * Builds the register table and hooks each listed register's post-write step to the listeners
 * added through on_write(), so each write the AP makes to such a register runs every function
 * subscribed to that offset, in the order they were added.
 */
#include "sysreg.h"

#include <string>

namespace vesk::hw {

namespace {

std::vector<RegisterInfo> sysreg_table()
{
	std::vector<RegisterInfo> t;
	// The CSI-2 receiver controls reset to 1, one word apart: with CSIS_CTRL0 at 0x40c, id 2 lands
	// at 0x414.
	for (unsigned id = 0; id < Sysreg::CSIS_COUNT; id++)
		t.push_back({.name = "CSIS" + std::to_string(id) + "_CTRL", .offset = Sysreg::CSIS_CTRL0 + 4 * id,
			     .reset = 0x1});
	t.push_back({.name = "MIPI_PHY_CON", .offset = Sysreg::MIPI_PHY_CON});
	t.push_back({.name = "MISC_CON", .offset = Sysreg::MISC_CON});
	t.push_back({.name = "PCIE_PHY_CTRL", .offset = Sysreg::PCIE_PHY_CTRL});
	t.push_back({.name = "PCIE_PHY_CFG", .offset = Sysreg::PCIE_PHY_CFG});
	return t;
}

} // namespace

Sysreg::Sysreg(std::string name, ModelContext &ctx)
	: Model(std::move(name)), regs_("sysreg", SIZE, sysreg_table(), &ctx.checker)
{
	// The table is built again here only for its offsets; just the registers listed in it get a
	// hook.
	for (const auto &info : sysreg_table()) {
		uint32_t offset = info.offset;
		// The listener map is looked up at write time, so functions added after construction still
		// run.
		regs_.reg(offset).info.post_write = [this, offset](Register &, uint32_t v) {
			auto it = listeners_.find(offset);
			if (it != listeners_.end())
				for (auto &fn : it->second)
					fn(v);
		};
	}
}

void Sysreg::on_write(uint32_t offset, std::function<void(uint32_t value)> fn)
{
	listeners_[offset].push_back(std::move(fn));
}

} // namespace vesk::hw
