/*
 * Builds the clock unit's register table and derives gate and MCLK state from raw register values;
 * each MCLK write may keep its old divider, then updates the output's start time and notifies
 * every watcher.
 */
#include "cmu_cam.h"

#include <string>

namespace vesk::hw {

namespace {

constexpr uint32_t MCLK_EN = 1u << 0;
constexpr uint32_t MCLK_DIV = 0xffu << 4;

} // namespace

std::vector<RegisterInfo> CmuCam::table()
{
	std::vector<RegisterInfo> t;
	for (unsigned n = 0; n < GATES; n++)
		t.push_back({.name = "GATE" + std::to_string(n), .offset = 4 * n, .ro = ~1u});
	for (unsigned n = 0; n < MCLKS; n++) {
		RegisterInfo r{.name = "MCLK" + std::to_string(n), .offset = MCLK_BASE + 4 * n,
			       .ro = ~(MCLK_EN | MCLK_DIV)};
		r.pre_write = [this](Register &reg, uint32_t v) {
			// With the knob set, the written divider bits are replaced by the current ones, so
			// only the enable bit changes.
			return div_stuck_ ? (v & ~MCLK_DIV) | (reg.value & MCLK_DIV) : v;
		};
		r.post_write = [this, n](Register &, uint32_t) { mclk_changed(n); };
		t.push_back(std::move(r));
	}
	return t;
}

CmuCam::CmuCam(std::string name, ModelContext &ctx, std::string block)
	: Model(std::move(name)), ctx_(ctx), regs_(std::move(block), MCLK_BASE + 4 * MCLKS, table(), &ctx.checker)
{
	knobs().define("mclk_div_stuck", &div_stuck_, "the MCLK dividers keep their value whatever is written");
}

void CmuCam::mclk_changed(unsigned n)
{
	// An output going off clears its start time, and one already running keeps its start time
	// across rate changes; a start at time 0 is stored as 1, since 0 means off.
	if (!mclk_hz(n))
		mclk_since_[n] = 0;
	else if (!mclk_since_[n])
		mclk_since_[n] = ctx_.clock.now_ns() ? ctx_.clock.now_ns() : 1;
	for (auto &fn : mclk_watchers_)
		fn(n);
}

bool CmuCam::gate_on(unsigned gate) const
{
	return gate < GATES && (const_cast<RegisterBlock &>(regs_).value(4 * gate) & 1);
}

uint64_t CmuCam::mclk_hz(unsigned n) const
{
	if (n >= MCLKS)
		return 0;
	uint32_t v = const_cast<RegisterBlock &>(regs_).value(MCLK_BASE + 4 * n);
	// Divider field d gives 624 MHz / (d + 1); e.g. d = 25 yields 24 MHz.
	return (v & MCLK_EN) ? PLL_HZ / (((v & MCLK_DIV) >> 4) + 1) : 0;
}

} // namespace vesk::hw
