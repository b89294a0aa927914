// Regulators: fixed regulators switched by an enable line with their start-up
// delay, the dummy regulator for an undescribed supply, shared enable counts,
// a chip's own outputs registered through the provider API with constraints
// from its "regulators" node and linear voltages with a ramp, bulk use, and
// the enables a consumer leaves behind at unbind.
#include <linux/gpio/consumer.h>
#include <linux/mfd/core.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/regmap.h>
#include <linux/regulator/consumer.h>
#include <linux/regulator/driver.h>

#include "base/base.h"
#include "core/sched.h"
#include "pins_fixture.h"

#include <array>
#include <functional>
#include <vector>

namespace {

using vesk::test::PinsTest;

// The test chip's registers: 0x10 + id holds an output's selector (bits 6:0)
// and its enable (bit 7), except buck1's enable, bits 7:6 of 0x20, beside
// its selector in 0x21. A write of the failing register fails.
struct PmicRegs {
	// Registers are reached through at(), so an index past 0x2f throws rather than writing outside
	// the array; the map's max_register of 0x2f keeps regmap inside it.
	std::array<unsigned, 0x30> r{};
	// -1 matches no register, so every write succeeds until a test names one; pmic_write then
	// refuses only that register.
	int fail_reg = -1;
	// Registers of the successful writes, in order; a refused write is not recorded.
	std::vector<unsigned> writes;
} pmic;

// Serves every regmap read from the global chip state; the context pointer given to
// devm_regmap_init is ignored.
int pmic_read(void *, unsigned reg, unsigned *val)
{
	*val = pmic.r.at(reg);
	return 0;
}
int pmic_write(void *, unsigned reg, unsigned val)
{
	// The failing register returns -EIO before anything is stored, so its old value stays and the
	// write is left out of writes.
	if ((int)reg == pmic.fail_reg)
		return -EIO;
	pmic.r.at(reg) = val;
	pmic.writes.push_back(reg);
	return 0;
}

// 8-bit registers and values with the two callbacks above in place of a bus, so all of the chip's
// register traffic lands in pmic.
const struct regmap_config pmic_regmap = {
	.reg_bits = 8,
	.val_bits = 8,
	.reg_read = pmic_read,
	.reg_write = pmic_write,
	.max_register = 0x2f,
};

// Only the core's generic linear and regmap helpers, driven by the vsel and enable fields of each
// descriptor.
const struct regulator_ops ldo_ops = {
	.list_voltage = regulator_list_voltage_linear,
	.map_voltage = regulator_map_voltage_linear,
	.set_voltage_sel = regulator_set_voltage_sel_regmap,
	.get_voltage_sel = regulator_get_voltage_sel_regmap,
	.enable = regulator_enable_regmap,
	.disable = regulator_disable_regmap,
	.is_enabled = regulator_is_enabled_regmap,
};

// The switcher's ops: a copy of ldo_ops plus set_voltage_time_sel, which lets the core wait out a
// voltage change at the descriptor's ramp_delay; the LDOs keep ops without it.
struct regulator_ops buck_ops = [] {
	struct regulator_ops o = ldo_ops;
	o.set_voltage_time_sel = regulator_set_voltage_time_sel;
	return o;
}();

// An output's voltage is min_uV + selector * uV_step for selectors below n_voltages: ldo1 selector
// 127 gives 600000 + 127 * 12500 = 2187500 µV, ldo2 selector 48 gives 1800000 µV. buck1's enable
// mask spans two bits in a register of its own.
const struct regulator_desc pmic_descs[] = {
	{.name = "ldo1", .of_match = "ldo1", .regulators_node = "regulators", .id = 0, .n_voltages = 128,
	 .ops = &ldo_ops, .type = REGULATOR_VOLTAGE, .min_uV = 600000, .uV_step = 12500, .vsel_reg = 0x10,
	 .vsel_mask = 0x7f, .enable_reg = 0x10, .enable_mask = 0x80, .enable_time = 180},
	{.name = "ldo2", .of_match = "ldo2", .regulators_node = "regulators", .id = 1, .n_voltages = 128,
	 .ops = &ldo_ops, .type = REGULATOR_VOLTAGE, .min_uV = 600000, .uV_step = 25000, .vsel_reg = 0x11,
	 .vsel_mask = 0x7f, .enable_reg = 0x11, .enable_mask = 0x80, .enable_time = 180},
	{.name = "buck1", .of_match = "buck1", .regulators_node = "regulators", .id = 2, .n_voltages = 256,
	 .ops = &buck_ops, .type = REGULATOR_VOLTAGE, .min_uV = 400000, .uV_step = 6250, .ramp_delay = 12000,
	 .vsel_reg = 0x21, .vsel_mask = 0xff, .enable_reg = 0x20, .enable_mask = 0xc0, .enable_time = 100},
};

// Filled by pmic_probe in descriptor order, so index 2 is buck1.
struct regulator_dev *pmic_rdevs[3];

const struct mfd_cell pmic_cells[] = {
	{.name = "vesk-test-pmic-flash", .of_compatible = "vesk,test-pmic-flash"},
};

// The register map is created first because registration, given no map in the config, looks up the
// device's own; the flash cell is added only after all three outputs and finds the same map
// through its parent.
int pmic_probe(struct platform_device *pdev)
{
	struct regmap *map = devm_regmap_init(&pdev->dev, nullptr, &pmic, &pmic_regmap);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	for (size_t i = 0; i < 3; i++) {
		struct regulator_config cfg = {};
		cfg.dev = &pdev->dev; // the map is found as the device's own
		pmic_rdevs[i] = devm_regulator_register(&pdev->dev, &pmic_descs[i], &cfg);
		// dev_err_probe passes the error on and, for -EPROBE_DEFER, records the deferral reason
		// instead of logging an error.
		if (IS_ERR(pmic_rdevs[i]))
			return dev_err_probe(&pdev->dev, PTR_ERR(pmic_rdevs[i]), "%s\n", pmic_descs[i].name);
	}
	// One cell, with no resources and no interrupt domain.
	return devm_mfd_add_devices(&pdev->dev, PLATFORM_DEVID_NONE, pmic_cells, 1, nullptr, 0, nullptr);
}

const struct of_device_id pmic_match[] = {{.compatible = "vesk,test-pmic"}, {}};
struct platform_driver pmic_driver = {
	.probe = pmic_probe,
	.driver = {.name = "vesk-test-pmic", .of_match_table = pmic_match},
};

// The chip's second function: it works on its parent's register map.
struct regmap *flash_map;
int flash_probe(struct platform_device *pdev)
{
	// The cell has no map of its own; without a parent map the probe fails with -ENODEV instead of
	// touching registers.
	flash_map = dev_get_regmap(pdev->dev.parent, nullptr);
	// Sets bit 0 of 0x2a in the shared chip state, which the cell test reads back as pmic.r[0x2a]
	// == 1.
	return flash_map ? regmap_update_bits(flash_map, 0x2a, 0x01, 0x01) : -ENODEV;
}
const struct of_device_id flash_match[] = {{.compatible = "vesk,test-pmic-flash"}, {}};
struct platform_driver flash_driver = {
	.probe = flash_probe,
	.driver = {.name = "vesk-test-pmic-flash", .of_match_table = flash_match},
};

// The consumer driver's probe body, set per test by bind(); when empty the consumer binds with
// nothing to do.
std::function<int(struct device *)> on_probe;
int consumer_probe(struct platform_device *pdev)
{
	return on_probe ? on_probe(&pdev->dev) : 0;
}
const struct of_device_id consumer_match[] = {{.compatible = "vesk,test-supplies"}, {}};
struct platform_driver consumer_driver = {
	.probe = consumer_probe,
	.driver = {.name = "vesk-test-supplies", .of_match_table = consumer_match},
};

class Regulators : public PinsTest {
protected:
	void SetUp() override
	{
		// pmic is global, so each test starts from zeroed registers, no failing register and no
		// recorded writes.
		pmic = {};
		// 0x60 is selector 96: 400000 + 96 * 6250 = 1000000 µV.
		pmic.r[0x21] = 0x60; // buck1 at 1.0 V as the bootloader left it
		PinsTest::SetUp();
	}
	void TearDown() override
	{
		// Only drivers a test registered are unregistered; a test that unregisters one itself
		// clears the flag first.
		if (consumer_bound)
			platform_driver_unregister(&consumer_driver);
		if (pmic_bound)
			platform_driver_unregister(&pmic_driver);
		// Cleared so a lambda capturing a finished test's locals, as the deferral test's does,
		// cannot run for a later binding.
		on_probe = nullptr;
		PinsTest::TearDown();
	}
	void add_pmic()
	{
		pmic_bound = true;
		ASSERT_EQ(platform_driver_register(&pmic_driver), 0);
	}
	// Binds the supply consumer with this probe.
	void bind(std::function<int(struct device *)> probe)
	{
		// Stored before registering, because registration binds the consumer at once and
		// consumer_probe reads on_probe.
		on_probe = std::move(probe);
		consumer_bound = true;
		ASSERT_EQ(platform_driver_register(&consumer_driver), 0);
	}
	// The consumer device whose supplies the tests request by name.
	struct device *consumer() { return find_device("11004000.supply-consumer"); }
	// Simulated time in nanoseconds, as the ramp test's bound of 50000 for 50 µs shows.
	uint64_t now() { return vesk::sched().now(); }
	bool pmic_bound = false, consumer_bound = false;
};

TEST_F(Regulators, AFixedRegulatorSwitchesItsLineAndWaitsForStartUp)
{
	EXPECT_EQ(peric().output_level("gpg1", 6), false);
	// Two handles on one supply share a single enable count on the regulator.
	struct regulator *a = regulator_get(consumer(), "vdd");
	struct regulator *b = regulator_get(consumer(), "vdd");
	ASSERT_FALSE(IS_ERR(a));
	uint64_t t0 = now();
	ASSERT_EQ(regulator_enable(a), 0);
	// The enable returns only after the fixed regulator's start-up delay, at least 5 ms here.
	EXPECT_GE(now() - t0, 5000000u);
	EXPECT_EQ(peric().output_level("gpg1", 6), true);
	EXPECT_EQ(regulator_get_voltage(a), 2800000);
	// The second user finds it on: no second start-up wait.
	t0 = now();
	ASSERT_EQ(regulator_enable(b), 0);
	EXPECT_EQ(now(), t0);
	ASSERT_EQ(regulator_disable(a), 0);
	// b still holds an enable, so a's disable leaves the line high.
	EXPECT_EQ(peric().output_level("gpg1", 6), true);
	EXPECT_EQ(regulator_is_enabled(a), 1);
	ASSERT_EQ(regulator_disable(b), 0);
	EXPECT_EQ(peric().output_level("gpg1", 6), false);
	EXPECT_EQ(regulator_is_enabled(b), 0);
	// One disable too many changes nothing and is reported.
	EXPECT_EQ(regulator_disable(b), -EIO);
	// The extra disable is also filed as one bug under "regulator".
	EXPECT_EQ(take_bugs("regulator").size(), 1u);
	// A fixed output refuses other voltages but accepts a range around its own.
	EXPECT_EQ(regulator_set_voltage(a, 2700000, 2900000), 0);
	EXPECT_EQ(regulator_set_voltage(a, 3300000, 3300000), -EPERM);
	regulator_put(a);
	regulator_put(b);
}

TEST_F(Regulators, AnAlwaysOnRegulatorIsOnFromBootAndStaysOn)
{
	// Active low: on is a low line.
	EXPECT_EQ(peric().output_level("gpg1", 7), false);
	struct regulator *r = regulator_get(consumer(), "vio");
	ASSERT_EQ(regulator_enable(r), 0);
	ASSERT_EQ(regulator_disable(r), 0);
	// With always-on, dropping the last enable leaves the line low, that is, still on.
	EXPECT_EQ(peric().output_level("gpg1", 7), false);
	EXPECT_EQ(regulator_is_enabled(r), 1);
	regulator_put(r);
}

TEST_F(Regulators, AnUndescribedSupplyIsTheDummyUnlessOptional)
{
	struct regulator *r = regulator_get(consumer(), "vmissing");
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_TRUE(log_has("platform 11004000.supply-consumer: supply vmissing not found, using dummy regulator"));
	EXPECT_EQ(regulator_enable(r), 0);
	EXPECT_EQ(regulator_is_enabled(r), 1);
	// The dummy has no voltage, so reading it gives -EINVAL.
	EXPECT_EQ(regulator_get_voltage(r), -EINVAL);
	EXPECT_EQ(regulator_disable(r), 0);
	regulator_put(r);
	// The optional getter gets no dummy: an undescribed supply is -ENODEV.
	EXPECT_EQ(PTR_ERR(regulator_get_optional(consumer(), "vmissing")), -ENODEV);
	// A described supply whose chip has no driver yet waits for it.
	EXPECT_EQ(PTR_ERR(regulator_get_optional(consumer(), "vcore")), -EPROBE_DEFER);
	// The chip's driver is not registered in this test, so both getters defer.
	EXPECT_EQ(PTR_ERR(regulator_get(consumer(), "vcore")), -EPROBE_DEFER);
}

TEST_F(Regulators, ConsumersDeferUntilTheChipRegistersItsOutputs)
{
	int probes = 0;
	bind([&](struct device *dev) {
		probes++;
		struct regulator *r = devm_regulator_get(dev, "vcore");
		// Returning the getter's error as the probe result lets -EPROBE_DEFER put the consumer on
		// the deferred list.
		return IS_ERR(r) ? (int)PTR_ERR(r) : 0;
	});
	EXPECT_EQ(consumer()->driver, nullptr);
	add_pmic();
	EXPECT_NE(consumer()->driver, nullptr);
	// Two probes: one deferred before the chip existed, and one retried after add_pmic registered
	// vcore's output.
	EXPECT_EQ(probes, 2);
}

TEST_F(Regulators, AChipsOutputsTakeTheirConstraintsFromTheRegulatorsNode)
{
	add_pmic();
	// ldo1 takes the name given by its node's constraints; buck1 keeps the descriptor's name.
	EXPECT_STREQ(rdev_get_name(pmic_rdevs[0]), "pmic_ldo1");
	EXPECT_STREQ(rdev_get_name(pmic_rdevs[2]), "buck1");
	// ldo2 came up below its minimum and was raised to it; buck1 is on from boot.
	EXPECT_EQ(pmic.r[0x11], 16u);
	// Both of buck1's enable bits are set; its selector register keeps the 1.0 V left in SetUp.
	EXPECT_EQ(pmic.r[0x20], 0xc0u);
	EXPECT_EQ(pmic.r[0x21], 0x60u);
	EXPECT_EQ(regulator_list_voltage_linear(pmic_rdevs[0], 0x7f), 2187500);
	// 0x80 is selector 128, one past n_voltages.
	EXPECT_EQ(regulator_list_voltage_linear(pmic_rdevs[0], 0x80), -EINVAL);
}

TEST_F(Regulators, EnableBitsShareTheRegisterWithTheSelector)
{
	pmic.r[0x11] = 0x30; // ldo2 at 1.8 V, off
	add_pmic();
	struct regulator *r = regulator_get(consumer(), "vana");
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(regulator_is_enabled(r), 0);
	ASSERT_EQ(regulator_enable(r), 0);
	// Enabling sets only bit 7: 0x30 | 0x80.
	EXPECT_EQ(pmic.r[0x11], 0xb0u);
	EXPECT_EQ(regulator_is_enabled(r), 1);
	EXPECT_EQ(regulator_get_voltage(r), 1800000);
	ASSERT_EQ(regulator_set_voltage(r, 1000000, 1000000), 0);
	// 1.0 V is selector 16 (0x10); the selector update is masked to bits 6:0, so bit 7 survives.
	EXPECT_EQ(pmic.r[0x11], 0x90u); // still on
	ASSERT_EQ(regulator_disable(r), 0);
	// Disabling clears bit 7 and keeps the selector.
	EXPECT_EQ(pmic.r[0x11], 0x10u);
	regulator_put(r);
}

TEST_F(Regulators, ACellOfTheChipIsItsChildAndGoesWithIt)
{
	// Registered before the chip, so the cell binds as soon as pmic_probe adds it.
	ASSERT_EQ(platform_driver_register(&flash_driver), 0);
	add_pmic();
	struct device *cell = find_device("vesk-test-pmic-flash");
	ASSERT_NE(cell, nullptr);
	EXPECT_NE(cell->driver, nullptr);
	// The cell's parent is the chip's platform device, and its node is the chip's "flash" child,
	// matched through of_compatible.
	EXPECT_EQ(cell->parent, find_device("11005000.pmic"));
	ASSERT_NE(cell->of_node, nullptr);
	EXPECT_TRUE(of_node_name_eq(cell->of_node, "flash"));
	EXPECT_EQ(pmic.r[0x2a], 1u);
	// Unbinding the chip removes its devm-added cells, so the cell device is gone.
	platform_driver_unregister(&pmic_driver);
	pmic_bound = false;
	EXPECT_EQ(find_device("vesk-test-pmic-flash"), nullptr);
	platform_driver_unregister(&flash_driver);
}

// One request to ldo2 through the "vana" supply, with the expected return and the selector left in
// 0x11.
struct VoltageCase {
	int min_uV, max_uV;
	int ret;
	unsigned sel; // ldo2's selector afterwards
};

class RegulatorVoltage : public Regulators, public ::testing::WithParamInterface<VoltageCase> {};

TEST_P(RegulatorVoltage, LinearSelectorsWithinTheConstraints)
{
	const VoltageCase &c = GetParam();
	add_pmic();
	struct regulator *r = regulator_get(consumer(), "vana");
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(regulator_set_voltage(r, c.min_uV, c.max_uV), c.ret);
	EXPECT_EQ(pmic.r[0x11], c.sel);
	// Failed requests leave probe's selector 16 in place, so this holds in every case.
	EXPECT_EQ(regulator_get_voltage(r), 600000 + 25000 * (int)c.sel);
	regulator_put(r);
}

// Worked cases at 25 mV steps from 600 mV: 1810000 needs (1810000 - 600000) / 25000 = 48.4,
// rounded up to 49 (1825000 µV), which fits below 1900000 but not below 1820000; 1900000 is
// exactly step 52; requests below 1 V are raised to the constraint's minimum, selector 16.
INSTANTIATE_TEST_SUITE_P(Cases, RegulatorVoltage,
			 ::testing::Values(VoltageCase{1800000, 1800000, 0, 48},
					   VoltageCase{1810000, 1900000, 0, 49},      // rounds up to a step
					   VoltageCase{500000, 1200000, 0, 16},       // clamped to the minimum
					   VoltageCase{1900000, 3300000, 0, 52},      // lowest that fits
					   VoltageCase{2100000, 2500000, -EINVAL, 16}, // above the constraints
					   VoltageCase{1810000, 1820000, -EINVAL, 16}, // no step inside
					   VoltageCase{1900000, 1800000, -EINVAL, 16}),
	[](const auto &i) { return std::to_string(i.param.min_uV) + "_" + std::to_string(i.param.max_uV) + "uV"; });

TEST_F(Regulators, RaisingASwitcherWaitsForItsRamp)
{
	add_pmic();
	// vcore is buck1, at 1.0 V from SetUp.
	struct regulator *r = regulator_get(consumer(), "vcore");
	uint64_t t0 = now();
	ASSERT_EQ(regulator_set_voltage(r, 1600000, 1600000), 0);
	// (1600000 - 400000) / 6250 = 192 = 0xc0.
	EXPECT_EQ(pmic.r[0x21], 0xc0u);
	EXPECT_GE(now() - t0, 50000u); // 600 mV at 12 mV/us
	// The upper bound keeps the wait to the ramp, far below a millisecond.
	EXPECT_LT(now() - t0, 1000000u);
	regulator_put(r);
}

TEST_F(Regulators, BulkEnableUndoesWhatItDidWhenOneFails)
{
	add_pmic();
	// vdd is the fixed GPIO regulator, vana is ldo2 and vcore is buck1.
	struct regulator_bulk_data supplies[] = {{.supply = "vdd"}, {.supply = "vana"}, {.supply = "vcore"}};
	ASSERT_EQ(regulator_bulk_get(consumer(), 3, supplies), 0);
	// Enabling ldo2 writes 0x11, so that enable fails with -EIO.
	pmic.fail_reg = 0x11;
	EXPECT_EQ(regulator_bulk_enable(3, supplies), -EIO);
	EXPECT_EQ(peric().output_level("gpg1", 6), false); // vdd switched off again
	pmic.fail_reg = -1;
	// With writes allowed again, all three enable.
	EXPECT_EQ(regulator_bulk_enable(3, supplies), 0);
	EXPECT_EQ(peric().output_level("gpg1", 6), true);
	EXPECT_EQ(regulator_bulk_disable(3, supplies), 0);
	EXPECT_EQ(peric().output_level("gpg1", 6), false);
	regulator_bulk_free(3, supplies);
	// regulator_bulk_free clears each consumer pointer after putting it.
	EXPECT_EQ(supplies[0].consumer, nullptr);
}

TEST_F(Regulators, EnablesLeftAtUnbindAreReported)
{
	bind([](struct device *dev) {
		struct regulator *r = devm_regulator_get(dev, "vdd");
		return IS_ERR(r) ? (int)PTR_ERR(r) : regulator_enable(r); // never disabled
	});
	ASSERT_NE(consumer()->driver, nullptr);
	// Unbinding releases the devm-held supply while it still holds one enable, which is filed as a
	// bug.
	platform_driver_unregister(&consumer_driver);
	consumer_bound = false;
	auto bugs = take_bugs("regulator");
	ASSERT_EQ(bugs.size(), 1u);
	// cam_avdd is the name of the regulator behind the consumer's vdd supply.
	EXPECT_EQ(bugs[0].text, "11004000.supply-consumer: regulator cam_avdd put while its user holds 1 enable");
}

} // namespace
