// The camera block's clock unit: gate registers that switch the receivers'
// bus and DMA clocks, and the image sensors' master clocks (MCLK). The
// video-codec block's unit is built alike (its MCLK outputs unused).
//
// Register window 0 of the node: the gates, gate n at offset 4 * n, bit 0
// lets the clock through; the MCLK outputs at 0x40 + 4 * n, bit 0 enable,
// bits 11:4 the divider - 1 of the 624 MHz camera PLL. The blocks behind a
// gate and the sensors on an MCLK see whether it runs and at what rate.
//
// Knob: "mclk_div_stuck" (the MCLK dividers keep their value whatever is written).
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <functional>
#include <vector>

namespace vesk::hw {

class CmuCam : public Model {
public:
	static constexpr unsigned GATES = 16;
	static constexpr unsigned MCLKS = 4;
	static constexpr uint32_t MCLK_BASE = 0x40;
	static constexpr uint64_t RATE_HZ = 533000000;
	static constexpr uint64_t PLL_HZ = 624000000;

	// `block` names the register block in reports.
	CmuCam(std::string name, ModelContext &ctx, std::string block = "cmu_cam");
	MmioDevice *mmio(size_t reg_index) override { return reg_index == 0 ? &regs_ : nullptr; }
	RegisterBlock &regs() { return regs_; }
	bool gate_on(unsigned gate) const;

	// MCLK n: its rate while it runs (0 while off) and since when it runs.
	uint64_t mclk_hz(unsigned n) const;
	uint64_t mclk_on_since_ns(unsigned n) const { return n < MCLKS ? mclk_since_[n] : 0; }
	// Runs after every change of an MCLK output (on, off, rate).
	void watch_mclk(std::function<void(unsigned n)> fn) { mclk_watchers_.push_back(std::move(fn)); }

private:
	std::vector<RegisterInfo> table();
	void mclk_changed(unsigned n);

	ModelContext &ctx_;
	bool div_stuck_ = false;
	RegisterBlock regs_;
	uint64_t mclk_since_[MCLKS] = {};
	std::vector<std::function<void(unsigned)>> mclk_watchers_;
};

} // namespace vesk::hw
