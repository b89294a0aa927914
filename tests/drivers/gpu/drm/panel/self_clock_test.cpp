// The panel's own clock through `self_clock`: the texts it takes, what a
// start, a move and a stop send the DDI, the hands image and its upload.
#include "self_clock_rig.h"

#include "core/sched.h"

#include <regex>

namespace vesk::test {
namespace {


using SelfClock = SelfClockRig;

// One self_clock write: ret is what the write must return, and reads is the text read back after
// it.
struct TextCase {
	const char *name;
	const char *text;
	int ret;
	const char *reads; // after the write
};

// Prints only the case name in gtest output, instead of the raw bytes of the struct.
void PrintTo(const TextCase &c, std::ostream *os)
{
	*os << c.name;
}

class SelfClockTexts : public SelfClockRig, public ::testing::WithParamInterface<TextCase> {};

TEST_P(SelfClockTexts, StartOnlyOnAValidText)
{
	const TextCase &c = GetParam();
	EXPECT_EQ(write_clock(c.text), c.ret);
	EXPECT_EQ(clock(), c.reads);
	Sent s = take();
	// A refused write sends nothing and leaves the DDI showing no time.
	if (c.ret) {
		EXPECT_TRUE(s.cmds.empty());
		EXPECT_FALSE(ddi().shown_time());
		return;
	}
	// Accepted writes that read back off, such as off and reload, send nothing either.
	if (std::string(c.reads) == "off\n") {
		EXPECT_TRUE(s.cmds.empty());
		return;
	}
	// a start: the hands into side RAM, the time, self-move off
	unsigned x, y, h;
	int tz;
	// Parses the normalised text that was read back; %d because the offset is signed, and an h of
	// 24 selects the 24-hour form.
	ASSERT_EQ(std::sscanf(c.reads, "analog %u %u %d %u", &x, &y, &tz, &h), 4);
	Commands up = upload_block(image_);
	// The time block begins right after the upload block, so its expected time comes from the
	// arrival of command up.size().
	EXPECT_EQ(s.cmds, up + time_block(want_time(s, up.size(), int(x), int(y), tz, h == 24)) + self_move_block(false));
	EXPECT_EQ(ddi().side_ram(), image_);
	EXPECT_TRUE(ddi().clock_face().running);
	EXPECT_EQ(ddi().clock_face().x, x);
	EXPECT_EQ(ddi().clock_face().y, y);
}

// Accepted values are x from 0 to 1079, y from 0 to 2279, an offset within ±50400 seconds and a
// dial of 12 or 24; the three-number form reads back with 24 appended. One past each limit, a
// missing offset, a negative x, another word or capitals are refused and read back off.
INSTANTIATE_TEST_SUITE_P(
	Frontpane, SelfClockTexts,
	::testing::Values(TextCase{"ThreeNumbers", "analog 540 1140 3600", 0, "analog 540 1140 3600 24\n"},
			  TextCase{"TwelveHours", "analog 540 1140 -18000 12\n", 0, "analog 540 1140 -18000 12\n"},
			  TextCase{"LowestOffset", "analog 0 0 -50400", 0, "analog 0 0 -50400 24\n"},
			  TextCase{"Corner", "analog 1079 2279 50400 24", 0, "analog 1079 2279 50400 24\n"},
			  TextCase{"XOffPanel", "analog 1080 0 0", -EINVAL, "off\n"},
			  TextCase{"YOffPanel", "analog 0 2280 0", -EINVAL, "off\n"},
			  TextCase{"OffsetTooEast", "analog 0 0 50401", -EINVAL, "off\n"},
			  TextCase{"OffsetTooWest", "analog 0 0 -50401", -EINVAL, "off\n"},
			  TextCase{"ThirteenHours", "analog 0 0 0 13", -EINVAL, "off\n"},
			  TextCase{"NoOffset", "analog 0 0", -EINVAL, "off\n"},
			  TextCase{"NegativeX", "analog -1 0 0", -EINVAL, "off\n"},
			  TextCase{"OtherWord", "digital 0 0 0", -EINVAL, "off\n"},
			  TextCase{"OnlyANewline", "\n", -EINVAL, "off\n"},
			  TextCase{"OffWithNewline", "off\n", 0, "off\n"},
			  TextCase{"OffInCapitals", "OFF", -EINVAL, "off\n"},
			  TextCase{"Reload", "reload\n", 0, "off\n"}),
	[](const auto &info) { return std::string(info.param.name); });

// The time the DDI gets is local time at the offset, rounded to the second;
// the dial byte follows H and the hour stays 0-23 on a 12-hour dial.
TEST_F(SelfClock, DialByteAndLocalHour)
{
	// Starting first puts the hands into side RAM, so each later write at the same position sends
	// only a time block.
	ASSERT_EQ(write_clock("analog 540 1140 3600"), 0);
	take();
	// 2027-03-14 22:10:40.6 UTC
	set_wall_clock(1805148640, 600'000'000);

	ASSERT_EQ(write_clock("analog 540 1140 -18000 12"), 0);
	Sent s = take();
	// 40.6 s rounds up to 41, and the -18000 offset takes 22:10 UTC to 17:10; it is sent with the
	// 12-hour flag but still as hour 17.
	EXPECT_EQ(s.cmds, time_block(time_command(540, 1140, false, 17, 10, 41)));
	EXPECT_EQ(clock(), "analog 540 1140 -18000 12\n");
	// On the 12-hour dial the DDI shows hour 17 as 5.
	EXPECT_EQ(ddi().shown_time(), (hw::S6e3fa7::DialTime{5, 10, 41}));

	ASSERT_EQ(write_clock("analog 540 1140 3600\n"), 0);
	s = take();
	// At +3600 the same moment is 23:10:41, with the 24-hour flag.
	EXPECT_EQ(s.cmds, time_block(time_command(540, 1140, true, 23, 10, 41)));
	EXPECT_EQ(clock(), "analog 540 1140 3600 24\n");
	EXPECT_EQ(ddi().shown_time(), (hw::S6e3fa7::DialTime{23, 10, 41}));

	// the DDI keeps counting on its own, across midnight
	machine().run_for(50 * 60 * S);
	// 50 minutes after 23:10:41, the DDI's own count has reached 00:00:41.
	EXPECT_EQ(ddi().shown_time(), (hw::S6e3fa7::DialTime{0, 0, 41}));
}

TEST_F(SelfClock, SamePositionSetsTheTimeAndANewOneMovesTheClock)
{
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	take();
	// 34 ms for the DDI to take the time
	uint64_t t0 = sched().now();
	// Writing the same position again sends only the time block, four commands long.
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	Sent s = take();
	EXPECT_EQ(s.cmds, time_block(want_time(s, 0, 540, 1140, 0)));
	ASSERT_EQ(s.times.size(), 4u);
	// The last command of the block arrives at least 34 ms after the one before it, yet the whole
	// write takes under 40 ms of virtual time.
	EXPECT_GE(s.times[3] - s.times[2], 34 * MS);
	EXPECT_LT(sched().now() - t0, 40 * MS);

	ASSERT_EQ(write_clock("analog 100 200 0"), 0);
	s = take();
	// A new position resends the time and the self-move setting but no upload, and the face moves
	// to the new place.
	EXPECT_EQ(s.cmds, time_block(want_time(s, 0, 100, 200, 0)) + self_move_block(false));
	EXPECT_EQ(ddi().side_ram_uploads(), 1u);
	EXPECT_EQ(clock(), "analog 100 200 0 24\n");
	EXPECT_EQ(ddi().clock_face().x, 100);
	EXPECT_EQ(ddi().clock_face().y, 200);
}

TEST_F(SelfClock, SelfMoveFollowsTheParameter)
{
	// The defaults are self_move off and clock_resync at 300.
	EXPECT_EQ(user.read_file("/sys/module/frontpane/parameters/self_move"), "N\n");
	EXPECT_EQ(user.read_file("/sys/module/frontpane/parameters/clock_resync"), "300\n");
	ASSERT_EQ(set_param("self_move", "1"), 0);
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	Sent s = take();
	ASSERT_FALSE(s.cmds.empty());
	// The self-move block is the last three commands of a start.
	EXPECT_EQ(Commands(s.cmds.end() - 3, s.cmds.end()), self_move_block(true));
	EXPECT_TRUE(ddi().self_move());
}

TEST_F(SelfClock, OffStopsTheClockOnce)
{
	EXPECT_EQ(write_clock("off"), 0);
	EXPECT_TRUE(take().cmds.empty()) << "off while off sends nothing";

	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	take();
	// Stopping a running clock sends the stop block once and blanks the dial.
	EXPECT_EQ(write_clock("off\n"), 0);
	EXPECT_EQ(take().cmds, clock_stop_block());
	EXPECT_EQ(clock(), "off\n");
	EXPECT_FALSE(ddi().shown_time());

	// the image is still in side RAM: a start goes without an upload
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	Sent s = take();
	EXPECT_EQ(s.cmds, time_block(want_time(s, 0, 540, 1140, 0)) + self_move_block(false));
	// The upload count is still one: the start after off reuses what is in side RAM.
	EXPECT_EQ(ddi().side_ram_uploads(), 1u);
}

TEST_F(SelfClock, FailedOffStillReadsOff)
{
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	take();
	dsi_stuck(true);
	// With DSI stuck the stop times out, but the state still reads off afterwards.
	EXPECT_EQ(write_clock("off"), -ETIMEDOUT);
	dsi_stuck(false);
	EXPECT_EQ(clock(), "off\n");
}

TEST_F(SelfClock, ReloadReadsTheFileAgainAtTheNextStart)
{
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	ASSERT_EQ(write_clock("off"), 0);
	take();
	std::vector<uint8_t> second = pattern(2);
	// Replaces the file on disk, while the driver keeps the copy it read first.
	put_image(second);
	// loaded once: the file is not read again
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	EXPECT_EQ(ddi().side_ram(), image_);
	ASSERT_EQ(write_clock("off"), 0);
	take();

	ASSERT_EQ(write_clock("reload"), 0);
	// reload only drops the loaded copy; it sends nothing to the DDI.
	EXPECT_TRUE(take().cmds.empty());
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	Sent s = take();
	Commands up = upload_block(second);
	// The next start reads the new file and uploads it before the time.
	EXPECT_EQ(s.cmds, up + time_block(want_time(s, up.size(), 540, 1140, 0)) + self_move_block(false));
	EXPECT_EQ(ddi().side_ram(), second);
}

TEST_F(SelfClock, OutsideAlwaysOnDisplayIsBusy)
{
	ASSERT_EQ(write_lpm("0"), 0);
	take();
	// At level 0 the write is refused before any command is sent, and the state stays off.
	EXPECT_EQ(write_clock("analog 540 1140 0"), -EBUSY);
	EXPECT_TRUE(take().cmds.empty());
	EXPECT_EQ(clock(), "off\n");

	// the image that write loaded stays loaded
	put_image(pattern(3));
	ASSERT_EQ(write_lpm("10"), 0);
	take();
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	EXPECT_EQ(ddi().side_ram(), image_);

	// After unprepare the clock reads off, and starts are refused again without sending anything.
	ASSERT_EQ(drm_panel_unprepare(panel()), 0);
	take();
	EXPECT_EQ(clock(), "off\n");
	EXPECT_EQ(write_clock("analog 540 1140 0"), -EBUSY);
	EXPECT_TRUE(take().cmds.empty());
}

TEST_F(SelfClock, ZeroLevelStopsTheClock)
{
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	take();
	ASSERT_EQ(write_lpm("0"), 0);
	// Leaving always-on display sends the exit block and an AOR block, and it stops the clock with
	// it.
	EXPECT_EQ(take().cmds, lpm_exit_block() + aor_block(127));
	EXPECT_EQ(clock(), "off\n");
	EXPECT_FALSE(ddi().shown_time());
}

TEST_F(SelfClock, HandsFileOfTheWrongSizeOrMissing)
{
	// One byte short: refused, with a log line giving both the actual and the expected size.
	put_image(pattern(1, IMAGE_BYTES - 1));
	EXPECT_EQ(write_clock("analog 540 1140 0"), -EINVAL);
	EXPECT_TRUE(log_has(std::string(PREFIX) +
			    "samsung/s6e3fa7-ketrel0-aod-hands.bin: 172799 bytes, not 172800"));
	// One chunk of 496 bytes too long, 173296 bytes in all, is refused the same way.
	put_image(pattern(1, IMAGE_BYTES + 496));
	EXPECT_EQ(write_clock("analog 540 1140 0"), -EINVAL);
	EXPECT_TRUE(log_has(std::string(PREFIX) +
			    "samsung/s6e3fa7-ketrel0-aod-hands.bin: 173296 bytes, not 172800"));
	remove_image();
	// A missing file gives -ENOENT, and none of the refused starts sent any command.
	EXPECT_EQ(write_clock("analog 540 1140 0"), -ENOENT);
	EXPECT_TRUE(take().cmds.empty());
	EXPECT_EQ(clock(), "off\n");

	// a good file later is taken
	put_image(image_);
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	EXPECT_EQ(ddi().side_ram(), image_);
}

// 349 side-RAM writes after a 1200 ms pause with frames running; frames are
// held from the start of the transfer to its end and nowhere else.
TEST_F(SelfClock, UploadHoldsFramesOnlyAroundTheTransfer)
{
	// Frames run at every TE, so the upload has to hold them itself.
	frames_at_every_te();
	uint64_t frames = out->frames_started();
	int ret = 1;
	// Records the trigger register writes made while the self_clock write runs.
	std::vector<TriggerWrite> writes = trigger_writes_during([&] { ret = write_clock("analog 540 1140 0"); });
	ASSERT_EQ(ret, 0);

	Sent s = take();
	Commands up = upload_block(image_);
	ASSERT_EQ(s.cmds, up + time_block(want_time(s, up.size(), 540, 1140, 0)) + self_move_block(false));
	size_t chunks = 0, last = 0;
	for (const Command &c : s.cmds)
		if (c[0] == 0x4C || c[0] == 0x5C) {
			chunks++;
			last = c.size();
			// Only the last chunk may be short, and it is the second-to-last command of the upload
			// block.
			EXPECT_TRUE(c.size() == 497 || &c == &s.cmds[up.size() - 2]) << "chunk " << chunks;
		}
	EXPECT_EQ(chunks, 349u);
	EXPECT_EQ(last, 193u);
	// the stop block, then 1200 ms with frames allowed
	EXPECT_GE(s.times[4] - s.times[3], 1200 * MS);
	EXPECT_LT(s.times[4] - s.times[3], 1260 * MS);
	// More than 60 frames started during the pause, so frames were not held then.
	EXPECT_GT(out->frames_started(), frames + 60) << "frames ran during the pause";
	ASSERT_EQ(writes.size(), 2u);
	// There is one masking write after the first four commands, and one unmasking write once the
	// whole upload block has gone.
	EXPECT_TRUE(writes[0].masked);
	EXPECT_EQ(writes[0].commands_before, 4u);
	EXPECT_FALSE(writes[1].masked);
	EXPECT_EQ(writes[1].commands_before, up.size());
	EXPECT_FALSE(ddi().side_ram_corrupted());

	auto lines = log_matching("side RAM");
	ASSERT_EQ(lines.size(), 1u);
	std::smatch m;
	ASSERT_TRUE(std::regex_match(lines[0], m,
				     std::regex(std::string(PREFIX) + "side RAM 01: 172800 bytes in ([0-9]+) ms \\(attempt 1, 0 frames got in, error 0\\)")))
		<< lines[0];
	// The logged duration matches the span from the first chunk to the end of the upload block to
	// within 1 ms.
	EXPECT_NEAR(double(std::stoull(m[1])), double(s.times[up.size() - 1] - s.times[4]) / MS, 1.0);
}

TEST_F(SelfClock, FrameInTheUploadGetsOneMoreAttempt)
{
	frames_at_every_te();
	// Waits up to 40 ms for a frame to be in flight, so the hold meets a running frame.
	for (int i = 0; i < 40 && !out->frame_in_flight(); i++)
		machine().run_for(MS);
	ASSERT_TRUE(out->frame_in_flight());
	// every hold now times out and its release counts a frame
	set_knob("frame_never_ends", "1");
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	// Cleared once the write returns, so later frames end normally.
	set_knob("frame_never_ends", "0");

	Sent s = take();
	// One full upload, then a second attempt, then the time; there are exactly two side RAM log
	// lines, each with one frame got in.
	Commands up = upload_block(image_) + upload_attempt(image_);
	EXPECT_EQ(s.cmds, up + time_block(want_time(s, up.size(), 540, 1140, 0)) + self_move_block(false));
	auto lines = log_matching("side RAM");
	ASSERT_EQ(lines.size(), 2u) << "no third attempt";
	std::regex line(std::string(PREFIX) + "side RAM 01: 172800 bytes in [0-9]+ ms \\(attempt ([12]), 1 frames got in, error 0\\)");
	std::smatch m;
	ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
	EXPECT_EQ(m[1], "1");
	ASSERT_TRUE(std::regex_match(lines[1], m, line)) << lines[1];
	EXPECT_EQ(m[1], "2");
	EXPECT_EQ(ddi().side_ram_uploads(), 2u);
	EXPECT_EQ(clock(), "analog 540 1140 0 24\n");
}

TEST_F(SelfClock, SleepLosesTheImageInSideRam)
{
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	ASSERT_EQ(drm_panel_unprepare(panel()), 0);
	// Unprepare puts the panel to sleep and empties side RAM.
	EXPECT_TRUE(ddi().side_ram().empty());
	ASSERT_EQ(drm_panel_prepare(panel()), 0);
	// After prepare the panel must enter always-on display again before a start is accepted.
	ASSERT_EQ(write_lpm("10"), 0);
	take();
	ASSERT_EQ(write_clock("analog 540 1140 0"), 0);
	Sent s = take();
	Commands up = upload_block(image_);
	EXPECT_EQ(s.cmds, up + time_block(want_time(s, up.size(), 540, 1140, 0)) + self_move_block(false));
	// The same image is uploaded a second time.
	EXPECT_EQ(ddi().side_ram_uploads(), 2u);
	EXPECT_EQ(ddi().side_ram(), image_);
}

} // namespace
} // namespace vesk::test
