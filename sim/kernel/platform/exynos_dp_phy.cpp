// The kernel image's driver for the DisplayPort combo PHY: reset release,
// power, and the link rate, lane count and per-lane drive levels of a
// DisplayPort configuration. The PHY's PLL lock shows in the controller.
#include <linux/io.h>
#include <linux/of.h>
#include <linux/phy/phy.h>
#include <linux/platform_device.h>

#include "core/boot_hooks.h"

namespace vesk::platform {

namespace {

// Offsets into the PHY's mapped registers.
constexpr u32 PHY_CTRL = 0x00;
constexpr u32 PHY_CTRL_POWER = 1u << 0;
constexpr u32 PHY_CTRL_RESET_N = 1u << 1;
constexpr u32 PHY_LINK_RATE = 0x04;
constexpr u32 PHY_LANES = 0x08;
constexpr u32 PHY_LANE_DRIVE = 0x10; /* one word per lane: swing bits 0-1, pre-emphasis bits 4-5 */

// The only state is the mapped register base, reached through the phy's drvdata.
struct dp_phy {
	void __iomem *regs;
};

u8 __iomem *regs_of(struct phy *phy)
{
	return static_cast<u8 __iomem *>(static_cast<dp_phy *>(phy_get_drvdata(phy))->regs);
}

// Writes the reset release alone, so the power bit is clear until power_on sets it.
int dp_phy_init(struct phy *phy)
{
	writel(PHY_CTRL_RESET_N, regs_of(phy) + PHY_CTRL);
	return 0;
}

// Clearing the whole word puts the PHY back in reset and powers it off.
int dp_phy_exit(struct phy *phy)
{
	writel(0, regs_of(phy) + PHY_CTRL);
	return 0;
}

// Read-modify-write keeps the reset bit that init set.
int dp_phy_power_on(struct phy *phy)
{
	u8 __iomem *r = regs_of(phy);
	writel(readl(r + PHY_CTRL) | PHY_CTRL_POWER, r + PHY_CTRL);
	return 0;
}

int dp_phy_power_off(struct phy *phy)
{
	u8 __iomem *r = regs_of(phy);
	writel(readl(r + PHY_CTRL) & ~PHY_CTRL_POWER, r + PHY_CTRL);
	return 0;
}

// Checks every requested field before writing any, so a rejected configuration writes nothing.
// Rates are the four DisplayPort rates in Mbps per lane, lane counts 1, 2 or 4, and swing and
// pre-emphasis levels 0 to 3 for at most the first four lanes. Swing 2 with pre-emphasis 1 on lane
// 1 writes 0x12 at 0x14.
int dp_phy_configure(struct phy *phy, union phy_configure_opts *opts)
{
	const struct phy_configure_opts_dp *dp = &opts->dp;
	u8 __iomem *r = regs_of(phy);

	if (dp->set_rate) {
		switch (dp->link_rate) {
		case 1620:
		case 2700:
		case 5400:
		case 8100:
			break;
		default:
			return -EINVAL;
		}
	}
	if (dp->set_lanes && dp->lanes != 1 && dp->lanes != 2 && dp->lanes != 4)
		return -EINVAL;
	if (dp->set_voltages)
		for (unsigned i = 0; i < dp->lanes && i < 4; i++)
			if (dp->voltage[i] > 3 || dp->pre[i] > 3)
				return -EINVAL;

	if (dp->set_lanes)
		writel(dp->lanes, r + PHY_LANES);
	if (dp->set_rate)
		writel(dp->link_rate, r + PHY_LINK_RATE);
	if (dp->set_voltages)
		for (unsigned i = 0; i < dp->lanes && i < 4; i++)
			writel(dp->voltage[i] | dp->pre[i] << 4, r + PHY_LANE_DRIVE + 4 * i);
	return 0;
}

const struct phy_ops dp_phy_ops = {
	.init = dp_phy_init,
	.exit = dp_phy_exit,
	.power_on = dp_phy_power_on,
	.power_off = dp_phy_power_off,
	.configure = dp_phy_configure,
};

// Maps the registers, creates one PHY with them as drvdata and registers the node as a provider
// through the simple xlate.
int dp_phy_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *p = static_cast<dp_phy *>(devm_kzalloc(dev, sizeof(dp_phy), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->regs = devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(p->regs))
		return PTR_ERR(p->regs);
	struct phy *phy = devm_phy_create(dev, nullptr, &dp_phy_ops);
	if (IS_ERR(phy))
		return PTR_ERR(phy);
	phy_set_drvdata(phy, p);
	struct phy_provider *provider = devm_of_phy_provider_register(dev, of_phy_simple_xlate);
	return PTR_ERR_OR_ZERO(provider);
}

const struct of_device_id dp_phy_match[] = {
	{.compatible = "samsung,exynos9820-dp-phy"},
	{},
};

struct platform_driver dp_phy_driver = {
	.probe = dp_phy_probe,
	.driver = {.name = "exynos9820-dp-phy", .of_match_table = dp_phy_match},
};

BootHook builtin(30, [] { platform_driver_register(&dp_phy_driver); });

} // namespace

} // namespace vesk::platform
