// The SoC's real-time clock, as far as its alarm goes: an alarm interrupt
// that can wake the system, acknowledged by writing 1 to INTP bit 1.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

namespace vesk::hw {

class Rtc : public Model {
public:
	static constexpr uint32_t INTP = 0x30;
	static constexpr uint32_t INTP_ALM = 1u << 1;
	static constexpr uint32_t RTCALM = 0x50;
	static constexpr uint32_t RTCALM_ALMEN = 1u << 6;

	Rtc(std::string name, ModelContext &ctx);
	MmioDevice *mmio(size_t i) override { return i == 0 ? &regs_ : nullptr; }
	IrqLine *irq(size_t i) override { return i == 0 ? &alarm_ : nullptr; }

	// The alarm goes off this long from now (when enabled by the driver).
	void alarm_in(uint64_t ns);
	unsigned alarms() const { return alarms_; }

private:
	void update_line();

	ModelContext &ctx_;
	IrqLine alarm_;
	unsigned alarms_ = 0;
	RegisterBlock regs_;
};

} // namespace vesk::hw
