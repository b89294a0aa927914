// Syscon: one shared register map per system-controller node, the lookup
// errors drivers see, and the PMU and system-register blocks behind them.
#include <linux/ktime.h>
#include <linux/mfd/syscon.h>
#include <linux/of.h>
#include <linux/regmap.h>
#include <linux/soc/samsung/exynos-pmu.h>
#include <linux/timekeeping.h>

#include "bus_board.h"
#include "pmu/pmu.h"
#include "sysreg/sysreg.h"

#include <string>
#include <vector>

namespace {

using vesk::hw::Pmu;
using vesk::hw::Sysreg;
using vesk::test::BusBoardTest;

// Each test gets the board's user node, which points by phandle at the PMU and system-register
// nodes, plus typed access to the models behind those two nodes.
class Syscon : public BusBoardTest {
protected:
	// Counted reference from of_find_node_by_path, taken in SetUp and dropped in TearDown with
	// of_node_put.
	struct device_node *user = nullptr;
	void SetUp() override
	{
		BusBoardTest::SetUp();
		user = of_find_node_by_path("/soc@0/user@14200000");
		// ASSERT_NE in SetUp ends the setup here, so no test body runs without the user node.
		ASSERT_NE(user, nullptr);
	}
	void TearDown() override
	{
		of_node_put(user);
		BusBoardTest::TearDown();
	}
	// The reference dynamic_cast throws std::bad_cast if the model at that node is not a Pmu, so a
	// board wired to another model fails loudly instead of misbehaving.
	Pmu &pmu() { return dynamic_cast<Pmu &>(*machine().model("system-controller@14060000")); }
	Sysreg &sysreg() { return dynamic_cast<Sysreg &>(*machine().model("syscon@14020000")); }
	// The property on the user node chooses the controller, so pmu_map and sysreg_map must give
	// different maps.
	struct regmap *pmu_map() { return syscon_regmap_lookup_by_phandle(user, "samsung,pmu-syscon"); }
	struct regmap *sysreg_map() { return syscon_regmap_lookup_by_phandle(user, "samsung,sysreg"); }
};

// Lookups by phandle, by compatible and by node must all return the same regmap pointer, which
// shows one map is shared per syscon node.
TEST_F(Syscon, EveryLookupOfANodeGivesTheOneMap)
{
	struct regmap *by_phandle = pmu_map();
	ASSERT_FALSE(IS_ERR(by_phandle));
	EXPECT_EQ(pmu_map(), by_phandle);
	EXPECT_EQ(syscon_regmap_lookup_by_compatible("samsung,exynos9820-pmu"), by_phandle);
	// of_parse_phandle returns a counted node reference, put back two lines below.
	struct device_node *np = of_parse_phandle(user, "samsung,pmu-syscon", 0);
	EXPECT_EQ(syscon_node_to_regmap(np), by_phandle);
	of_node_put(np);
	EXPECT_NE(sysreg_map(), by_phandle);
	// 32-bit registers, 4 apart, up to the last word of the node's window.
	EXPECT_EQ(regmap_get_reg_stride(by_phandle), 4);
	EXPECT_EQ(regmap_get_val_bytes(by_phandle), 4);
	// With a stride of 4, the maximum register 0xfffc is the last word of a 0x10000-byte window
	// (0xfffc + 4 = 0x10000).
	EXPECT_EQ(regmap_get_max_register(by_phandle), 0xfffc);
}

// One failing lookup: the property read from the user node and the negative errno expected back.
struct LookupCase {
	const char *what;
	const char *property;
	int err;
};

class SysconLookup : public Syscon, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(SysconLookup, FailsWithTheKernelsError)
{
	const LookupCase &c = GetParam();
	struct regmap *map = syscon_regmap_lookup_by_phandle(user, c.property);
	ASSERT_TRUE(IS_ERR(map));
	EXPECT_EQ(PTR_ERR(map), c.err);
	// The test expects the optional lookup to give nullptr for every listed case, rather than an
	// error pointer.
	EXPECT_EQ(syscon_regmap_lookup_by_phandle_optional(user, c.property), nullptr);
}

// Test names come from `what`, so each must be a valid identifier, for example
// Errors/SysconLookup.FailsWithTheKernelsError/not_a_syscon.
INSTANTIATE_TEST_SUITE_P(Errors, SysconLookup,
			 ::testing::Values(LookupCase{"not_a_syscon", "vesk,plain", -EINVAL},
					   LookupCase{"no_registers", "vesk,noregs", -ENOMEM},
					   LookupCase{"no_property", "samsung,nothing", -ENODEV},
					   LookupCase{"dangling_phandle", "vesk,dangling", -ENODEV}),
			 [](const auto &info) { return std::string(info.param.what); });

TEST_F(Syscon, NoNodeWithTheCompatible)
{
	EXPECT_EQ(PTR_ERR(syscon_regmap_lookup_by_compatible("samsung,exynos9820-nothing")), -ENODEV);
}

TEST_F(Syscon, ThePmuAnswersAsTheHardware)
{
	struct regmap *map = pmu_map();
	unsigned int v = 0;
	// The bootloader's mark, then a board whose bootloader left none.
	EXPECT_EQ(regmap_read(map, Pmu::INFORM3, &v), 0);
	EXPECT_EQ(v, Pmu::RESET_MARK);
	// set_knob returns an empty string on success; the knob changes the model's INFORM3 value
	// without a bus write.
	ASSERT_EQ(machine().set_knob({"system-controller@14060000", "inform3", "0"}), "");
	EXPECT_EQ(regmap_read(map, Pmu::INFORM3, &v), 0);
	EXPECT_EQ(v, 0u);

	EXPECT_FALSE(pmu().audio_pads_released());
	EXPECT_EQ(regmap_set_bits(map, Pmu::PAD_RETENTION_AUD_OPTION, Pmu::AUD_PADS_RELEASE), 0);
	EXPECT_TRUE(pmu().audio_pads_released());

	std::vector<uint32_t> seen;
	// The hook sees each value written to the register. The expected {1, 0} holds when the
	// register starts at 0 and PCIE_PHY_ENABLE is the value 1: set gives 1 and clear gives 0.
	pmu().on_write(Pmu::PCIE_PHY_CONTROL, [&](uint32_t value) { seen.push_back(value); });
	EXPECT_EQ(regmap_set_bits(map, Pmu::PCIE_PHY_CONTROL, Pmu::PCIE_PHY_ENABLE), 0);
	EXPECT_TRUE(pmu().pcie_phy_enabled());
	EXPECT_EQ(regmap_clear_bits(map, Pmu::PCIE_PHY_CONTROL, Pmu::PCIE_PHY_ENABLE), 0);
	EXPECT_EQ(seen, (std::vector<uint32_t>{1, 0}));

	// Status words are the hardware's.
	EXPECT_EQ(regmap_write(map, Pmu::CP_STATUS, 1), 0);
	// The write returned 0 but did not start the modem, so software cannot force the running state
	// by writing the status word.
	EXPECT_FALSE(pmu().modem_running());

	// INFORM3 + 2 is not a multiple of the stride of 4, so regmap refuses it with -EINVAL.
	// Pmu::SIZE is past the maximum register, so the read is not readable and gives -EIO.
	EXPECT_EQ(regmap_read(map, Pmu::INFORM3 + 2, &v), -EINVAL);
	EXPECT_EQ(regmap_read(map, Pmu::SIZE, &v), -EIO);
}

// One power-up run. stuck turns on the knob that keeps the domain from switching; ret is what the
// status poll returns; elapsed_us is simulated time from setting CP_RUN until the poll ends.
struct PowerCase {
	const char *what;
	bool stuck;
	int ret;
	s64 elapsed_us;
};

class ModemPower : public Syscon, public ::testing::WithParamInterface<PowerCase> {};

// The modem driver's wait: sleeps of 26 to 100 us for at most 100 ms.
TEST_P(ModemPower, TheStatusFollowsTheRunBitAfterTheSwitchTime)
{
	const PowerCase &c = GetParam();
	if (c.stuck) {
		ASSERT_EQ(machine().set_knob({"system-controller@14060000", "cp_power_stuck", "1"}), "");
	}
	struct regmap *map = pmu_map();
	unsigned int v = 0;
	ktime_t t0 = ktime_get();
	ASSERT_EQ(regmap_set_bits(map, Pmu::CP_CONFIGURATION, Pmu::CP_RUN), 0);
	// With sleeps of 26 us, the stuck case's 3846th sleep ends at 99996 us, still inside the
	// 100000 us budget. One more sleep reaches 100022 us, and the poll gives up there with
	// -ETIMEDOUT.
	EXPECT_EQ(regmap_read_poll_timeout(map, Pmu::CP_STATUS, v, v & Pmu::CP_RUNNING, 100, 100000), c.ret);
	// ktime_t is in nanoseconds, so dividing by NSEC_PER_USEC compares whole microseconds of
	// simulated time.
	EXPECT_EQ((ktime_get() - t0) / NSEC_PER_USEC, c.elapsed_us);
	// A domain that never came up has nothing to wait on or power down.
	if (c.ret)
		return;
	// Power-down sequence: wait for the modem's ready bit, drop CP_RUN, then wait until the status
	// shows the domain stopped.
	EXPECT_EQ(regmap_read_poll_timeout(map, Pmu::CP_CTRL_STATUS, v, v & Pmu::CP_READY, 100, 100000), 0);
	ASSERT_EQ(regmap_clear_bits(map, Pmu::CP_CONFIGURATION, Pmu::CP_RUN), 0);
	EXPECT_EQ(regmap_read_poll_timeout(map, Pmu::CP_STATUS, v, !(v & Pmu::CP_RUNNING), 100, 100000), 0);
	EXPECT_FALSE(pmu().modem_running());
}

// 200 us of switch time is first seen by the read at 208 us (8 sleeps of 26).
INSTANTIATE_TEST_SUITE_P(Domains, ModemPower,
			 ::testing::Values(PowerCase{"switches", false, 0, 208},
					   PowerCase{"stuck", true, -ETIMEDOUT, 100022}),
			 [](const auto &info) { return std::string(info.param.what); });

TEST_F(Syscon, PadGroupsHeldAfterAFirmwareSleepAreReleasedOneByOne)
{
	// With no retention in effect, the call returns 0. After enter_retention, a call naming a held
	// group returns nonzero and frees only that group. Repeating it, or naming bit 5 where there
	// is no group, returns 0 again.
	EXPECT_EQ(exynos9820_sleep_release_pads(1u << 15), 0); // nothing held yet
	pmu().enter_retention();
	EXPECT_NE(exynos9820_sleep_release_pads(1u << 15), 0);
	EXPECT_FALSE(pmu().pads_retained(15));
	EXPECT_TRUE(pmu().pads_retained(12));
	EXPECT_EQ(exynos9820_sleep_release_pads(1u << 15), 0);
	EXPECT_EQ(exynos9820_sleep_release_pads(1u << 5), 0); // no pad group there
	EXPECT_NE(exynos9820_sleep_release_pads(1u << 12), 0);
	EXPECT_FALSE(pmu().pads_retained(12));
	EXPECT_TRUE(pmu().pads_retained(19));
}

TEST_F(Syscon, SystemRegisterFieldsChangeOnlyUnderTheirMask)
{
	struct regmap *map = sysreg_map();
	// Writing through regs().value sets the start value 0xffff10ff directly, before the hook is
	// installed, so the hook does not record it.
	sysreg().regs().value(Sysreg::PCIE_PHY_CFG) = 0xffff0000 | 0x10fe | 0x1;
	std::vector<uint32_t> seen;
	sysreg().on_write(Sysreg::PCIE_PHY_CFG, [&](uint32_t value) { seen.push_back(value); });
	EXPECT_EQ(regmap_update_bits(map, Sysreg::PCIE_PHY_CFG, 0x10fe, 0x100c), 0);
	// The update keeps bits outside the mask and writes once: (0xffff10ff & ~0x10fe) | 0x100c =
	// 0xffff100d.
	EXPECT_EQ(seen, (std::vector<uint32_t>{0xffff0000 | 0x100c | 0x1}));
	EXPECT_EQ(regmap_update_bits(map, Sysreg::PCIE_PHY_CTRL, 0x2, 0x2), 0);
	// The result is exactly 0x2, so every bit of PCIE_PHY_CTRL outside the mask was 0 before the
	// update.
	EXPECT_EQ(sysreg().regs().value(Sysreg::PCIE_PHY_CTRL), 0x2u);
	unsigned int v;
	// Sysreg::SIZE is one word past the block's last register, so regmap rejects it with -EIO.
	EXPECT_EQ(regmap_read(map, Sysreg::SIZE, &v), -EIO);
}

} // namespace
