#include "camera_power.h"

#include "../machine.h"
#include "../model_registry.h"

#include "pinctrl/samsung_pinctrl.h"
#include "s2mpb/s2mpb.h"

#include <linux/of.h>

namespace vesk::handset {

namespace {

const RegisterModel s2mpb02_model("samsung,s2mpb02", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::S2mpb02>(node.name, ctx);
});

const RegisterModel s2mpb03_model("samsung,s2mpb03", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::S2mpb>(node.name, hw::S2mpb::s2mpb03(), ctx);
});

// The board's "<name>-gpios" line of the flash node into the chip's pin.
void wire_led_pin(Machine &m, hw::S2mpb02 *chip, const struct device_node *flash, const char *prop,
		  hw::S2mpb02::Pin pin)
{
	struct of_phandle_args args;
	if (of_parse_phandle_with_args(flash, prop, "#gpio-cells", 0, &args))
		return;
	std::string bank = args.np->name;
	if (auto cut = bank.find("-gpio-bank"); cut != std::string::npos)
		bank.resize(cut);
	struct device_node *block = of_get_parent(args.np);
	auto *pins = block ? dynamic_cast<hw::SamsungPinctrl *>(m.model(of_node_full_name(block))) : nullptr;
	if (pins && pins->has_bank(bank) && args.args_count >= 1) {
		bool active_low = args.args_count >= 2 && (args.args[1] & 1);
		pins->on_level_change(bank, args.args[0], [chip, pin, active_low](bool level) {
			chip->set_pin(pin, level != active_low);
		});
	}
	of_node_put(block);
	of_node_put(args.np);
}

} // namespace

void connect_camera_power(Machine &m)
{
	struct device_node *np = nullptr;
	while ((np = of_find_compatible_node(np, nullptr, "samsung,s2mpb02"))) {
		auto *chip = dynamic_cast<hw::S2mpb02 *>(m.model(of_node_full_name(np)));
		struct device_node *flash = of_get_compatible_child(np, "samsung,s2mpb02-flash");
		if (chip && flash) {
			wire_led_pin(m, chip, flash, "torch-gpios", hw::S2mpb02::Pin::torch);
			wire_led_pin(m, chip, flash, "flash-gpios", hw::S2mpb02::Pin::flash);
		}
		of_node_put(flash);
	}
}

hw::PowerRail *supply_rail(Machine &m, const BoardNode &consumer, const std::string &supply)
{
	std::string prop = supply + "-supply";
	if (!consumer.has(prop))
		return nullptr;
	struct device_node *out = of_find_node_by_phandle(consumer.u32(prop));
	if (!out)
		return nullptr;
	// An output's node sits in its chip's "regulators" node.
	hw::PowerRail *rail = nullptr;
	struct device_node *group = of_get_parent(out);
	struct device_node *chip = group ? of_get_parent(group) : nullptr;
	if (chip)
		if (auto *src = dynamic_cast<hw::PowerSource *>(m.model(of_node_full_name(chip))))
			rail = src->output(out->name);
	of_node_put(chip);
	of_node_put(group);
	of_node_put(out);
	return rail;
}

hw::S2mpb02 *flash_chip(Machine &m)
{
	for (const auto &n : m.board())
		if (auto *chip = dynamic_cast<hw::S2mpb02 *>(m.model(n.name)))
			return chip;
	return nullptr;
}

} // namespace vesk::handset
