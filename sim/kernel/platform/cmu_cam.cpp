// The kernel image's clock driver for the clock units of the camera and the
// video-codec blocks: a fixed bus clock and the gates of the block's masters
// (the CSI-2 receivers and PDMA0; the MFC), one gate register each (bit 0 lets the
// clock through), and on the camera unit the image sensors' master clocks,
// each a gate (bit 0) and a divider (bits 11:4, value + 1) of the camera PLL.
// Clock 16 + n is MCLK n at 0x40 + 4 * n; every other clock n is the gate at 4 * n.
#include <linux/bitfield.h>
#include <linux/clk-provider.h>
#include <linux/kernel.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"

#include <string>

namespace vesk::platform {

namespace {

constexpr unsigned int GATES = 0x60; // the most any unit has
constexpr unsigned int MCLKS = 4;
constexpr unsigned int MCLK_BASE = 0x40;
#define MCLK_EN BIT(0)
#define MCLK_DIV GENMASK(11, 4)
constexpr unsigned int MCLK_DIV_MAX = 256;
constexpr unsigned long PLL_HZ = 624000000;

// What differs between the units.
struct cmu_gates_data {
	const char *bus; // the bus clock's name; gates are named after it
	const char *gate_prefix;
	unsigned long bus_hz;
	unsigned int gates;
	unsigned int mclks; // master clock outputs, in the place of gates 16 and up
};

const cmu_gates_data cam_data = {"dout_cam_bus", "gout_cam_", 533000000, GATES, MCLKS};
const cmu_gates_data mfc_data = {"dout_mfc_bus", "gout_mfc_", 667000000, 16, 0};

struct cam_gate {
	struct clk_hw hw;
	struct clk_init_data init;
	const char *parent;
	char name[24];
	u8 __iomem *reg;
};

struct cmu_cam {
	struct cam_gate gates[GATES];
	struct cam_gate mclks[MCLKS];
	struct clk_hw *bus;
	struct clk_hw *pll;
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

unsigned int mclk_div_for(unsigned long parent_rate, unsigned long rate)
{
	if (!rate)
		return MCLK_DIV_MAX;
	return clamp_val(DIV_ROUND_CLOSEST(parent_rate, rate), 1UL, (unsigned long)MCLK_DIV_MAX);
}

unsigned long mclk_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
	return parent_rate / (FIELD_GET(MCLK_DIV, readl(to_gate(hw)->reg)) + 1);
}

long mclk_round_rate(struct clk_hw *, unsigned long rate, unsigned long *parent_rate)
{
	return (long)(*parent_rate / mclk_div_for(*parent_rate, rate));
}

int mclk_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
	struct cam_gate *g = to_gate(hw);
	u32 field = mclk_div_for(parent_rate, rate) - 1;
	writel((readl(g->reg) & ~MCLK_DIV) | FIELD_PREP(MCLK_DIV, field), g->reg);
	// A divider that did not take the value leaves the old rate running.
	return FIELD_GET(MCLK_DIV, readl(g->reg)) == field ? 0 : -EIO;
}

const struct clk_ops mclk_ops = {
	.enable = gate_enable,
	.disable = gate_disable,
	.is_enabled = gate_is_enabled,
	.recalc_rate = mclk_recalc_rate,
	.round_rate = mclk_round_rate,
	.set_rate = mclk_set_rate,
};

// One gate named g->name; a gate that did not register is left out of the unregistering.
int register_gate(struct cam_gate *g, const char *parent, u8 __iomem *reg, const struct clk_ops *ops)
{
	g->parent = parent;
	g->reg = reg;
	g->init.name = g->name;
	g->init.ops = ops;
	g->init.parent_names = &g->parent;
	g->init.num_parents = 1;
	g->hw.init = &g->init;
	int ret = clk_hw_register(nullptr, &g->hw);
	if (ret)
		g->hw.init = nullptr;
	return ret;
}

void unregister_clocks(void *data)
{
	auto *cmu = static_cast<cmu_cam *>(data);
	for (auto &g : cmu->mclks)
		if (g.hw.init)
			clk_hw_unregister(&g.hw);
	for (auto &g : cmu->gates)
		if (g.hw.init)
			clk_hw_unregister(&g.hw);
	if (!IS_ERR_OR_NULL(cmu->pll))
		clk_hw_unregister_fixed_rate(cmu->pll);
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
		devm_kzalloc(dev, sizeof(struct clk_hw_onecell_data) + data->gates * sizeof(struct clk_hw *),
			     GFP_KERNEL));
	if (!cmu->cells)
		return -ENOMEM;
	cmu->bus = clk_hw_register_fixed_rate(nullptr, data->bus, nullptr, 0, data->bus_hz);
	if (IS_ERR(cmu->bus))
		return (int)PTR_ERR(cmu->bus);
	for (unsigned int i = 0; i < data->gates; i++) {
		struct cam_gate *g = &cmu->gates[i];
		if (i >= MCLK_BASE / 4 && i < MCLK_BASE / 4 + data->mclks)
			continue;
		snprintf(g->name, sizeof(g->name), "%s%u", data->gate_prefix, i);
		if (int ret = register_gate(g, data->bus, base + 4 * i, &gate_ops)) {
			unregister_clocks(cmu);
			return ret;
		}
		cmu->cells->hws[i] = &g->hw;
	}
	if (data->mclks) {
		cmu->pll = clk_hw_register_fixed_rate(nullptr, "fout_cam_pll", nullptr, 0, PLL_HZ);
		if (IS_ERR(cmu->pll)) {
			int ret = (int)PTR_ERR(cmu->pll);
			unregister_clocks(cmu);
			return ret;
		}
	}
	for (unsigned int i = 0; i < data->mclks; i++) {
		struct cam_gate *g = &cmu->mclks[i];
		snprintf(g->name, sizeof(g->name), "cis_mclk%u", i);
		if (int ret = register_gate(g, "fout_cam_pll", base + MCLK_BASE + 4 * i, &mclk_ops)) {
			unregister_clocks(cmu);
			return ret;
		}
		cmu->cells->hws[MCLK_BASE / 4 + i] = &g->hw;
	}
	cmu->cells->num = data->gates;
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
