/*
 * Computes a rail's output from where and when its last slew began, and records and announces each
 * change a consumer can see.
 */
#include "power_rail.h"

namespace vesk::hw {

uint32_t PowerRail::microvolts() const
{
	if (!on_)
		return 0;
	if (!slew_uV_per_us_ || from_uV_ == target_uV_)
		return target_uV_;
	// The slew is linear: going from 1800000 toward 1000000 at 10 uV/us, the output reads 1799800
	// after 20000 ns.
	uint64_t moved = (clock_->now_ns() - from_ns_) * slew_uV_per_us_ / 1000;
	uint32_t span = from_uV_ > target_uV_ ? from_uV_ - target_uV_ : target_uV_ - from_uV_;
	if (moved >= span)
		return target_uV_;
	return from_uV_ > target_uV_ ? from_uV_ - (uint32_t)moved : from_uV_ + (uint32_t)moved;
}

void PowerRail::drive(bool on, uint32_t uV, uint32_t uV_per_us)
{
	if (on == on_ && uV == target_uV_)
		return;
	// A setting changed while off is not seen until the rail comes on.
	bool seen = on != on_ || on;
	uint32_t now_uV = microvolts();
	// Only a change made while the rail stays on slews from the present output; switching on
	// starts at the setting.
	from_uV_ = on_ && on ? now_uV : uV;
	from_ns_ = clock_->now_ns();
	slew_uV_per_us_ = uV_per_us;
	on_ = on;
	target_uV_ = uV;
	if (!seen)
		return;
	history_.push_back({from_ns_, on, uV});
	for (auto &fn : watchers_)
		fn(*this);
}

} // namespace vesk::hw
