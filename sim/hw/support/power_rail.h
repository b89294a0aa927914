// A power rail between a supply chip and the chips it feeds: on or off, and
// its voltage, which follows a new setting at the chip's slew rate. Consumers
// ask it whether they are powered; watchers hear of every change.
#pragma once

#include "clock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk::hw {

class PowerRail {
public:
	PowerRail(std::string name, const Clock &clock) : name_(std::move(name)), clock_(&clock) {}

	const std::string &name() const { return name_; }
	bool on() const { return on_; }
	// The output now: 0 while off, else on its way to the setting.
	uint32_t microvolts() const;
	// What the output is heading for (also while off).
	uint32_t setting_microvolts() const { return target_uV_; }
	bool settled() const { return !on_ || microvolts() == target_uV_; }

	// The supply chip's side. A change of setting while on slews at
	// uV_per_us (0: at once); switching on starts at the setting.
	void drive(bool on, uint32_t uV, uint32_t uV_per_us = 0);
	// Runs after every change of state or setting.
	void watch(std::function<void(const PowerRail &)> fn) { watchers_.push_back(std::move(fn)); }

	struct Change {
		uint64_t ns;
		bool on;
		uint32_t uV; // the setting from then on
	};
	const std::vector<Change> &history() const { return history_; }

private:
	std::string name_;
	const Clock *clock_;
	bool on_ = false;
	uint32_t target_uV_ = 0;
	uint32_t from_uV_ = 0;       // where the slew started
	uint64_t from_ns_ = 0;       // when it started
	uint32_t slew_uV_per_us_ = 0;
	std::vector<Change> history_;
	std::vector<std::function<void(const PowerRail &)>> watchers_;
};

// A chip whose outputs other chips take their power from; outputs are named
// as the board names them (the device-tree node of the output).
class PowerSource {
public:
	virtual ~PowerSource() = default;
	virtual PowerRail *output(const std::string &name) = 0;
};

} // namespace vesk::hw
