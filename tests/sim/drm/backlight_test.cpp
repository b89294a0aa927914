// The backlight class through sysfs, and the effective brightness drivers use.
#include <linux/backlight.h>

#include "fs/user.h"
#include "test_card.h"

namespace {

using vesk::test::card_trace;
using vesk::test::DrmCardTest;

// Sysfs reads end in a newline. A write of "256" is above max_brightness 255, is refused with
// -EINVAL, and leaves the stored brightness at 200. A bl_power of "4" is accepted and drives the
// panel to 0, while "5" is out of range.
TEST_F(DrmCardTest, BacklightFilesShowAndSetTheBrightness)
{
	vesk::User user;
	const std::string dir = "/sys/class/backlight/vtest-panel/";
	EXPECT_EQ(user.read_file(dir + "max_brightness"), "255\n");
	EXPECT_EQ(user.read_file(dir + "brightness"), "127\n");
	EXPECT_EQ(user.read_file(dir + "actual_brightness"), "127\n");
	EXPECT_EQ(user.read_file(dir + "bl_power"), "0\n");
	EXPECT_EQ(user.read_file(dir + "type"), "raw\n");
	EXPECT_EQ(user.read_file(dir + "scale"), "linear\n");

	ASSERT_EQ(user.write_file(dir + "brightness", "200"), 0);
	// card_trace().brightness records each value the driver pushed to the panel, so back() is the
	// latest.
	EXPECT_EQ(card_trace().brightness.back(), 200);
	EXPECT_EQ(user.write_file(dir + "brightness", "256"), -EINVAL);
	EXPECT_EQ(card->backlight->props.brightness, 200);

	ASSERT_EQ(user.write_file(dir + "bl_power", "4"), 0);
	EXPECT_EQ(card_trace().brightness.back(), 0);
	EXPECT_EQ(user.write_file(dir + "bl_power", "5"), -EINVAL);
}

// power and state go into the device's props; expect is the brightness backlight_get_brightness
// should report.
struct BrightnessCase {
	int power;
	unsigned state;
	int expect;
};

class EffectiveBrightness : public ::testing::TestWithParam<BrightnessCase> {};

TEST_P(EffectiveBrightness, IsZeroWhileOffSuspendedOrBlanked)
{
	// A zeroed device on the stack with no driver. Only the props read by backlight_get_brightness
	// are set.
	struct backlight_device bd = {};
	bd.props.brightness = 90;
	bd.props.max_brightness = 255;
	bd.props.power = GetParam().power;
	bd.props.state = GetParam().state;
	// The stored brightness of 90 comes back only when power is BACKLIGHT_POWER_ON and state has
	// neither BL_CORE_SUSPENDED nor BL_CORE_FBBLANK set; every other case gives 0.
	EXPECT_EQ(backlight_get_brightness(&bd), GetParam().expect);
}

// Names are built from the numeric power and state values, so each case must differ in at least
// one of them for gtest to accept the suite.
INSTANTIATE_TEST_SUITE_P(Cases, EffectiveBrightness,
			 ::testing::Values(BrightnessCase{BACKLIGHT_POWER_ON, 0, 90},
					   BrightnessCase{BACKLIGHT_POWER_OFF, 0, 0},
					   BrightnessCase{BACKLIGHT_POWER_REDUCED, 0, 0},
					   BrightnessCase{BACKLIGHT_POWER_ON, BL_CORE_SUSPENDED, 0},
					   BrightnessCase{BACKLIGHT_POWER_ON, BL_CORE_FBBLANK, 0}),
	[](const auto &i) { return "power" + std::to_string(i.param.power) + "_state" + std::to_string(i.param.state); });

} // namespace
