/*
 * Registers the camera clock unit, the receivers' shared block, each receiver, three sensor kinds
 * and the focus actuator as models, then connect_camera wires them. Sensors are found through the
 * kernel's device tree and get their supplies, MCLK, reset line, receiver link and, by
 * orientation, the flash light. Actuators get their "vdd" rail. When a shared block exists, each
 * receiver is tied to it with a PHY offset, a matching system register and the clock gates its
 * "clocks" names. Receivers are found later by their "samsung,csis-id".
 */
#include "camera.h"

#include "../machine.h"
#include "../model_registry.h"
#include "camera_power.h"
#include "pinctrl.h"

#include "actuator/focus_actuator.h"
#include "cmu/cmu_cam.h"
#include "csis/csis.h"
#include "s2mpb/s2mpb.h"
#include "sensor/s5k_sensor.h"
#include "sysreg/sysreg.h"

#include <linux/of.h>
#include <linux/property.h>

namespace vesk::handset {

namespace {

const RegisterModel cmu_cam_model("samsung,exynos9820-cmu-cam", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::CmuCam>(node.name, ctx);
});

const RegisterModel csis_common_model("samsung,exynos9820-csis-common",
				      [](const BoardNode &node, hw::ModelContext &ctx) {
					      return std::make_unique<hw::CsisCommon>(node.name, ctx);
				      });

const RegisterModel csis_model("samsung,lenspath", [](const BoardNode &node, hw::ModelContext &ctx) {
	// A combo PHY is chosen only by the presence of "samsung,dc-combo-phy", whatever its value.
	auto rx = std::make_unique<hw::Csis>(node.name, ctx, node.u32("samsung,phy-reset-bit"));
	rx->set_dc_combo_phy(node.has("samsung,dc-combo-phy"));
	return rx;
});

// The sensors go by their chip's name ("s5k2l4"): every one of them sits at
// camera-sensor@10 on its own bus.
struct SensorKind {
	const char *compatible;
	const char *model_name;
	const hw::S5kSensor::Chip &(*chip)();
};
const SensorKind sensor_kinds[] = {
	{"samsung,s5k3p9", "s5k3p9", hw::S5kSensor::s5k3p9},
	{"samsung,s5k3j1", "s5k3j1", hw::S5kSensor::s5k3j1},
	{"samsung,s5k2l4", "s5k2l4", hw::S5kSensor::s5k2l4},
};

// Each registration reads its entry by fixed index, so reordering sensor_kinds changes which
// compatible builds which chip.
const RegisterModel s5k3p9_model(sensor_kinds[0].compatible, [](const BoardNode &, hw::ModelContext &ctx) {
	return std::make_unique<hw::S5kSensor>(sensor_kinds[0].model_name, sensor_kinds[0].chip(), ctx);
});
const RegisterModel s5k3j1_model(sensor_kinds[1].compatible, [](const BoardNode &, hw::ModelContext &ctx) {
	return std::make_unique<hw::S5kSensor>(sensor_kinds[1].model_name, sensor_kinds[1].chip(), ctx);
});
const RegisterModel s5k2l4_model(sensor_kinds[2].compatible, [](const BoardNode &, hw::ModelContext &ctx) {
	return std::make_unique<hw::S5kSensor>(sensor_kinds[2].model_name, sensor_kinds[2].chip(), ctx);
});

// Actuators go by the bus and address they answer at ("i2c@10900000/lens@c").
const RegisterModel actuator_model("vesk,focus-actuator", [](const BoardNode &node, hw::ModelContext &ctx) {
	return std::make_unique<hw::FocusActuator>(node.parent + "/" + node.name, ctx);
});

const BoardReg *reg_named(const BoardNode &n, const char *name)
{
	for (const auto &r : n.regs)
		if (r.name == name)
			return &r;
	return nullptr;
}

// A linear scan for the node whose "phandle" equals the value; nullptr when none does.
const BoardNode *node_by_phandle(Machine &m, uint32_t phandle)
{
	for (const auto &n : m.board())
		if (n.has("phandle") && n.u32("phandle") == phandle)
			return &n;
	return nullptr;
}

// Both the name and the parent's name must match, because every sensor has the same node name on a
// different bus; the parent's name is copied into a string before its reference is dropped.
const BoardNode *board_node(Machine &m, const struct device_node *np)
{
	const char *name = of_node_full_name(np);
	struct device_node *parent = of_get_parent(np);
	std::string parent_name = parent ? of_node_full_name(parent) : "";
	of_node_put(parent);
	for (const auto &n : m.board())
		if (n.name == name && n.parent == parent_name)
			return &n;
	return nullptr;
}

// A sensor's supplies, MCLK, reset line, CSI-2 link and, for a rear camera, the flash LED's light.
void connect_sensor(Machine &m, hw::S5kSensor *sensor, const struct device_node *np)
{
	const BoardNode *node = board_node(m, np);
	if (!node)
		return;
	for (const auto &supply : sensor->chip().supplies)
		sensor->connect_supply(supply, supply_rail(m, *node, supply));
	struct of_phandle_args clk;
	// A zero return means the phandle parsed. Only a one-cell specifier inside the MCLK range
	// connects, e.g. id MCLK_ID + 2 becomes MCLK index 2.
	if (!of_parse_phandle_with_args(np, "clocks", "#clock-cells", 0, &clk)) {
		auto *cmu = dynamic_cast<hw::CmuCam *>(m.model(of_node_full_name(clk.np)));
		if (cmu && clk.args_count == 1 && clk.args[0] >= hw::CmuCam::MCLK_ID &&
		    clk.args[0] < hw::CmuCam::MCLK_ID + hw::CmuCam::MCLKS)
			sensor->connect_mclk(cmu, clk.args[0] - hw::CmuCam::MCLK_ID);
		of_node_put(clk.np);
	}
	watch_gpio(m, np, "reset-gpios", [sensor](bool held) { sensor->set_reset(held); });
	struct fwnode_handle *ep = fwnode_graph_get_next_endpoint(of_fwnode_handle(np), nullptr);
	if (ep) {
		struct fwnode_handle *rx_node = fwnode_graph_get_remote_port_parent(ep);
		auto *rx = rx_node ? dynamic_cast<hw::Csis *>(m.model(fwnode_get_name(rx_node))) : nullptr;
		// A missing "data-lanes" gives a count of zero or less, and the link then gets 4 lanes.
		int lanes = fwnode_property_count_u32(ep, "data-lanes");
		if (rx)
			sensor->connect_link(rx, lanes > 0 ? (unsigned)lanes : 4);
		fwnode_handle_put(rx_node);
		fwnode_handle_put(ep);
	}
	u32 orientation = 0;
	// Only orientation 1 attaches the flash light; a missing property leaves 0.
	if (!of_property_read_u32(np, "orientation", &orientation) && orientation == 1)
		if (hw::S2mpb02 *led = flash_chip(m))
			sensor->set_light([led] { return led->led_mA(); });
}

} // namespace

