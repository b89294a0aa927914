// GPIO descriptors on the Exynos pin controller: lines found by connection
// name and index in the device tree or in a lookup table, initial levels and
// active-low, values seen on the pins, deferral until the controller is bound,
// and interrupts of the banks (edge, level, wake).
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/gpio/machine.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/pinctrl/consumer.h>
#include <linux/platform_device.h>

#include "base/base.h"
#include "case_name.h"
#include "core/sched.h"
#include "fs/user.h"
#include "pins_fixture.h"

#include <functional>
#include <optional>
#include <vector>

namespace {

using vesk::test::PinsTest;

// The probe body for the single test driver. Empty means probe succeeds doing nothing; TearDown
// clears it so no test's lambda outlives the test.
std::function<int(struct device *)> on_probe;

int test_probe(struct platform_device *pdev)
{
	return on_probe ? on_probe(&pdev->dev) : 0;
}

// Matches the board's consumer node, "11000000.pins-consumer".
const struct of_device_id test_match[] = {{.compatible = "vesk,test-pins"}, {}};
struct platform_driver test_driver = {
	.probe = test_probe,
	.driver = {.name = "vesk-test-pins", .of_match_table = test_match},
};

class Gpio : public PinsTest {
protected:
	void TearDown() override
	{
		// Unregistering the driver unbinds the consumer, which releases every line it took with
		// devm.
		if (registered)
			platform_driver_unregister(&test_driver);
		on_probe = nullptr;
		PinsTest::TearDown();
	}
	// Binds the consumer with this probe; its result.
	int bind(std::function<int(struct device *)> probe)
	{
		on_probe = std::move(probe);
		if (!registered) {
			registered = true;
			EXPECT_EQ(platform_driver_register(&test_driver), 0);
		}
		struct device *dev = consumer();
		return dev->driver ? 0 : vesk::base::bind(&platform_bus_type, "vesk-test-pins", "11000000.pins-consumer");
	}
	struct device *consumer() { return find_device("11000000.pins-consumer"); }
	bool registered = false;
};

// A nonzero err means the lookup must fail with it, and bank, pin and level are then unused. level
// nullopt means the pin is left undriven (an input).
struct LookupCase {
	const char *con_id;
	unsigned int idx;
	enum gpiod_flags flags;
	int err;                     // 0: found
	const char *bank;            // where it lands
	unsigned int pin;
	std::optional<bool> level;   // what the pin drives afterwards
};

class GpioLookup : public Gpio, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(GpioLookup, FindsTheLineAndSetsItUp)
{
	const LookupCase &c = GetParam();
	struct gpio_desc *got = nullptr;
	// The probe always succeeds, so a failed lookup shows in got rather than as a failed bind.
	ASSERT_EQ(bind([&](struct device *dev) {
			  got = devm_gpiod_get_index(dev, c.con_id, c.idx, c.flags);
			  return 0;
		  }),
		  0);
	if (c.err) {
		EXPECT_EQ(PTR_ERR(got), c.err);
		return;
	}
	ASSERT_FALSE(IS_ERR(got)) << PTR_ERR(got);
	EXPECT_EQ(peric().output_level(c.bank, c.pin), c.level);
	// A case with a level expects an output line; one without expects an input.
	EXPECT_EQ(gpiod_get_direction(got), c.level ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN);
}

// reset is active-low, so GPIOD_OUT_HIGH leaves the pin low. "enable" has lines at indexes 0 and 1
// only, so index 2 gives -ENOENT, like an unknown connection name.
INSTANTIATE_TEST_SUITE_P(
	Cases, GpioLookup,
	::testing::Values(
		// Active-low: logical 1 is a low pin.
		LookupCase{"reset", 0, GPIOD_OUT_HIGH, 0, "gpg1", 3, false},
		LookupCase{"reset", 0, GPIOD_OUT_LOW, 0, "gpg1", 3, true},
		LookupCase{"enable", 0, GPIOD_OUT_HIGH, 0, "gpg1", 4, true},
		LookupCase{"enable", 1, GPIOD_OUT_LOW, 0, "gpg1", 5, false},
		LookupCase{"req", 0, GPIOD_IN, 0, "gpg2", 1, std::nullopt},
		LookupCase{"enable", 2, GPIOD_OUT_LOW, -ENOENT, nullptr, 0, std::nullopt},
		LookupCase{"missing", 0, GPIOD_IN, -ENOENT, nullptr, 0, std::nullopt}),
	[](const auto &i) {
		// Names cases from connection id, index and the flags' integer value, e.g. "reset_0_flags"
		// followed by that number.
		return vesk::test::case_name(std::string(i.param.con_id) + "_" + std::to_string(i.param.idx) + "_flags" +
				       std::to_string((int)i.param.flags));
	});

TEST_F(Gpio, OptionalLinesAreAbsentAndABusyLineIsRefusedUnlessShared)
{
	// opt starts as an error pointer, so a NULL afterwards shows that get_optional ran and
	// reported the absent line as NULL rather than as an error.
	struct gpio_desc *opt = static_cast<struct gpio_desc *>(ERR_PTR(-EIO)), *twice = nullptr, *shared1 = nullptr, *shared2 = nullptr;
	ASSERT_EQ(bind([&](struct device *dev) {
			  opt = devm_gpiod_get_optional(dev, "missing", GPIOD_IN);
			  // This first, exclusive request holds "req", so the second one must fail with
			  // -EBUSY. The non-exclusive "wake" requests both get the same descriptor.
			  devm_gpiod_get(dev, "req", GPIOD_IN);
			  twice = devm_gpiod_get(dev, "req", GPIOD_IN);
			  auto flags = (enum gpiod_flags)(GPIOD_IN | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
			  shared1 = devm_gpiod_get(dev, "wake", flags);
			  shared2 = devm_gpiod_get(dev, "wake", flags);
			  return 0;
		  }),
		  0);
	EXPECT_EQ(opt, nullptr);
	EXPECT_EQ(PTR_ERR(twice), -EBUSY);
	ASSERT_FALSE(IS_ERR(shared1));
	EXPECT_EQ(shared1, shared2);
}

TEST_F(Gpio, ValuesAreLogicalOnThePins)
{
	struct gpio_desc *reset = nullptr, *req = nullptr;
	ASSERT_EQ(bind([&](struct device *dev) {
			  reset = devm_gpiod_get(dev, "reset", GPIOD_OUT_LOW);
			  req = devm_gpiod_get(dev, "req", GPIOD_IN);
			  // Failing the probe on either lookup error makes the bind assertion catch it.
			  return IS_ERR(reset) || IS_ERR(req) ? -EINVAL : 0;
		  }),
		  0);
	// reset is active-low: logical 0 from GPIOD_OUT_LOW is a high pin, and logical 1 is a low one.
	EXPECT_EQ(peric().output_level("gpg1", 3), true);
	gpiod_set_value_cansleep(reset, 1);
	EXPECT_EQ(peric().output_level("gpg1", 3), false);
	EXPECT_EQ(gpiod_get_value(reset), 1);
	gpiod_set_value(reset, 0);
	EXPECT_EQ(peric().output_level("gpg1", 3), true);

	peric().drive_input("gpg2", 1, true);
	EXPECT_EQ(gpiod_get_value_cansleep(req), 1);
	peric().drive_input("gpg2", 1, false);
	EXPECT_EQ(gpiod_get_value(req), 0);

	// Turning an input round drives the level asked for; back to input stops driving.
	ASSERT_EQ(gpiod_direction_output(req, 1), 0);
	EXPECT_EQ(peric().output_level("gpg2", 1), true);
	ASSERT_EQ(gpiod_direction_input(req), 0);
	// nullopt: the pin no longer drives any level.
	EXPECT_EQ(peric().output_level("gpg2", 1), std::nullopt);
}

TEST_F(Gpio, UnbindReleasesTheLines)
{
	ASSERT_EQ(bind([](struct device *dev) {
			  return PTR_ERR_OR_ZERO(devm_gpiod_get(dev, "reset", GPIOD_OUT_HIGH));
		  }),
		  0);
	// After unbind, the devm-held line is free, so a plain request for it succeeds. gpiod_put
	// returns it, since it is not device-managed.
	ASSERT_EQ(vesk::base::unbind(&platform_bus_type, "vesk-test-pins", "11000000.pins-consumer"), 0);
	struct gpio_desc *again = gpiod_get(consumer(), "reset", GPIOD_ASIS);
	ASSERT_FALSE(IS_ERR(again));
	gpiod_put(again);
}

TEST_F(Gpio, ConsumersWaitForTheController)
{
	// The fixed regulators hold lines of the controller: they go first.
	for (const char *reg : {"soc@0:regulator-cam", "soc@0:regulator-io", "regulator-wlan-en", "regulator-hub-vdd"})
		ASSERT_EQ(vesk::base::unbind(&platform_bus_type, "reg-fixed-voltage", reg), 0);
	ASSERT_EQ(vesk::base::unbind(&platform_bus_type, "samsung-pinctrl", "10430000.pinctrl"), 0);
	int probes = 0;
	// The consumer's pin states name the unbound controller, so the bind fails with -ENODEV and
	// the lambda never runs. Rebinding the controller then probes the consumer exactly once, and
	// reset, requested as OUT_LOW and active-low, drives the pin high.
	EXPECT_EQ(bind([&](struct device *dev) {
			  probes++;
			  return PTR_ERR_OR_ZERO(devm_gpiod_get(dev, "reset", GPIOD_OUT_LOW));
		  }),
		  -ENODEV);
	EXPECT_EQ(consumer()->driver, nullptr);
	// The pin states also name this controller: the core defers before probe.
	EXPECT_EQ(probes, 0);
	ASSERT_EQ(vesk::base::bind(&platform_bus_type, "samsung-pinctrl", "10430000.pinctrl"), 0);
	EXPECT_NE(consumer()->driver, nullptr);
	EXPECT_EQ(probes, 1);
	EXPECT_EQ(peric().output_level("gpg1", 3), true);
}

// err 0 means the line must be found.
struct TableCase {
	const char *key;
	u16 line;
	unsigned long flags;
	int err;
};

class GpioTable : public Gpio, public ::testing::WithParamInterface<TableCase> {};

TEST_P(GpioTable, LinesByChipLabel)
{
	const TableCase &c = GetParam();
	// Room for the header and two entries. The vector is zeroed, so the second entry stays all
	// zero and ends the table.
	std::vector<char> mem(sizeof(struct gpiod_lookup_table) + 2 * sizeof(struct gpiod_lookup));
	auto *table = reinterpret_cast<struct gpiod_lookup_table *>(mem.data());
	table->dev_id = "11000000.pins-consumer";
	table->table[0] = GPIO_LOOKUP(c.key, c.line, "host-wake", c.flags);
	gpiod_add_lookup_table(table);
	// The table is removed right after the lookup; the descriptor already taken stays valid and is
	// put below.
	struct gpio_desc *d = gpiod_get(consumer(), "host-wake", GPIOD_IN);
	gpiod_remove_lookup_table(table);
	if (c.err) {
		EXPECT_EQ(PTR_ERR(d), c.err);
		return;
	}
	ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
	alive().drive_input(c.key, c.line, true);
	// With GPIO_ACTIVE_LOW, a pin driven high reads as logical 0.
	EXPECT_EQ(gpiod_get_value(d), (c.flags & GPIO_ACTIVE_LOW) ? 0 : 1);
	gpiod_put(d);
	// Gone with its table.
	EXPECT_EQ(PTR_ERR(gpiod_get(consumer(), "host-wake", GPIOD_IN)), -ENOENT);
}

// gpz9 names no chip, so its lookup defers with -EPROBE_DEFER instead of failing outright.
INSTANTIATE_TEST_SUITE_P(Cases, GpioTable,
			 ::testing::Values(TableCase{"gpa2", 3, GPIO_ACTIVE_HIGH, 0},
					   TableCase{"gpa2", 7, GPIO_ACTIVE_LOW, 0},
					   TableCase{"gpa2", 8, 0, -EINVAL},
					   TableCase{"gpz9", 0, 0, -EPROBE_DEFER}),
	[](const auto &i) { return std::string(i.param.key) + "_" + std::to_string(i.param.line); });

TEST_F(Gpio, ChipsByLabelTakePackedPinConfigurations)
{
	struct gpio_device *gdev = gpio_device_find_by_label("gpg0");
	ASSERT_NE(gdev, nullptr);
	struct gpio_chip *gc = gpio_device_get_chip(gdev);
	EXPECT_EQ(gc->ngpio, 8);
	peric().drive_input("gpg0", 5, true);
	// Packed configurations carry the parameter in the low byte and its argument from bit 8 up, as
	// in 0x003 | (2 << 8) for drive strength 2 below. Parameter 9 is refused with -EINVAL.
	ASSERT_EQ(pinctrl_gpio_set_config(gc, 5, 0x304), 0); // power-down: keep the level
	ASSERT_EQ(pinctrl_gpio_set_config(gc, 5, 0x005), 0); // power-down pull: none
	EXPECT_EQ(peric().pdn_function("gpg0", 5), vesk::hw::SamsungPinctrl::PDN_PREVIOUS);
	EXPECT_EQ(peric().pdn_pull("gpg0", 5), 0u);
	ASSERT_EQ(pinctrl_gpio_set_config(gc, 5, 0x003 | (2 << 8)), 0); // drive strength 2
	EXPECT_EQ(peric().drive("gpg0", 5), 2u);
	EXPECT_EQ(pinctrl_gpio_set_config(gc, 5, 0x09), -EINVAL);
	gpio_device_put(gdev);
	// No chip carries the label gpz0.
	EXPECT_EQ(gpio_device_find_by_label("gpz0"), nullptr);
}

// A SoC sleep: pins outside the alive domain take their power-down
// configuration; alive ones keep their levels and their wake interrupts.
TEST_F(Gpio, TheSocSleepTakesThePowerDownLevels)
{
	// asleep nullopt means the pin is expected to stop driving and act as an input while the SoC
	// is off.
	struct Case {
		const char *bank;
		unsigned pin;
		uint32_t pdn; // packed power-down configuration (0x?04)
		bool level;   // driven awake
		std::optional<bool> asleep;
	} cases[] = {
		{"gpg0", 5, 0x304, true, true},  // keep the level
		{"gpg0", 6, 0x004, true, false}, // output 0
		{"gpg0", 7, 0x104, false, true}, // output 1
		{"gpg1", 0, 0x204, true, std::nullopt}, // input
		{"gpa0", 1, 0x004, true, true},  // alive: no power-down
	};
	unsigned changes = 0;
	// Counts output-change notifications. It is reset after setup, because the setup's own outputs
	// may also raise it. Each power switch must then raise exactly one notification, however many
	// pins change.
	peric().on_outputs_changed([&] { changes++; });
	for (const auto &c : cases) {
		struct gpio_device *gdev = gpio_device_find_by_label(c.bank);
		ASSERT_NE(gdev, nullptr) << c.bank;
		struct gpio_chip *gc = gpio_device_get_chip(gdev);
		// Drives the pin through the chip's own callback, without requesting the line from
		// gpiolib.
		ASSERT_EQ(gc->direction_output(gc, c.pin, c.level), 0);
		ASSERT_EQ(pinctrl_gpio_set_config(gc, c.pin, c.pdn), 0);
		gpio_device_put(gdev);
	}
	// gpa0 lives on the alive controller; every other bank used here is on peric.
	auto model = [&](const char *bank) -> vesk::hw::SamsungPinctrl & {
		return std::string(bank) == "gpa0" ? alive() : peric();
	};
	changes = 0;
	machine().soc_power(false);
	EXPECT_EQ(changes, 1u);
	for (const auto &c : cases)
		EXPECT_EQ(model(c.bank).output_level(c.bank, c.pin), c.asleep) << c.bank << " " << c.pin;
	machine().soc_power(true);
	EXPECT_EQ(changes, 2u);
	for (const auto &c : cases)
		EXPECT_EQ(model(c.bank).output_level(c.bank, c.pin), std::optional<bool>(c.level)) << c.bank << " " << c.pin;
}

} // namespace
