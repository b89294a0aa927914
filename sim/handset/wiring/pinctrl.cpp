// The SoC's pin controllers: one model per block, with the banks the SoC has
// at the node's address.
#include "pinctrl.h"

#include "../machine.h"
#include "../model_registry.h"

#include "pinctrl/samsung_pinctrl.h"

#include <linux/of.h>

#include <string>

namespace vesk::handset {

namespace {

RegisterModel pinctrl("samsung,exynos9820-pinctrl",
		      [](const BoardNode &node, hw::ModelContext &) -> std::unique_ptr<hw::Model> {
			      if (node.regs.empty())
				      return nullptr;
			      // The banks depend on the block's base address. Any address for which
			      // exynos9820_banks returns no banks gets no model.
			      auto banks = hw::SamsungPinctrl::exynos9820_banks(node.regs[0].phys);
			      if (banks.empty())
				      return nullptr;
			      return std::make_unique<hw::SamsungPinctrl>(
				      node.name, std::move(banks), hw::SamsungPinctrl::exynos9820_alive(node.regs[0].phys));
		      });

} // namespace

bool watch_gpio(Machine &m, const struct device_node *np, const char *prop, std::function<void(bool active)> fn)
{
	struct of_phandle_args args;
	if (of_parse_phandle_with_args(np, prop, "#gpio-cells", 0, &args))
		return false;
	// The bank name is the name of the phandle's target node with any "-gpio-bank" suffix cut off.
	// For example, "gpg0-gpio-bank" becomes "gpg0".
	std::string bank = args.np->name;
	if (auto cut = bank.find("-gpio-bank"); cut != std::string::npos)
		bank.resize(cut);
	// The pinctrl model is looked up by the full name of the bank node's parent, which is the
	// block node the factory built the model for.
	struct device_node *block = of_get_parent(args.np);
	auto *pins = block ? dynamic_cast<hw::SamsungPinctrl *>(m.model(of_node_full_name(block))) : nullptr;
	bool wired = pins && pins->has_bank(bank) && args.args_count >= 1;
	if (wired) {
		// Bit 0 of the second specifier cell marks the line active low. The callback then reports
		// level != active_low, so on such a line a low level reads as active.
		bool active_low = args.args_count >= 2 && (args.args[1] & 1);
		pins->on_level_change(bank, args.args[0],
				      [fn = std::move(fn), active_low](bool level) { fn(level != active_low); });
	}
	// Once the parse succeeds, both node references are dropped on every path, whether or not a
	// pin was wired.
	of_node_put(block);
	of_node_put(args.np);
	return wired;
}

} // namespace vesk::handset
