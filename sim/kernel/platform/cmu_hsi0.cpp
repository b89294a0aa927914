// The kernel image's clock driver for the HSI0 clock unit, as far as the
// DisplayPort controller needs it: clock 0 gates the DisplayPort GTC clock,
// which runs from the 26 MHz oscillator.
#include <linux/clk-provider.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"

namespace vesk::platform {

namespace {

// Rate of the fixed root "oscclk_hsi0" that the gate is named after as parent.
constexpr unsigned long OSCCLK_HZ = 26000000;

// A gate with no register behind it: on holds the enable state.
struct hsi0_gate {
	struct clk_hw hw;
	struct clk_init_data init;
	const char *parent;
	bool on;
};

int gate_enable(struct clk_hw *hw)
{
	container_of(hw, struct hsi0_gate, hw)->on = true;
	return 0;
}

void gate_disable(struct clk_hw *hw)
{
	container_of(hw, struct hsi0_gate, hw)->on = false;
}

int gate_is_enabled(struct clk_hw *hw)
{
	return container_of(hw, struct hsi0_gate, hw)->on;
}

const struct clk_ops gate_ops = {
	.enable = gate_enable,
	.disable = gate_disable,
	.is_enabled = gate_is_enabled,
};

// osc is registered before the gate, which refers to it by name as its parent.
struct cmu_hsi0 {
	struct hsi0_gate gtc;
	struct clk_hw *osc;
	struct clk_hw_onecell_data *cells;
};

// Unregisters the gate before the oscillator it depends on.
void unregister_clocks(void *data)
{
	auto *cmu = static_cast<cmu_hsi0 *>(data);
	clk_hw_unregister(&cmu->gtc.hw);
	clk_hw_unregister_fixed_rate(cmu->osc);
}

// Until the devm action is added, failures after the oscillator registered must unregister it here
// by hand; once it is added, devm_add_action_or_reset and unbind undo both clocks.
int cmu_hsi0_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *cmu = static_cast<cmu_hsi0 *>(devm_kzalloc(dev, sizeof(cmu_hsi0), GFP_KERNEL));
	if (!cmu)
		return -ENOMEM;
	// Room for the header plus one hws entry.
	cmu->cells = static_cast<struct clk_hw_onecell_data *>(
		devm_kzalloc(dev, sizeof(struct clk_hw_onecell_data) + sizeof(struct clk_hw *), GFP_KERNEL));
	if (!cmu->cells)
		return -ENOMEM;
	cmu->osc = clk_hw_register_fixed_rate(nullptr, "oscclk_hsi0", nullptr, 0, OSCCLK_HZ);
	if (IS_ERR(cmu->osc))
		return PTR_ERR(cmu->osc);
	struct hsi0_gate *g = &cmu->gtc;
	g->parent = "oscclk_hsi0";
	g->init.name = "gout_hsi0_dp_gtc";
	g->init.ops = &gate_ops;
	g->init.parent_names = &g->parent;
	g->init.num_parents = 1;
	g->hw.init = &g->init;
	if (int ret = clk_hw_register(nullptr, &g->hw)) {
		clk_hw_unregister_fixed_rate(cmu->osc);
		return ret;
	}
	// Cell 0 is the only clock consumers can name.
	cmu->cells->hws[0] = &g->hw;
	cmu->cells->num = 1;
	if (int ret = devm_add_action_or_reset(dev, unregister_clocks, cmu))
		return ret;
	return devm_of_clk_add_hw_provider(dev, of_clk_hw_onecell_get, cmu->cells);
}

const struct of_device_id cmu_hsi0_match[] = {
	{.compatible = "samsung,exynos9820-cmu-hsi0"},
	{},
};

struct platform_driver cmu_hsi0_driver = {
	.probe = cmu_hsi0_probe,
	.driver = {.name = "exynos9820-cmu-hsi0", .of_match_table = cmu_hsi0_match},
};

BootHook builtin(30, [] { platform_driver_register(&cmu_hsi0_driver); });

} // namespace

} // namespace vesk::platform
