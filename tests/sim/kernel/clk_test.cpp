// Clocks from a device-tree provider: shared enable counts, rates, and the
// count a driver leaves behind when it is unbound.
#include <linux/clk-provider.h>
#include <linux/clk.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>

#include "kernel_fixture.h"
#include "of/of_tree.h"

#include <vector>

namespace {

// enables and disables count the calls reaching the hardware, not the users' calls; rate is what
// recalc reports.
struct Gate {
	struct clk_hw hw;
	struct clk_init_data init;
	unsigned long rate;
	int enables = 0;
	int disables = 0;
};

int gate_enable(struct clk_hw *hw)
{
	container_of(hw, Gate, hw)->enables++;
	return 0;
}
void gate_disable(struct clk_hw *hw)
{
	container_of(hw, Gate, hw)->disables++;
}
unsigned long gate_rate(struct clk_hw *hw, unsigned long)
{
	return container_of(hw, Gate, hw)->rate;
}
const struct clk_ops gate_ops = {.enable = gate_enable, .disable = gate_disable, .recalc_rate = gate_rate};

class Clocks : public vesk::test::KernelTest {
protected:
	Gate aclk{}, pclk{};
	// Eight slots; the provider fills index 3 with aclk and index 7 with pclk.
	std::vector<char> cells_mem = std::vector<char>(sizeof(clk_hw_onecell_data) + 8 * sizeof(clk_hw *));
	struct device_node *decon = nullptr;

	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
		decon = of_find_node_by_path("/soc@0/decon@19050000");
		ASSERT_NE(decon, nullptr);
	}
	void TearDown() override
	{
		of_node_put(decon);
		KernelTest::TearDown();
	}
	void add_provider()
	{
		register_gate(aclk, "aclk_decon", 400000000);
		register_gate(pclk, "pclk_decon", 100000000);
		auto *cells = reinterpret_cast<clk_hw_onecell_data *>(cells_mem.data());
		cells->num = 8;
		cells->hws[3] = &aclk.hw;
		cells->hws[7] = &pclk.hw;
		struct device_node *np = of_find_compatible_node(nullptr, nullptr, "vesk,test-clock");
		ASSERT_EQ(of_clk_add_hw_provider(np, of_clk_hw_onecell_get, cells), 0);
		of_node_put(np);
	}
	void register_gate(Gate &g, const char *name, unsigned long rate)
	{
		g.rate = rate;
		g.init = {.name = name, .ops = &gate_ops};
		g.hw.init = &g.init;
		ASSERT_EQ(clk_hw_register(nullptr, &g.hw), 0);
	}
};

TEST_F(Clocks, UsersShareOneEnableCount)
{
	add_provider();
	// Two handles to one clock: the hardware is enabled once, and disabled only when the second
	// user lets go.
	struct clk *a = of_clk_get_by_name(decon, "aclk");
	struct clk *b = of_clk_get_by_name(decon, "aclk");
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(clk_get_rate(a), 400000000ul);
	EXPECT_EQ(clk_get_rate(of_clk_get_by_name(decon, "pclk")), 100000000ul);
	ASSERT_EQ(clk_prepare_enable(a), 0);
	ASSERT_EQ(clk_prepare_enable(b), 0);
	EXPECT_EQ(aclk.enables, 1);
	clk_disable_unprepare(a);
	EXPECT_EQ(aclk.disables, 0);
	clk_disable_unprepare(b);
	EXPECT_EQ(aclk.disables, 1);
	clk_put(a);
	clk_put(b);
}

TEST_F(Clocks, AMissingProviderDefersAndAnUnknownNameFails)
{
	// Without a provider, the lookup defers. Once the provider exists, a name the node does not
	// list fails with -ENOENT.
	EXPECT_EQ(PTR_ERR(of_clk_get_by_name(decon, "aclk")), -EPROBE_DEFER);
	add_provider();
	EXPECT_EQ(PTR_ERR(of_clk_get_by_name(decon, "mclk")), -ENOENT);
}

TEST_F(Clocks, UnbalancedUseIsReported)
{
	add_provider();
	struct clk *a = of_clk_get_by_name(decon, "aclk");
	// Disabling a clock this user never enabled is reported once.
	clk_disable(a);
	EXPECT_EQ(take_bugs("clk").size(), 1u);
	ASSERT_EQ(clk_prepare_enable(a), 0);
	// The put reports the counts this user still holds.
	clk_put(a); /* still enabled by this user */
	auto bugs = take_bugs("clk");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text, "clock aclk_decon put while its user holds 1 enable and 1 prepare counts");
}

int leaky_probe(struct platform_device *pdev)
{
	struct clk *c = devm_clk_get(&pdev->dev, "aclk");
	if (IS_ERR(c))
		return PTR_ERR(c);
	// The probe returns 0 on success and leaves aclk prepared and enabled.
	return clk_prepare_enable(c); /* never disabled */
}

const struct of_device_id leaky_match[] = {{.compatible = "vesk,generic-display"}, {}};
struct platform_driver leaky_driver = {
	.probe = leaky_probe,
	.driver = {.name = "leaky-clk", .of_match_table = leaky_match},
};

TEST_F(Clocks, ACountLeftAtUnbindIsReported)
{
	add_provider();
	ASSERT_EQ(platform_driver_register(&leaky_driver), 0);
	// The driver binds to the decon node, which the report names as 19050000.decon.
	ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
	// Unregistering unbinds the device. The devm clock is then put with its counts still held,
	// which gives the single report.
	platform_driver_unregister(&leaky_driver);
	auto bugs = take_bugs("clk");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text,
		  "19050000.decon: clock aclk_decon put while its user holds 1 enable and 1 prepare counts");
}

} // namespace
