// The always-on-display levels through the panel's `lpm` attribute: what
// each write sends the DDI, what it refuses, the waits of the enter block and
// the frame hold around its timing switch.
#include "frontpane_rig.h"

#include "core/sched.h"

namespace vesk::test {
namespace {

constexpr uint64_t MS = 1'000'000;

class Lpm : public FrontpaneRig {
protected:
	void SetUp() override
	{
		FrontpaneRig::SetUp();
		start();
		take_commands();
	}
	int write_lpm(const std::string &text) { return user.write_file(attr_path("lpm"), text); }
	std::string lpm() { return user.read_file(attr_path("lpm")); }
	void psr_off() { ASSERT_EQ(user.write_file("/sys/module/scanhost/parameters/psr", "0"), 0); }
	void run_into_a_frame()
	{
		for (int i = 0; i < 40 && !out->frame_in_flight(); i++)
			machine().run_for(MS);
		ASSERT_TRUE(out->frame_in_flight());
	}
	bool trigger_masked() { return out->decon_regs().value(0x70) & 0x10; }
};

struct LpmCase {
	const char *name;
	unsigned from; // level set before the write
	bool asleep;   // the panel was put to sleep first
	const char *text;
	int ret;
	enum { NOTHING, ENTER, EXIT } sends;
	unsigned after;
};

void PrintTo(const LpmCase &c, std::ostream *os)
{
	*os << c.name;
}

class LpmWrites : public Lpm, public ::testing::WithParamInterface<LpmCase> {};

TEST_P(LpmWrites, SendWhatTheLevelNeeds)
{
	const LpmCase &c = GetParam();
	if (c.from) {
		ASSERT_EQ(write_lpm(std::to_string(c.from)), 0);
	}
	if (c.asleep) {
		ASSERT_EQ(drm_panel_unprepare(panel()), 0);
	}
	take_commands();

	EXPECT_EQ(write_lpm(c.text), c.ret);
	Commands want;
	if (c.sends == LpmCase::ENTER)
		want = lpm_enter_block(int(c.after));
	else if (c.sends == LpmCase::EXIT)
		want = lpm_exit_block() + aor_block(127);
	EXPECT_EQ(take_commands(), want);
	EXPECT_EQ(lpm(), std::to_string(c.after) + "\n");
	if (!c.asleep) {
		EXPECT_EQ(ddi().lpm_level(), int(c.after));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Frontpane, LpmWrites,
	::testing::Values(LpmCase{"TenTwice", 10, false, "10", 0, LpmCase::NOTHING, 10},
			  LpmCase{"OctalTen", 0, false, "012", 0, LpmCase::ENTER, 10},
			  LpmCase{"HexThirty", 0, false, "0x1e", 0, LpmCase::ENTER, 30},
			  LpmCase{"TwoWithNewline", 0, false, "2\n", 0, LpmCase::ENTER, 2},
			  LpmCase{"Five", 0, false, "5", -EINVAL, LpmCase::NOTHING, 0},
			  LpmCase{"MinusTwo", 10, false, "-2", -EINVAL, LpmCase::NOTHING, 10},
			  LpmCase{"NotANumber", 0, false, "ten", -EINVAL, LpmCase::NOTHING, 0},
			  LpmCase{"TooLarge", 0, false, "4294967296", -ERANGE, LpmCase::NOTHING, 0},
			  LpmCase{"ThirtyAsleep", 0, true, "30", -EBUSY, LpmCase::NOTHING, 0},
			  LpmCase{"ZeroAsleep", 0, true, "0", -EBUSY, LpmCase::NOTHING, 0},
			  // one level to another: the enter block again, no exit between
			  LpmCase{"SixtyFromTwo", 2, false, "60", 0, LpmCase::ENTER, 60},
			  LpmCase{"ZeroFromTen", 10, false, "0", 0, LpmCase::EXIT, 0}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Lpm, EnterBlockTakesItsWaits)
{
	uint64_t t0 = sched().now();
	ASSERT_EQ(write_lpm("10"), 0);
	const auto &times = ddi().command_times();
	ASSERT_EQ(times.size(), lpm_enter_block(10).size());
	// after step 4 (F0 C3 C3) the AOR settles for a frame
	EXPECT_GE(times[4] - times[3], 16'700'000u);
	EXPECT_LE(times[4] - times[3], 17'800'000u);
	// after step 11 the DDI needs 124 ms before the timing switch
	EXPECT_GE(times[10] - times[9], 124 * MS);
	EXPECT_LE(times[10] - times[9], 126 * MS) << "no frame was in flight to wait for";
	EXPECT_LT(sched().now() - t0, 150 * MS);
	EXPECT_EQ(ddi().aor(), 0x898);
}

// Frames run at every TE with psr off; DECON0's trigger is masked from just
// before the timing switch to just after it, and nowhere else.
TEST_F(Lpm, TimingSwitchRunsWithFramesHeld)
{
	psr_off();
	ASSERT_EQ(write_lpm("2"), 0);
	run_into_a_frame();
	take_commands();

	uint64_t frames = out->frames_started();
	int ret = 1;
	std::vector<TriggerWrite> writes = trigger_writes_during([&] { ret = write_lpm("30"); });
	ASSERT_EQ(ret, 0);

	Commands sent = take_commands();
	ASSERT_EQ(sent, lpm_enter_block(30));
	ASSERT_EQ(writes.size(), 2u);
	// held after step 12's wait, released after step 18 (FC C3 C3)
	EXPECT_TRUE(writes[0].masked);
	EXPECT_EQ(writes[0].commands_before, 10u);
	EXPECT_FALSE(writes[1].masked);
	EXPECT_EQ(writes[1].commands_before, sent.size());
	EXPECT_GT(out->frames_started(), frames) << "frames ran during the rest of the block";
	EXPECT_FALSE(trigger_masked());
	EXPECT_TRUE(log_matching("ENTER_AOD").empty());
	EXPECT_FALSE(ddi().side_ram_corrupted());
}

TEST_F(Lpm, FrameThatGetsInIsReportedAndTheLevelStillSet)
{
	psr_off();
	ASSERT_EQ(write_lpm("10"), 0);
	run_into_a_frame();
	ASSERT_EQ(machine().set_knob({"decon0", "frame_never_ends", "1"}), "");
	take_commands();
	EXPECT_EQ(write_lpm("60"), 0);
	EXPECT_EQ(take_commands(), lpm_enter_block(60));
	EXPECT_TRUE(log_has(std::string(PREFIX) + "a frame got into ENTER_AOD"));
	EXPECT_EQ(lpm(), "60\n");
	ASSERT_EQ(machine().set_knob({"decon0", "frame_never_ends", "0"}), "");
}

TEST_F(Lpm, FailedEnterKeepsTheLevelAndReleasesTheHold)
{
	psr_off();
	ASSERT_EQ(write_lpm("10"), 0);
	take_commands();
	out->dsim().set_hdr_stuck_full(true);
	uint64_t t0 = sched().now();
	EXPECT_EQ(write_lpm("30"), -ETIMEDOUT);
	// the first write timed out; the 17 ms and 124 ms waits were skipped
	EXPECT_LT(sched().now() - t0, 100 * MS + 124 * MS);
	out->dsim().set_hdr_stuck_full(false);
	EXPECT_TRUE(take_commands().empty());
	EXPECT_EQ(lpm(), "10\n");
	EXPECT_FALSE(trigger_masked()) << "the hold was released";
	uint64_t frames = out->frames_started();
	machine().run_for(100 * MS);
	EXPECT_GT(out->frames_started(), frames);

	// the same level again is a real change still
	ASSERT_EQ(write_lpm("30"), 0);
	EXPECT_EQ(take_commands(), lpm_enter_block(30));
}

TEST_F(Lpm, FailedExitKeepsTheLevel)
{
	ASSERT_EQ(write_lpm("10"), 0);
	take_commands();
	out->dsim().set_hdr_stuck_full(true);
	EXPECT_EQ(write_lpm("0"), -ETIMEDOUT);
	out->dsim().set_hdr_stuck_full(false);
	EXPECT_EQ(lpm(), "10\n");
	ASSERT_EQ(write_lpm("0"), 0);
	EXPECT_EQ(take_commands(), lpm_exit_block() + aor_block(127));
}

TEST_F(Lpm, BrightnessWaitsForTheExit)
{
	ASSERT_EQ(write_lpm("10"), 0);
	take_commands();
	ASSERT_EQ(user.write_file(backlight_dir() + "/brightness", "255"), 0);
	EXPECT_TRUE(take_commands().empty());
	ASSERT_EQ(write_lpm("0"), 0);
	EXPECT_EQ(take_commands(), lpm_exit_block() + aor_block(255));
	EXPECT_EQ(ddi().aor(), 20);
}

TEST_F(Lpm, UnprepareLeavesTheAlwaysOnDisplay)
{
	ASSERT_EQ(write_lpm("30"), 0);
	take_commands();
	ASSERT_EQ(drm_panel_unprepare(panel()), 0);
	EXPECT_EQ(take_commands(), lpm_exit_block() + unprepare_block());
	EXPECT_EQ(lpm(), "0\n");
	EXPECT_EQ(user.read_file(attr_path("self_clock")), "off\n");
}

} // namespace
} // namespace vesk::test
