// System MMUs: one model per SysMMU node; the masters that name it in
// "iommus" reach memory through it (see Machine::attach).
#include "../model_registry.h"

#include "sysmmu/sysmmu.h"

namespace vesk::handset {
namespace {

const RegisterModel sysmmu_model("samsung,exynos-sysmmu",
				 [](const BoardNode &node, hw::ModelContext &ctx) {
					 return std::make_unique<hw::SysMmu>(node.name, ctx);
				 });

} // namespace
} // namespace vesk::handset
