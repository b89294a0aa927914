/*
 * Registers the two camera power chip models. connect_camera_power forwards each flash chip's
 * board torch and flash GPIO lines to its model's pins. supply_rail follows a consumer's
 * "<supply>-supply" phandle through the device tree to an output of the power model two levels up.
 */
#include "camera_power.h"

#include "../machine.h"
#include "../model_registry.h"
#include "lookup.h"
#include "pinctrl.h"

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

} // namespace

void connect_camera_power(Machine &m)
{
	struct device_node *np = nullptr;
	// of_find_compatible_node drops the previous node's reference as it advances.
	while ((np = of_find_compatible_node(np, nullptr, "samsung,s2mpb02"))) {
		auto *chip = dynamic_cast<hw::S2mpb02 *>(m.model(of_node_full_name(np)));
		struct device_node *flash = of_get_compatible_child(np, "samsung,s2mpb02-flash");
		// A chip with no model or no flash child gets no lines.
		if (chip && flash) {
			// The board's "torch" and "flash" lines into the chip.
			watch_gpio(m, flash, "torch-gpios", [chip](bool on) { chip->set_pin(hw::S2mpb02::Pin::torch, on); });
			watch_gpio(m, flash, "flash-gpios", [chip](bool on) { chip->set_pin(hw::S2mpb02::Pin::flash, on); });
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
	// The output node's grandparent is the chip, and the output is looked up by the output node's
	// short name.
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
	return find<hw::S2mpb02>(m);
}

} // namespace vesk::handset