void connect_camera(Machine &m)
{
	// Every matching device-tree node of a kind is wired to the single model named after the chip.
	for (const auto &kind : sensor_kinds) {
		struct device_node *np = nullptr;
		while ((np = of_find_compatible_node(np, nullptr, kind.compatible)))
			if (auto *sensor = dynamic_cast<hw::S5kSensor *>(m.model(kind.model_name)))
				connect_sensor(m, sensor, np);
	}
	// Actuator models are keyed "parent/name", the same key actuator_model builds them with.
	for (const auto &n : m.board())
		if (auto *lens = dynamic_cast<hw::FocusActuator *>(m.model(n.parent + "/" + n.name)))
			lens->connect(supply_rail(m, n, "vdd"));

	hw::CsisCommon *common = nullptr;
	const BoardNode *common_node = nullptr;
	for (const auto &n : m.board())
		if (auto *c = dynamic_cast<hw::CsisCommon *>(m.model(n.name))) {
			common = c;
			common_node = &n;
		}
	if (!common)
		return;
	// PHY offsets are measured from the shared block's second register window; with fewer than two
	// windows the base is 0.
	uint64_t phy_base = common_node->regs.size() > 1 ? common_node->regs[1].phys : 0;
	for (const auto &n : m.board()) {
		auto *rx = dynamic_cast<hw::Csis *>(m.model(n.name));
		if (!rx)
			continue;
		// The camera system register is the block at the receiver's "sysreg" window.
		if (const BoardReg *sys = reg_named(n, "sysreg"))
			for (const auto &s : m.board())
				if (auto *model = dynamic_cast<hw::Sysreg *>(m.model(s.name)))
					if (!s.regs.empty() && s.regs[0].phys == sys->phys)
						common->set_sysreg(model);
		const BoardReg *phy = reg_named(n, "phy");
		// No "phy" window, or one below the base, gives offset 0; e.g. base 0x1a000000 and phy
		// 0x1a000400 give 0x400.
		uint32_t offset = phy && phy->phys >= phy_base ? (uint32_t)(phy->phys - phy_base) : 0;
		// "clocks" holds <phandle index> pairs of the camera clock unit.
		hw::CmuCam *cmu = nullptr;
		std::vector<unsigned> gates;
		auto it = n.properties.find("clocks");
		// Bytes over 4 give the 32-bit cell count; the loop reads whole pairs only, so 20 bytes
		// are 5 cells, pairs at 0 and 2, cell 4 unread.
		size_t cells = it == n.properties.end() ? 0 : it->second.size() / 4;
		for (size_t i = 0; i + 1 < cells; i += 2) {
			const BoardNode *provider = node_by_phandle(m, n.u32("clocks", i));
			// Pairs whose provider is not a camera clock unit are skipped; gates from every
			// matching pair are collected, but cmu keeps the last provider.
			if (auto *c = provider ? dynamic_cast<hw::CmuCam *>(m.model(provider->name)) : nullptr) {
				cmu = c;
				gates.push_back(n.u32("clocks", i + 1));
			}
		}
		rx->connect(common, offset, cmu, std::move(gates));
		// A receiver without "samsung,csis-id" gets ~0u as its id.
		rx->set_id(n.u32("samsung,csis-id", 0, ~0u));
	}
}

hw::S5kSensor *camera_sensor(Machine &m, const std::string &name)
{
	return dynamic_cast<hw::S5kSensor *>(m.model(name));
}

hw::Csis *csis_receiver(Machine &m, unsigned id)
{
	// Returns the first receiver in board order with that id.
	for (const auto &n : m.board())
		if (auto *rx = dynamic_cast<hw::Csis *>(m.model(n.name)))
			if (n.u32("samsung,csis-id", 0, ~0u) == id)
				return rx;
	return nullptr;
}

} // namespace vesk::handset
