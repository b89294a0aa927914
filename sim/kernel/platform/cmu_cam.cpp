// The kernel image's clock driver for the clock units of the camera and the
// video-codec blocks: a fixed bus clock and the gates of the block's masters
// (the CSI-2 receivers; the MFC), one gate register each (bit 0 lets the
// clock through). Clock n is the gate at 4 * n.
#include <linux/clk-provider.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"

#include <string>

namespace vesk::platform {

namespace {

constexpr unsigned int GATES = 16;

// What differs between the units.
struct cmu_gates_data {
	const char *bus; // the bus clock's name; gates are named after it
	const char *gate_prefix;
	unsigned long bus_hz;
};

const cmu_gates_data cam_data = {"dout_cam_bus", "gout_cam_", 533000000};
const cmu_gates_data mfc_data = {"dout_mfc_bus", "gout_mfc_", 667000000};

struct cam_gate {
	struct clk_hw hw;
	struct clk_init_data init;
	const char *parent;
	char name[24];
	u8 __iomem *reg;
};

struct cmu_cam {
	struct cam_gate gates[GATES];
	struct clk_hw *bus;
	struct clk_hw_onecell_data *cells;
};

struct cam_gate *to_gate(struct clk_hw *hw)
{
	return container_of(hw, struct cam_gate, hw);
}

int gate_enable(struct clk_hw *hw)
{
	struct cam_gate *g = to_gate(hw);
	writel(readl(g->reg) | 1, g->reg);
	return 0;
}

void gate_disable(struct clk_hw *hw)
{
	struct cam_gate *g = to_gate(hw);
	writel(readl(g->reg) & ~1u, g->reg);
}

int gate_is_enabled(struct clk_hw *hw)
{
	return readl(to_gate(hw)->reg) & 1;
}

const struct clk_ops gate_ops = {
	.enable = gate_enable,
	.disable = gate_disable,
	.is_enabled = gate_is_enabled,
};

void unregister_clocks(void *data)
{
	auto *cmu = static_cast<cmu_cam *>(data);
	for (auto &g : cmu->gates)
		if (g.hw.init)
			clk_hw_unregister(&g.hw);
	clk_hw_unregister_fixed_rate(cmu->bus);
}

int cmu_cam_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *data = static_cast<const cmu_gates_data *>(of_device_get_match_data(dev));
	auto *base = static_cast<u8 __iomem *>(devm_platform_ioremap_resource(pdev, 0));
	if (IS_ERR(base))
		return (int)PTR_ERR(base);
	auto *cmu = static_cast<cmu_cam *>(devm_kzalloc(dev, sizeof(cmu_cam), GFP_KERNEL));
	if (!cmu)
		return -ENOMEM;
	cmu->cells = static_cast<struct clk_hw_onecell_data *>(
		devm_kzalloc(dev, sizeof(struct clk_hw_onecell_data) + GATES * sizeof(struct clk_hw *), GFP_KERNEL));
	if (!cmu->cells)
		return -ENOMEM;
	cmu->bus = clk_hw_register_fixed_rate(nullptr, data->bus, nullptr, 0, data->bus_hz);
	if (IS_ERR(cmu->bus))
		return (int)PTR_ERR(cmu->bus);
	for (unsigned int i = 0; i < GATES; i++) {
		struct cam_gate *g = &cmu->gates[i];
		snprintf(g->name, sizeof(g->name), "%s%u", data->gate_prefix, i);
		g->parent = data->bus;
		g->reg = base + 4 * i;
		g->init.name = g->name;
		g->init.ops = &gate_ops;
		g->init.parent_names = &g->parent;
		g->init.num_parents = 1;
		g->hw.init = &g->init;
		if (int ret = clk_hw_register(nullptr, &g->hw)) {
			g->hw.init = nullptr;
			unregister_clocks(cmu);
			return ret;
		}
		cmu->cells->hws[i] = &g->hw;
	}
	cmu->cells->num = GATES;
	if (int ret = devm_add_action_or_reset(dev, unregister_clocks, cmu))
		return ret;
	return devm_of_clk_add_hw_provider(dev, of_clk_hw_onecell_get, cmu->cells);
}

const struct of_device_id cmu_cam_match[] = {
	{.compatible = "samsung,exynos9820-cmu-cam", .data = &cam_data},
	{.compatible = "samsung,exynos9820-cmu-mfc", .data = &mfc_data},
	{},
};

struct platform_driver cmu_cam_driver = {
	.probe = cmu_cam_probe,
	.driver = {.name = "exynos9820-cmu-cam", .of_match_table = cmu_cam_match},
};

BootHook builtin(30, [] { platform_driver_register(&cmu_cam_driver); });

} // namespace

} // namespace vesk::platform
