// The self clock across system sleep and against faults: the time sent again
// after a long enough sleep, writes that fail inside a start, and a "reload"
// that comes between a start's image step and its locked part.
#include "self_clock_rig.h"

#include <linux/kthread.h>

#include "core/sched.h"

#include <functional>

namespace vesk::test {
namespace {

class SelfClockResync : public SelfClockRig {
protected:
	void SetUp() override
	{
		SelfClockRig::SetUp();
		ASSERT_EQ(write_clock("analog 540 1140 3600"), 0);
		take();
	}
};

struct ResyncCase {
	const char *name;
	const char *clock_resync; // the parameter, or null for the default
	unsigned sleep_s;
	bool clock_off;
	bool resent;
};

void PrintTo(const ResyncCase &c, std::ostream *os)
{
	*os << c.name;
}

class ResyncAfterSleep : public SelfClockResync, public ::testing::WithParamInterface<ResyncCase> {};

TEST_P(ResyncAfterSleep, TimeSentAgainOnlyWhenDue)
{
	const ResyncCase &c = GetParam();
	if (c.clock_resync) {
		ASSERT_EQ(set_param("clock_resync", c.clock_resync), 0);
	}
	if (c.clock_off) {
		ASSERT_EQ(write_clock("off"), 0);
		take();
	}
	ASSERT_EQ(sleep(c.sleep_s * 1000), 0);
	if (!c.clock_off) {
		// the DDI counted through the sleep
		Local now = local_time(sched().now(), 3600);
		EXPECT_EQ(ddi().shown_time(), (hw::S6e3fa7::DialTime{now.hour, now.minute, now.second}));
	}
	machine().run_for(100 * MS);
	Sent s = take();
	if (c.resent)
		EXPECT_EQ(s.cmds, time_block(want_time(s, 0, 540, 1140, 3600)));
	else
		EXPECT_TRUE(s.cmds.empty());
	EXPECT_EQ(clock(), c.clock_off ? "off\n" : "analog 540 1140 3600 24\n");
}

INSTANTIATE_TEST_SUITE_P(Frontpane, ResyncAfterSleep,
			 ::testing::Values(ResyncCase{"After200s", nullptr, 200, false, false},
					   ResyncCase{"After300s", nullptr, 300, false, true},
					   ResyncCase{"AfterAnHour", nullptr, 3600, false, true},
					   ResyncCase{"EveryResumeWithZero", "0", 1, false, true},
					   ResyncCase{"ClockOff", "0", 3600, true, false}),
			 [](const auto &info) { return std::string(info.param.name); });

// Counted from the last time set, not from the start: a resync moves it.
TEST_F(SelfClockResync, LastSetCountsFromTheResync)
{
	ASSERT_EQ(sleep(300'000), 0);
	machine().run_for(100 * MS);
	ASSERT_EQ(take().cmds.size(), 4u);
	ASSERT_EQ(sleep(200'000), 0);
	machine().run_for(100 * MS);
	EXPECT_TRUE(take().cmds.empty());
	// a plain write of the same position counts as a set too
	ASSERT_EQ(sleep(50'000), 0);
	ASSERT_EQ(write_clock("analog 540 1140 3600"), 0);
	take();
	ASSERT_EQ(sleep(299'000), 0);
	machine().run_for(100 * MS);
	EXPECT_TRUE(take().cmds.empty());
}

TEST_F(SelfClockResync, FailedResyncWarnsAndKeepsTheClock)
{
	dsi_stuck(true);
	ASSERT_EQ(sleep(400'000), 0);
	machine().run_for(300 * MS);
	dsi_stuck(false);
	EXPECT_TRUE(take().cmds.empty());
	EXPECT_TRUE(log_has(std::string(PREFIX) + "self clock not resynced: -110"));
	EXPECT_EQ(clock(), "analog 540 1140 3600 24\n");
	// counted as a set all the same: the next resume soon after sends nothing
	ASSERT_EQ(sleep(10'000), 0);
	machine().run_for(100 * MS);
	EXPECT_TRUE(take().cmds.empty());
	EXPECT_EQ(log_matching("self clock not resynced").size(), 1u);
}

TEST_F(SelfClockResync, NoResyncOnceTheAlwaysOnDisplayIsLeft)
{
	ASSERT_EQ(set_param("clock_resync", "0"), 0);
	ASSERT_EQ(write_lpm("0"), 0);
	take();
	ASSERT_EQ(sleep(1000), 0);
	machine().run_for(100 * MS);
	EXPECT_TRUE(take().cmds.empty());
}

// A store of the test's own in another task, as a second writer would make it.
struct Writer {
	std::function<int()> fn;
	int ret = 1; // 1 until it returned
	static int run(void *data)
	{
		auto *w = static_cast<Writer *>(data);
		w->ret = w->fn();
		return 0;
	}
};

// An unbind that comes while a resync waits on a stalled link waits for it,
// then takes the panel down; nothing of the resync outlives the driver.
TEST_F(SelfClockResync, UnbindWhileAResyncRunsWaitsForIt)
{
	dsi_stuck(true);
	ASSERT_EQ(sleep(400'000), 0);
	machine().run_for(MS); // the resync's time block waits on the link
	User u;
	Writer unbinder{[&] { return u.write_file("/sys/bus/mipi-dsi/drivers/frontpane/unbind", DSI_DEV); }};
	kthread_run(Writer::run, &unbinder, "unbinder");
	machine().run_for(MS);
	EXPECT_EQ(unbinder.ret, 1) << "the unbind did not wait for the resync";
	EXPECT_NE(panel(), nullptr);
	dsi_stuck(false);
	machine().run_for(300 * MS);
	EXPECT_EQ(unbinder.ret, 0);
	EXPECT_FALSE(bound());
	EXPECT_EQ(panel(), nullptr);
	EXPECT_FALSE(user.exists(attr_path("self_clock")));
	Sent s = take();
	ASSERT_GE(s.cmds.size(), 4u);
	EXPECT_EQ(Commands(s.cmds.begin(), s.cmds.begin() + 4), time_block(want_time(s, 0, 540, 1140, 3600)));
	EXPECT_TRUE(ddi().asleep());
}

// A start that finds the image loaded skips the file and waits for the lock;
// a "reload" queued before it drops the image. The start must not upload
// without one: it fails and sends nothing.
TEST_F(SelfClockResync, ReloadBetweenTheImageStepAndTheLockedPart)
{
	ASSERT_EQ(write_lpm("0"), 0);
	// loads the image, then finds the panel in normal mode: -EBUSY, the image stays
	ASSERT_EQ(write_clock("analog 100 100 0"), -EBUSY);
	take();

	User u1, u2, u3;
	Writer level{[&] { return u1.write_file(attr_path("lpm"), "10"); }};
	Writer reload{[&] { return u2.write_file(attr_path("self_clock"), "reload"); }};
	Writer start{[&] { return u3.write_file(attr_path("self_clock"), "analog 100 100 0"); }};
	kthread_run(Writer::run, &level, "lpm-writer");
	machine().run_for(5 * MS); // inside the enter block's waits, holding the panel's lock
	kthread_run(Writer::run, &reload, "reloader");
	machine().run_for(MS);
	kthread_run(Writer::run, &start, "starter");
	machine().run_for(500 * MS);

	EXPECT_EQ(level.ret, 0);
	EXPECT_EQ(reload.ret, 0);
	EXPECT_EQ(start.ret, -EAGAIN);
	EXPECT_EQ(take().cmds, lpm_enter_block(10));
	EXPECT_EQ(clock(), "off\n");
	// the next start loads the file again
	ASSERT_EQ(write_clock("analog 100 100 0"), 0);
	EXPECT_EQ(ddi().side_ram(), image_);
}

// A write that fails inside a start. When the start uploaded, its stop block
// stopped the DDI's clock: self_clock must then read "off", whatever it read.
struct StallCase {
	const char *name;
	bool reload_first; // "reload" on a running clock: the start uploads while on
	int64_t packets;   // that go out before the link stalls
	bool uploaded;     // the image got into side RAM
	bool ddi_runs;     // the time got through: the DDI's clock runs
};

void PrintTo(const StallCase &c, std::ostream *os)
{
	*os << c.name;
}

class StallInAStart : public SelfClockResync, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallInAStart, ClockReadsOffWhileTheDdiClockStands)
{
	const StallCase &c = GetParam();
	if (c.reload_first) {
		ASSERT_EQ(write_clock("reload"), 0);
	} else {
		ASSERT_EQ(write_clock("off"), 0);
		ASSERT_EQ(drm_panel_unprepare(panel()), 0);
		ASSERT_EQ(drm_panel_prepare(panel()), 0);
		ASSERT_EQ(write_lpm("10"), 0);
	}
	take();
	size_t logged = log_matching("side RAM 01").size();
	set_knob("link_stalls_after", std::to_string(c.packets));
	EXPECT_EQ(write_clock("analog 100 200 0"), -ETIMEDOUT);
	EXPECT_EQ(clock(), "off\n");
	EXPECT_EQ(bool(ddi().shown_time()), c.ddi_runs);
	auto lines = log_matching("side RAM 01");
	ASSERT_EQ(lines.size(), logged + 1) << "no second attempt after a failed write";
	EXPECT_NE(lines.back().find(std::string("(attempt 1, 0 frames got in, error ") + (c.uploaded ? "0)" : "-110)")),
		  std::string::npos)
		<< lines.back();
	set_knob("link_stalls_after", "-1");
	machine().run_for(10 * MS);
	take();

	// a start afterwards uploads only when the last upload failed
	ASSERT_EQ(write_clock("analog 100 200 0"), 0);
	Sent s = take();
	Commands up = c.uploaded ? Commands{} : upload_block(image_);
	EXPECT_EQ(s.cmds, up + time_block(want_time(s, up.size(), 100, 200, 0)) + self_move_block(false));
	EXPECT_EQ(clock(), "analog 100 200 0 24\n");
	EXPECT_TRUE(ddi().shown_time());
}

// Frames got in, but a write failed too: no second attempt.
TEST_F(SelfClockResync, FailedUploadWithFramesInIsNotRepeated)
{
	ASSERT_EQ(write_clock("reload"), 0);
	frames_at_every_te();
	for (int i = 0; i < 40 && !out->frame_in_flight(); i++)
		machine().run_for(MS);
	ASSERT_TRUE(out->frame_in_flight());
	set_knob("frame_never_ends", "1");
	set_knob("link_stalls_after", std::to_string(4 + 3 + 100));
	EXPECT_EQ(write_clock("analog 100 200 0"), -ETIMEDOUT);
	set_knob("frame_never_ends", "0");
	set_knob("link_stalls_after", "-1");
	auto lines = log_matching("side RAM 01");
	ASSERT_EQ(lines.size(), 2u) << "the start's upload in SetUp, then one attempt";
	EXPECT_NE(lines[1].find("(attempt 1, 1 frames got in, error -110)"), std::string::npos) << lines[1];
	EXPECT_EQ(ddi().side_ram_uploads(), 2u);
	EXPECT_EQ(clock(), "off\n");
}

INSTANTIATE_TEST_SUITE_P(Frontpane, StallInAStart,
			 ::testing::Values(
				 // the upload's stop block goes, the transfer's first write does not
				 StallCase{"AfterTheStopBlock", true, 4, false, false},
				 StallCase{"MidImage", true, 4 + 3 + 100, false, false},
				 // the image is in; the time command does not get through
				 StallCase{"InTheTimeBlock", true, 4 + 3 + 349 + 1 + 1, true, false},
				 // the time went: the DDI's clock runs, but not as asked
				 StallCase{"InTheSelfMove", true, 4 + 3 + 349 + 1 + 4 + 1, true, true},
				 StallCase{"AfterASleepInTheTimeBlock", false, 4 + 3 + 349 + 1 + 1, true, false}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vesk::test
