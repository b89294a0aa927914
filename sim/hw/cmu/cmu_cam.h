// The camera block's clock unit: gate registers that switch the receivers'
// bus and DMA clocks. The video-codec block's unit is built alike. Each gate is one register whose bit 0 lets the clock
// through; the blocks behind a gate see whether it is on.
//
// Register window 0 of the node: the gates, gate n at offset 4 * n.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

namespace vesk::hw {

class CmuCam : public Model {
public:
	static constexpr unsigned GATES = 16;
	static constexpr uint64_t RATE_HZ = 533000000;

	// `block` names the register block in reports.
	CmuCam(std::string name, ModelContext &ctx, std::string block = "cmu_cam");
	MmioDevice *mmio(size_t reg_index) override { return reg_index == 0 ? &regs_ : nullptr; }
	RegisterBlock &regs() { return regs_; }
	bool gate_on(unsigned gate) const;

private:
	RegisterBlock regs_;
};

} // namespace vesk::hw
