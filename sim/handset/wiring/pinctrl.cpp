// The SoC's pin controllers: one model per block, with the banks the SoC has
// at the node's address.
#include "../model_registry.h"

#include "pinctrl/samsung_pinctrl.h"

namespace vesk::handset {

namespace {

RegisterModel pinctrl("samsung,exynos9820-pinctrl",
		      [](const BoardNode &node, hw::ModelContext &) -> std::unique_ptr<hw::Model> {
			      if (node.regs.empty())
				      return nullptr;
			      auto banks = hw::SamsungPinctrl::exynos9820_banks(node.regs[0].phys);
			      if (banks.empty())
				      return nullptr;
			      return std::make_unique<hw::SamsungPinctrl>(
				      node.name, std::move(banks), hw::SamsungPinctrl::exynos9820_alive(node.regs[0].phys));
		      });

} // namespace

} // namespace vesk::handset
