// Brightness through the backlight class becomes the DDI's AOR value; a dark
// or blanked backlight counts as brightness 0, and a sleeping panel gets its
// brightness at the next prepare.
#include "frontpane_rig.h"

#include <linux/backlight.h>

namespace vesk::test {
namespace {

class Backlight : public FrontpaneRig {
protected:
	void SetUp() override
	{
		FrontpaneRig::SetUp();
		start();
		take_commands();
	}
	int write(const std::string &file, const std::string &text)
	{
		return user.write_file(backlight_dir() + "/" + file, text);
	}
};

struct Level {
	int brightness;
	uint8_t hi, lo;
	uint16_t aor;
};

class BrightnessToAor : public Backlight, public ::testing::WithParamInterface<Level> {};

TEST_P(BrightnessToAor, WritesTheAorBlock)
{
	const Level &l = GetParam();
	ASSERT_EQ(write("brightness", std::to_string(l.brightness)), 0);
	EXPECT_EQ(take_commands(), under_f0({{0xB1, l.hi, l.lo}, {0xF7, 0x03}}));
	EXPECT_EQ(ddi().aor(), l.aor);
	EXPECT_EQ(user.read_file(backlight_dir() + "/brightness"), std::to_string(l.brightness) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Levels, BrightnessToAor,
			 ::testing::Values(Level{0, 0x08, 0xD4, 2260}, Level{127, 0x04, 0x79, 1145},
					   Level{255, 0x00, 0x14, 20}, Level{1, 0x08, 0xCC, 2252}),
			 [](const auto &info) { return "b" + std::to_string(info.param.brightness); });

TEST_F(Backlight, AboveTheMaximumIsRefusedAndSendsNothing)
{
	EXPECT_EQ(write("brightness", "256"), -EINVAL);
	EXPECT_TRUE(take_commands().empty());
	EXPECT_EQ(user.read_file(backlight_dir() + "/brightness"), "127\n");
}

TEST_F(Backlight, PowerOffSendsTheDarkestAorAndPowerOnRestores)
{
	ASSERT_EQ(write("bl_power", "4"), 0);
	EXPECT_EQ(take_commands(), aor_block(0));
	EXPECT_EQ(ddi().aor(), 2260);
	// A brightness set while off is kept but not shown.
	ASSERT_EQ(write("brightness", "255"), 0);
	EXPECT_EQ(take_commands(), aor_block(0));
	ASSERT_EQ(write("bl_power", "0"), 0);
	EXPECT_EQ(take_commands(), aor_block(255));
	EXPECT_EQ(ddi().aor(), 20);
}

TEST_F(Backlight, BlankedOrSuspendedStatesCountAsZero)
{
	struct backlight_device *bl = panel()->backlight;
	for (unsigned state : {unsigned(BL_CORE_FBBLANK), unsigned(BL_CORE_SUSPENDED)}) {
		bl->props.state = state;
		ASSERT_EQ(backlight_update_status(bl), 0);
		EXPECT_EQ(take_commands(), aor_block(0)) << "state " << state;
		bl->props.state = 0;
	}
	ASSERT_EQ(backlight_update_status(bl), 0);
	EXPECT_EQ(take_commands(), aor_block(127));
}

TEST_F(Backlight, ChangesWhileAsleepWaitForThePrepare)
{
	ASSERT_EQ(drm_panel_prepare(panel()), 0);
	ASSERT_EQ(drm_panel_enable(panel()), 0);
	ASSERT_EQ(drm_panel_disable(panel()), 0);
	ASSERT_EQ(drm_panel_unprepare(panel()), 0);
	ASSERT_TRUE(ddi().asleep());
	take_commands();

	EXPECT_EQ(write("brightness", "255"), 0);
	EXPECT_TRUE(take_commands().empty());

	// The backlight is still blanked from the disable, so prepare dims the
	// panel; enabling it with the panel then shows the new brightness.
	ASSERT_EQ(drm_panel_prepare(panel()), 0);
	EXPECT_EQ(take_commands(), prepare_block(0));
	ASSERT_EQ(drm_panel_enable(panel()), 0);
	EXPECT_EQ(take_commands(), enable_block() + aor_block(255));
	EXPECT_EQ(ddi().aor(), 20);
}

TEST_F(Backlight, FailedWriteIsReturnedToTheWriter)
{
	dsi_stuck(true);
	EXPECT_EQ(write("brightness", "200"), -ETIMEDOUT);
	dsi_stuck(false);
	EXPECT_TRUE(take_commands().empty());
	EXPECT_EQ(ddi().aor(), 1145);
}

} // namespace
} // namespace vesk::test
