// The camera power chips S2MPB02 and S2MPB03 on I2C: byte registers behind
// an address pointer, the chip's revision at 0x00, and outputs (LDOs and, on
// the S2MPB02, two bucks and a boost) that follow their enable bits and
// voltage selectors; the switchers slew at 12 mV/us. The S2MPB02 also drives
// the flash and torch LED, by its mode register or by two pins.
//
// Knobs: "revision", "boot_on" (outputs the bootloader left on, by name,
// comma-separated), "no_answer" (the chip does not acknowledge its address).
#pragma once

#include "i2c/i2c_register_file.h"
#include "support/model.h"
#include "support/power_rail.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::hw {

class S2mpb : public Model, public I2cRegisterFile, public PowerSource {
public:
	// One output as the chip's register map lays it out.
	struct Output {
		const char *name;
		uint8_t sel_reg, sel_mask;
		uint8_t en_reg, en_mask;
		uint32_t min_uV, step_uV;
		uint32_t slew_uV_per_us; // 0: no slew limit modelled
	};
	struct Chip {
		const char *name; // "S2MPB02"
		uint8_t top_register;
		uint8_t revision;
		std::vector<Output> outputs;
	};
	static const Chip &s2mpb02();
	static const Chip &s2mpb03();

	S2mpb(std::string name, const Chip &chip, ModelContext &ctx);

	PowerRail *output(const std::string &name) override;
	const std::deque<PowerRail> &rails() const { return rails_; }
	const Chip &chip() const { return chip_; }
	// The bootloader's doing: these outputs on at their reset voltage.
	void set_boot_on(const std::string &names);

protected:
	// A register the chip keeps changed; the LED driver hooks in here.
	virtual void register_written(uint8_t reg) { (void)reg; }
	ModelContext &ctx_;

private:
	void update_rails();

	const Chip &chip_;
	std::deque<PowerRail> rails_; // one per output, in table order
	uint64_t revision_;
	std::string boot_on_;
	bool no_answer_ = false;
};

// The S2MPB02's flash and torch LED driver.
class S2mpb02 : public S2mpb {
public:
	static constexpr uint8_t LED_MODE = 0x12, LED_CTRL = 0x13, LED_CUR = 0x14, LED_TIME = 0x15, LED_CFG = 0x1B;
	enum class Pin { torch, flash };

	S2mpb02(std::string name, ModelContext &ctx);

	// The board's "torch" and "flash" lines into the chip.
	void set_pin(Pin pin, bool level);

	struct LedEvent {
		bool flash;          // else torch
		bool by_pin;         // else by the mode register
		uint32_t current_mA;
		uint64_t start_ns;
		uint64_t duration_ns; // while lit: 0
	};
	// Every time the LED lit, oldest first.
	const std::vector<LedEvent> &led_events() const { return events_; }
	static std::string describe(const LedEvent &e);
	// The LED's current now (0: dark), as the cameras' scene sees it.
	uint32_t led_mA() const { return lit_ ? events_.back().current_mA : 0; }
	bool flash_lit() const { return lit_ && events_.back().flash; }
	bool torch_lit() const { return lit_ && !events_.back().flash; }
	// Runs when the LED lights or goes dark.
	void watch_led(std::function<void(uint32_t mA)> fn) { led_watchers_.push_back(std::move(fn)); }

	// What the codes mean.
	static uint32_t flash_mA(unsigned code) { return code ? 150 + 100 * (code - 1) : 50; }
	static uint32_t torch_mA(unsigned code) { return 20 * code; }
	static uint64_t flash_ns(unsigned code) { return (code + 1) * 62'500'000ull; }

private:
	enum class Source { none, flash_reg, torch_reg, flash_pin, torch_pin };
	void register_written(uint8_t reg) override;
	Source source() const;
	void update_led();
	void light(bool flash, bool by_pin, uint32_t mA);
	void dark();

	bool pin_torch_ = false, pin_flash_ = false;
	Source active_ = Source::none;
	bool lit_ = false;
	std::optional<Clock::EventId> flash_end_;
	std::vector<LedEvent> events_;
	std::vector<std::function<void(uint32_t)>> led_watchers_;
};

} // namespace vesk::hw
