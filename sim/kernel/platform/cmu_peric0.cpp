// The kernel image's clock driver for the peripheral block's clock unit, as
// far as the SPI controller needs it: the shared PLL, two dividers and the
// controller's bus and serial-clock gates. Clock 0 is the gate of the
// controller's bus interface, clock 1 the gate of its serial clock.
#include <linux/clk-provider.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"

namespace vesk::platform {

namespace {

// Root of the chain: 400 MHz halved by two dividers gives 100 MHz on "dout_peric0_ip", the parent
// of both gates.
constexpr unsigned long PLL_SHARED0_HZ = 400000000;

// A gate with no register behind it: on holds the enable state.
struct cmu_gate {
	struct clk_hw hw;
	struct clk_init_data init;
	const char *parent;
	bool on;
};

int gate_enable(struct clk_hw *hw)
{
	container_of(hw, struct cmu_gate, hw)->on = true;
	return 0;
}

void gate_disable(struct clk_hw *hw)
{
	container_of(hw, struct cmu_gate, hw)->on = false;
}

int gate_is_enabled(struct clk_hw *hw)
{
	return container_of(hw, struct cmu_gate, hw)->on;
}

const struct clk_ops gate_ops = {
	.enable = gate_enable,
	.disable = gate_disable,
	.is_enabled = gate_is_enabled,
};

// fixed holds the PLL and its two dividers in parent-to-child order; gates[i] is cell i.
struct cmu_peric0 {
	struct cmu_gate gates[2];
	struct clk_hw *fixed[3];
	struct clk_hw_onecell_data *cells;
};

// Children go first: the gates, then the inner divider, the outer divider and the PLL last.
void unregister_clocks(void *data)
{
	auto *cmu = static_cast<cmu_peric0 *>(data);
	for (auto &g : cmu->gates)
		clk_hw_unregister(&g.hw);
	clk_hw_unregister_fixed_factor(cmu->fixed[2]);
	clk_hw_unregister_fixed_factor(cmu->fixed[1]);
	clk_hw_unregister_fixed_rate(cmu->fixed[0]);
}

int cmu_peric0_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *cmu = static_cast<cmu_peric0 *>(devm_kzalloc(dev, sizeof(cmu_peric0), GFP_KERNEL));
	if (!cmu)
		return -ENOMEM;
	cmu->cells = static_cast<struct clk_hw_onecell_data *>(
		devm_kzalloc(dev, sizeof(struct clk_hw_onecell_data) + 2 * sizeof(struct clk_hw *), GFP_KERNEL));
	if (!cmu->cells)
		return -ENOMEM;
	// Each clock names the one before it as parent, so they are registered in that order.
	cmu->fixed[0] = clk_hw_register_fixed_rate(nullptr, "pll_shared0", nullptr, 0, PLL_SHARED0_HZ);
	cmu->fixed[1] = clk_hw_register_fixed_factor(nullptr, "dout_shared0_div2", "pll_shared0", 0, 1, 2);
	cmu->fixed[2] = clk_hw_register_fixed_factor(nullptr, "dout_peric0_ip", "dout_shared0_div2", 0, 1, 2);
	// The index into names is the cell index: 0 the bus gate, 1 the serial-clock gate.
	static const char *const names[2] = {"gout_peric0_spi_pclk", "gout_peric0_spi_sclk"};
	for (int i = 0; i < 2; i++) {
		struct cmu_gate *g = &cmu->gates[i];
		g->parent = "dout_peric0_ip";
		g->init.name = names[i];
		g->init.ops = &gate_ops;
		g->init.parent_names = &g->parent;
		g->init.num_parents = 1;
		g->hw.init = &g->init;
		if (int ret = clk_hw_register(nullptr, &g->hw))
			return ret;
		cmu->cells->hws[i] = &g->hw;
	}
	cmu->cells->num = 2;
	if (int ret = devm_add_action_or_reset(dev, unregister_clocks, cmu))
		return ret;
	return devm_of_clk_add_hw_provider(dev, of_clk_hw_onecell_get, cmu->cells);
}

const struct of_device_id cmu_peric0_match[] = {
	{.compatible = "samsung,exynos9820-cmu-peric0"},
	{},
};

struct platform_driver cmu_peric0_driver = {
	.probe = cmu_peric0_probe,
	.driver = {.name = "exynos9820-cmu-peric0", .of_match_table = cmu_peric0_match},
};

BootHook builtin(30, [] { platform_driver_register(&cmu_peric0_driver); });

} // namespace

} // namespace vesk::platform
