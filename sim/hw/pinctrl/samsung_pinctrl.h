// An Exynos pin controller block: banks of pins with function, data, pull,
// drive and power-down settings, and external interrupts (EINT) per pin with
// edge or level detection, a mask and pending bits, all behind one interrupt
// output. Tests and peer models drive input levels and read output levels.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::hw {

class SamsungPinctrl : public Model {
public:
	static constexpr uint32_t BANK_STRIDE = 0x20;
	static constexpr uint32_t CON = 0x00, DAT = 0x04, PUD = 0x08, DRV = 0x0c, CON_PDN = 0x10, PUD_PDN = 0x14;
	static constexpr uint32_t EINT_CON = 0x700, EINT_FLTCON = 0x800, EINT_MASK = 0x900, EINT_PEND = 0xa00;
	static constexpr uint32_t FUNC_INPUT = 0x0, FUNC_OUTPUT = 0x1, FUNC_EINT = 0xf;
	static constexpr uint32_t PUD_NONE = 0, PUD_DOWN = 1, PUD_UP = 3;
	static constexpr uint32_t PDN_OUT0 = 0, PDN_OUT1 = 1, PDN_INPUT = 2, PDN_PREVIOUS = 3;

	struct Bank {
		std::string name;
		unsigned npins;
		uint32_t offset;
		int eint_offset; // -1: no external interrupts
	};

	// The banks of the Exynos 9820 block at this physical address (empty: none known).
	static std::vector<Bank> exynos9820_banks(uint64_t base);

	// Whether the block at this address lies in the alive power domain.
	static bool exynos9820_alive(uint64_t base) { return base == 0x15850000; }

	SamsungPinctrl(std::string name, std::vector<Bank> banks, bool alive = false);
	// Outside the alive domain the pins take their power-down configuration
	// while the SoC is off; alive banks keep running (and waking the SoC).
	void soc_power(bool on) override;
	bool asleep() const { return asleep_; }
	MmioDevice *mmio(size_t i) override { return i == 0 ? &regs_ : nullptr; }
	IrqLine *irq(size_t i) override { return i == 0 ? &eint_ : nullptr; }

	// The outside world: a level driven onto a pin, or nothing (the pull decides).
	void drive_input(const std::string &bank, unsigned pin, bool level);
	void release_input(const std::string &bank, unsigned pin);
	// The level the SoC drives on the pin; none while it is an input or a
	// special function. While the SoC sleeps, the power-down configuration's.
	std::optional<bool> output_level(const std::string &bank, unsigned pin) const;
	// The level the pin holds while the SoC sleeps, by its power-down configuration.
	std::optional<bool> sleep_level(const std::string &bank, unsigned pin) const;
	// The level on the wire as the pin's input sees it.
	bool input_level(const std::string &bank, unsigned pin) const;
	bool has_bank(const std::string &bank) const;
	// Runs whenever the pin's level on the wire changes (a peer chip's input).
	void on_level_change(const std::string &bank, unsigned pin, std::function<void(bool level)> fn);

	uint32_t function(const std::string &bank, unsigned pin) const { return field(bank, CON, 4, pin); }
	uint32_t pull(const std::string &bank, unsigned pin) const { return field(bank, PUD, 4, pin); }
	uint32_t drive(const std::string &bank, unsigned pin) const { return field(bank, DRV, 4, pin); }
	uint32_t pdn_function(const std::string &bank, unsigned pin) const { return field(bank, CON_PDN, 2, pin); }
	uint32_t pdn_pull(const std::string &bank, unsigned pin) const { return field(bank, PUD_PDN, 2, pin); }
	bool eint_pending(const std::string &bank, unsigned pin) const;
	// Peers powered or reset by a pin hear about every change of a pin's
	// function or output latch.
	void on_outputs_changed(std::function<void()> fn) { output_watchers_.push_back(std::move(fn)); }
	bool eint_masked(const std::string &bank, unsigned pin) const;

private:
	struct Pin {
		std::optional<bool> driven; // by the outside world
		bool last_level = false;    // as the edge detector saw it last
		std::vector<std::function<void(bool)>> watchers;
	};
	const Bank &bank(const std::string &name) const;
	size_t bank_index(const std::string &name) const;
	uint32_t field(const std::string &bank, uint32_t reg, unsigned width, unsigned pin) const;
	uint32_t reg_value(uint32_t offset) const;
	bool level_of(size_t b, unsigned pin) const;
	std::optional<bool> output_of(size_t b, unsigned pin) const;
	// Edge and level detection of every EINT pin against its current level.
	void detect(size_t b, bool edges);
	void update_line();
	static std::vector<RegisterInfo> table(const std::vector<Bank> &banks);

	std::vector<Bank> banks_;
	std::vector<std::vector<Pin>> pins_;
	std::vector<std::function<void()>> output_watchers_;
	IrqLine eint_;
	RegisterBlock regs_;
	bool alive_;
	bool asleep_ = false;
};

} // namespace vesk::hw
