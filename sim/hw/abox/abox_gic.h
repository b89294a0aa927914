// The ABOX's own interrupt controller: a GICv2 subset with a distributor
// and the CPU interface the AP maps. The DSP is CPU interface 0, the AP's
// interface is number 2. The AP rings the DSP with SGI 15 through the
// software-interrupt register; the DSP raises SGI 15 and its watchdog (SPI
// 94) towards the AP, whose interface drives one level line to the AP's GIC
// while an enabled interrupt is pending and not active.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <cstdint>
#include <functional>
#include <set>

namespace vesk::hw {

class AboxGic {
public:
	static constexpr uint32_t GICD_CTLR = 0x000, GICD_IGROUPR = 0x080, GICD_ISENABLER = 0x100,
				  GICD_ICENABLER = 0x180, GICD_IPRIORITYR = 0x400, GICD_ITARGETSR = 0x800,
				  GICD_SGIR = 0xF00;
	static constexpr uint32_t GICC_CTLR = 0x0000, GICC_PMR = 0x0004, GICC_IAR = 0x000C, GICC_EOIR = 0x0010,
				  GICC_DIR = 0x1000;
	static constexpr unsigned SGI_IPC = 15;
	static constexpr unsigned SPI_WATCHDOG = 94;
	static constexpr unsigned SPURIOUS = 1023;
	static constexpr unsigned DSP_CPU = 0, AP_CPU = 2;

	AboxGic(ModelContext &ctx, Knobs &knobs);

	RegisterBlock &dist() { return dist_; }
	RegisterBlock &cpu() { return cpu_; }
	IrqLine &ap_line() { return line_; }

	// The DSP's side.
	void raise_sgi_to_ap();
	void raise_watchdog();
	// SGI 15 written towards the DSP.
	std::function<void()> on_doorbell;
	// Back to the reset state (the ABOX powered down).
	void reset();

	uint64_t eois() const { return eois_; }

private:
	bool enabled_for_ap(unsigned id) const;
	unsigned priority(unsigned id) const;
	void check_init();
	void update();
	uint32_t acknowledge();
	void end_of_interrupt(uint32_t v);
	void sgir_write(uint32_t v);

	ModelContext &ctx_;
	RegisterBlock dist_;
	RegisterBlock cpu_;
	IrqLine line_;
	std::set<unsigned> pending_;
	std::set<unsigned> active_;
	bool spurious_irq_ = false;
	bool spurious_pending_ = false;
	uint64_t eois_ = 0;
};

} // namespace vesk::hw
