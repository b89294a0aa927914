// Pin states: the driver core selects "default" (or "init", then "default")
// before probe, drivers look up and select named states, and the power
// management helpers switch to "idle" and "sleep"; the pin controller's
// registers show each state's configuration.
#include <linux/of.h>
#include <linux/pinctrl/consumer.h>
#include <linux/platform_device.h>

#include "base/base.h"
#include "pinctrl/pinctrl_core.h"
#include "pins_fixture.h"

#include <functional>

namespace {

using vesk::hw::SamsungPinctrl;
using vesk::test::PinsTest;

std::function<int(struct device *)> on_probe;

int test_probe(struct platform_device *pdev)
{
	return on_probe ? on_probe(&pdev->dev) : 0;
}

// One driver per consumer, so that a test binds only the one it looks at.
const struct of_device_id match_pins[] = {{.compatible = "vesk,test-pins"}, {}};
const struct of_device_id match_init[] = {{.compatible = "vesk,test-pins-init"}, {}};
const struct of_device_id match_named[] = {{.compatible = "vesk,test-pins-named"}, {}};
const struct of_device_id match_bad[] = {{.compatible = "vesk,test-pins-bad"}, {}};
struct platform_driver drivers[] = {
	{.probe = test_probe, .driver = {.name = "vesk-test-pins", .of_match_table = match_pins}},
	{.probe = test_probe, .driver = {.name = "vesk-test-init", .of_match_table = match_init}},
	{.probe = test_probe, .driver = {.name = "vesk-test-named", .of_match_table = match_named}},
	{.probe = test_probe, .driver = {.name = "vesk-test-bad", .of_match_table = match_bad}},
};

class PinStates : public PinsTest {
protected:
	void TearDown() override
	{
		if (registered)
			platform_driver_unregister(registered);
		on_probe = nullptr;
		PinsTest::TearDown();
	}
	void probe_with(size_t driver, std::function<int(struct device *)> probe)
	{
		on_probe = std::move(probe);
		registered = &drivers[driver];
		ASSERT_EQ(platform_driver_register(registered), 0);
	}
	// The bus pins as the controller holds them: function, pull, power-down function.
	std::vector<uint32_t> bus_pin(unsigned pin)
	{
		return {peric().function("gpc0", pin), peric().pull("gpc0", pin), peric().pdn_function("gpc0", pin)};
	}
	struct platform_driver *registered = nullptr;
	const std::vector<uint32_t> active{2, 0, 0}, idle{0, 1, 2};
};

TEST_F(PinStates, DefaultBeforeProbeThenIdleAndSleepOnRequest)
{
	std::vector<uint32_t> seen_in_probe;
	probe_with(0, [&](struct device *) {
		seen_in_probe = bus_pin(1);
		return 0;
	});
	struct device *dev = find_device("11000000.pins-consumer");
	ASSERT_NE(dev->driver, nullptr);
	EXPECT_EQ(seen_in_probe, active);
	EXPECT_EQ(peric().drive("gpc0", 0), 3u);

	ASSERT_EQ(pinctrl_pm_select_idle_state(dev), 0);
	EXPECT_EQ(bus_pin(0), idle);
	EXPECT_EQ(bus_pin(1), idle);
	EXPECT_EQ(peric().pdn_pull("gpc0", 1), 1u);
	EXPECT_EQ(vesk::pinctrl::device_state(dev), "idle");

	ASSERT_EQ(pinctrl_pm_select_sleep_state(dev), 0);
	EXPECT_EQ(peric().output_level("gpc0", 0), true);
	EXPECT_EQ(bus_pin(1), idle); // the sleep state names only pin 0

	ASSERT_EQ(pinctrl_pm_select_default_state(dev), 0);
	EXPECT_EQ(bus_pin(0), active);
	struct device_node *np = of_find_node_by_name(nullptr, "bus-active-pins");
	EXPECT_EQ(vesk::pinctrl::config_state(np), "default");
	of_node_put(np);
}

TEST_F(PinStates, InitBeforeProbeDefaultAfter)
{
	std::vector<uint32_t> seen_in_probe;
	probe_with(1, [&](struct device *) {
		seen_in_probe = bus_pin(0);
		return 0;
	});
	EXPECT_EQ(seen_in_probe, idle);
	EXPECT_EQ(bus_pin(0), active);
	EXPECT_EQ(vesk::pinctrl::device_state(find_device("11001000.init-consumer")), "default");
}

TEST_F(PinStates, NamedStatesWithoutDefaultAreTheDriversToSelect)
{
	struct pinctrl *p = nullptr;
	long no_state = 0, no_pinctrl = 0;
	probe_with(2, [&](struct device *dev) {
		p = devm_pinctrl_get(dev);
		no_state = PTR_ERR(pinctrl_lookup_state(p, "sleep"));
		return 0;
	});
	// Nothing selected at probe: the pins keep their reset function.
	EXPECT_EQ(bus_pin(0), (std::vector<uint32_t>{0, 0, 0}));
	EXPECT_EQ(no_state, -ENODEV);
	ASSERT_FALSE(IS_ERR_OR_NULL(p));
	ASSERT_EQ(pinctrl_select_state(p, pinctrl_lookup_state(p, "active")), 0);
	EXPECT_EQ(bus_pin(0), active);
	ASSERT_EQ(pinctrl_select_state(p, pinctrl_lookup_state(p, "idle")), 0);
	EXPECT_EQ(bus_pin(0), idle);
	// A device without pin states has no pin control.
	no_pinctrl = PTR_ERR(devm_pinctrl_get(find_device("10430000.pinctrl")));
	EXPECT_EQ(no_pinctrl, -ENODEV);
}

TEST_F(PinStates, ABadConfigurationFailsTheProbe)
{
	int probes = 0;
	probe_with(3, [&](struct device *) {
		probes++;
		return 0;
	});
	EXPECT_EQ(probes, 0);
	EXPECT_EQ(find_device("11003000.bad-consumer")->driver, nullptr);
	EXPECT_TRUE(log_has("samsung-pinctrl 10430000.pinctrl: invalid pin gpc0-9 in bad-pins"));
	EXPECT_TRUE(log_has("vesk-test-bad 11003000.bad-consumer: probe with driver vesk-test-bad failed with error -22"));
}

} // namespace
