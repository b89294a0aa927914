// A monitor on the USB-C port: the handset's user-space program shows a
// picture on it through the card, and the monitor receives it.
#include "machine.h"
#include "programs/draw_test_picture.h"
#include "wiring/displayport.h"

#include "displayport/dp_controller.h"

#include "fs/user.h"

#include <gtest/gtest.h>

namespace {

using namespace vesk;
using namespace vesk::handset;

TEST(SecondScreen, TheProgramsPictureReachesThePluggedMonitor)
{
	Machine m;
	std::string err;
	ASSERT_TRUE(m.load_board(VESK_BOARD_DTB, err)) << err;
	// This plugs a monitor into the USB-C port and sets the sink's EDID knob.
	ASSERT_EQ(m.set_knob({"usb-c@66", "dp_sink", "1"}), "");
	ASSERT_EQ(m.set_knob({"displayport@130b0000", "sink_edid", "256"}), "");
	ASSERT_EQ(m.boot(), 0);
	ASSERT_EQ(m.load_modules(), 0);
	// One second of machine time lets the drivers finish probing before user space draws.
	m.run_for(1'000'000'000ull);
	User user;
	TestPicture pic;
	ASSERT_EQ(draw_test_picture(user, &pic), "");
	bool shown = false;
	std::string mode;
	ASSERT_EQ(draw_second_screen(user, pic, &shown, &mode), "");
	EXPECT_TRUE(shown);
	EXPECT_EQ(mode, "1920x1080@60");
	// A further 100 ms gives the frame time to reach the sink.
	m.run_for(100'000'000ull);
	hw::DpController *dp = dp_controller(m);
	ASSERT_NE(dp, nullptr);
	const hw::Picture &p = dp->sink().picture();
	ASSERT_EQ(p.width, 1920u);
	// Four sample points, from the corner to near the far edge, are compared with the expected
	// 1920x1080 pattern.
	for (auto [x, y] : {std::pair{0u, 0u}, {300u, 200u}, {960u, 540u}, {1900u, 1000u}})
		EXPECT_EQ(p.pixel(x, y), second_screen_pixel(x, y, 1920, 1080)) << x << "," << y;
	EXPECT_EQ(m.problems(), 0u);
}

TEST(SecondScreen, WithoutAMonitorNothingIsShown)
{
	Machine m;
	std::string err;
	ASSERT_TRUE(m.load_board(VESK_BOARD_DTB, err)) << err;
	ASSERT_EQ(m.boot(), 0);
	ASSERT_EQ(m.load_modules(), 0);
	m.run_for(1'000'000'000ull);
	User user;
	TestPicture pic;
	ASSERT_EQ(draw_test_picture(user, &pic), "");
	// shown starts true so the test proves that draw_second_screen clears it.
	bool shown = true;
	std::string mode;
	EXPECT_EQ(draw_second_screen(user, pic, &shown, &mode), "");
	EXPECT_FALSE(shown);
	EXPECT_EQ(dp_controller(m)->sink().frames(), 0u);
}

} // namespace
