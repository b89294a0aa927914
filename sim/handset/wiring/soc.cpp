// The SoC's shared system-register blocks: the PMU and the system-register
// blocks, each a model of its own node.
#include "../model_registry.h"

#include "pmu/pmu.h"
#include "sysreg/sysreg.h"

namespace vesk::handset {

namespace {

const RegisterModel pmu_model("samsung,exynos9820-pmu", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::Pmu>(node.name, ctx);
});

const RegisterModel sysreg_model("samsung,exynos9820-sysreg", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::Sysreg>(node.name, ctx);
});

} // namespace

} // namespace vesk::handset
