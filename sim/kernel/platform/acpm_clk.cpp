/*
 * Registers a single clock, "dvfs_mif", whose rate reads, rounding and rate changes all go to the
 * backend's functions, and exposes it as cell 0 of a one-cell provider on the ACPM node. The
 * clk_hw, its init data and the cell array live in the kernel's area, so they stay valid after
 * registration returns.
 */
#include "acpm_clk.h"

#include <linux/clk-provider.h>
#include <linux/of.h>

#include "../core/kernel.h"

namespace vesk::platform {
namespace {

struct AcpmArea : Area {
	AcpmMifBackend backend;
	struct clk_hw hw = {};
	struct clk_init_data init = {};
	struct clk_hw_onecell_data *cells = nullptr;
	struct device_node *np = nullptr;
	// The cell array is allocated as raw chars with room for one pointer after the header, so it
	// is freed the same way.
	~AcpmArea() override { delete[] reinterpret_cast<char *>(cells); }
};

AcpmArea &area()
{
	return Kernel::get().area<AcpmArea>();
}

unsigned long mif_recalc(struct clk_hw *, unsigned long)
{
	return area().backend.rate();
}

long mif_round(struct clk_hw *, unsigned long rate, unsigned long *)
{
	return area().backend.round_rate(rate);
}

int mif_set(struct clk_hw *, unsigned long rate, unsigned long)
{
	return area().backend.set_rate(rate);
}

const struct clk_ops mif_ops = {
	.recalc_rate = mif_recalc,
	.round_rate = mif_round,
	.set_rate = mif_set,
};

} // namespace

int acpm_clk_register(const AcpmMifBackend &backend)
{
	AcpmArea &a = area();
	a.np = of_find_compatible_node(nullptr, nullptr, "samsung,exynos9820-acpm-ipc");
	if (!a.np)
		return -ENODEV;
	a.backend = backend;
	a.init.name = "dvfs_mif";
	a.init.ops = &mif_ops;
	// The framework asks mif_recalc for the rate on each read, so a rate the backend changes on
	// its own shows at once.
	a.init.flags = CLK_GET_RATE_NOCACHE;
	a.hw.init = &a.init;
	int ret = clk_hw_register(nullptr, &a.hw);
	if (ret)
		return ret;
	a.cells = reinterpret_cast<struct clk_hw_onecell_data *>(
		new char[sizeof(struct clk_hw_onecell_data) + sizeof(struct clk_hw *)]());
	a.cells->num = 1;
	a.cells->hws[0] = &a.hw;
	ret = of_clk_add_hw_provider(a.np, of_clk_hw_onecell_get, a.cells);
	of_node_put(a.np);
	return ret;
}

} // namespace vesk::platform
