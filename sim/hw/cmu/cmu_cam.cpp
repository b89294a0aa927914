#include "cmu_cam.h"

#include <string>

namespace vesk::hw {

namespace {

std::vector<RegisterInfo> gate_table()
{
	std::vector<RegisterInfo> t;
	for (unsigned n = 0; n < CmuCam::GATES; n++)
		t.push_back({.name = "GATE" + std::to_string(n), .offset = 4 * n, .ro = ~1u});
	return t;
}

} // namespace

CmuCam::CmuCam(std::string name, ModelContext &ctx, std::string block)
	: Model(std::move(name)), regs_(std::move(block), 4 * GATES, gate_table(), &ctx.checker)
{
}

bool CmuCam::gate_on(unsigned gate) const
{
	return gate < GATES && (const_cast<RegisterBlock &>(regs_).value(4 * gate) & 1);
}

} // namespace vesk::hw
