// The kernel image's PMU helpers for the SoC's sleep: pad retention release.
#include <linux/soc/samsung/exynos-pmu.h>

#include <linux/mfd/syscon.h>
#include <linux/regmap.h>

namespace {

constexpr unsigned int PMU_TOP_OUT = 0x3b20;
constexpr unsigned int TOP_OUT_RETENTION = 0x000ffc00;

} // namespace

int exynos9820_sleep_release_pads(unsigned int mask)
{
	struct regmap *pmu = syscon_regmap_lookup_by_compatible("samsung,exynos9820-pmu");
	if (IS_ERR(pmu))
		return 0;
	unsigned int held;
	if (regmap_read(pmu, PMU_TOP_OUT, &held))
		return 0;
	held &= mask & TOP_OUT_RETENTION;
	if (!held)
		return 0;
	// A written 1 releases a group; the others are left as they are.
	return regmap_write(pmu, PMU_TOP_OUT, held) ? 0 : 1;
}
