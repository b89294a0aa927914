// CMU_AUD, the audio clock unit: PLL_AUD0, the AUDIF and serial-port
// dividers, and the Q-channel words the bootloader sets up.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace vesk::hw {

class CmuAud {
public:
	static constexpr uint32_t PLL_LOCKTIME = 0x0000;
	static constexpr uint32_t PLL_CON0 = 0x0120;
	static constexpr uint32_t PLL_CON3 = 0x012C;
	static constexpr uint32_t OPTION = 0x0800;
	static constexpr uint32_t DIV_AUDIF = 0x1800;
	static constexpr uint32_t DIV_UAIF0 = 0x182C;
	static constexpr uint32_t DIV_UAIF1 = 0x1830;
	static constexpr uint32_t PLL_ENABLE = 1u << 31;
	static constexpr uint32_t PLL_LOCKED = 1u << 29;
	static constexpr uint32_t PLL_SELECT = 1u << 4;
	static constexpr uint32_t DIV_BUSY = 1u << 16;
	static constexpr uint64_t PLL_HZ = 1179648000;
	static constexpr uint64_t PLL_LOCK_NS = 40000;
	static constexpr uint64_t DIV_BUSY_NS = 2000;
	static constexpr std::array<uint32_t, 26> QCH = {
		0x3000, 0x3004, 0x3008, 0x300C, 0x3020, 0x3024, 0x3028, 0x302C, 0x3030,
		0x3034, 0x3038, 0x3040, 0x3044, 0x3048, 0x304C, 0x3050, 0x3054, 0x3058,
		0x305C, 0x3060, 0x3064, 0x3068, 0x306C, 0x3070, 0x3074, 0x0850};

	CmuAud(ModelContext &ctx, Knobs &knobs);

	RegisterBlock &regs() { return regs_; }
	// Locked at the configured words, output selected.
	uint64_t pll_hz() const;
	uint64_t audif_hz() const;
	uint64_t uaif_bclk_hz(unsigned port) const;
	// The Q-channel words as the bootloader leaves them (knob qch_boot).
	uint32_t boot_qch(size_t i) const;
	// Reports the power-up words that do not hold their prescribed values.
	void check_setup();
	// Called when a clock the ports use changes.
	std::function<void()> on_clock_change;

private:
	std::vector<RegisterInfo> table();
	void pll_write(uint32_t v);
	void divider_write(Register &r, uint32_t v);
	void power_cycle();

	ModelContext &ctx_;
	RegisterBlock regs_;
	bool pll_never_locks_ = false;
	bool divider_stuck_ = false;
	uint64_t qch_boot_ = 0x00c0ffee;
	uint64_t option_boot_ = 0x00000101;
	bool locked_ = false;
	bool domain_off_ = true;
	Clock::EventId lock_event_ = 0;
};

} // namespace vesk::hw
