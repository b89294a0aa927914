// edgelink's link core: power-up and power-down, training against sinks
// that behave in the ways real receivers do, the video stream's timing and
// transfer unit, the LH handshake and the two exports.
#include "edgelink_rig.h"

#include "e9820_dp.h"

#include <drm/drm_modes.h>

#include <dlfcn.h>

namespace vesk::test {
namespace {

// Fixture for the link tests, which share EdgelinkRig's helpers unchanged.
class Link : public EdgelinkRig {};

// The fixed power-up writes, in the order they reach the controller.
std::vector<std::pair<uint32_t, uint32_t>> power_writes(const std::vector<std::pair<uint32_t, uint32_t>> &all)
{
	// The power-up writes, picked out of a trace that also has AUX and other traffic mixed in.
	static const uint32_t fixed[] = {0x0004, 0x0018, 0x001c, 0x0014, 0x010c, 0x502c, 0x0108,
					 0x5024, 0x5028, 0x6024, 0x6028, 0x3004};
	std::vector<std::pair<uint32_t, uint32_t>> out;
	// Trace order and repeated writes are kept, so the comparison checks both the sequence and the
	// count.
	for (const auto &w : all)
		if (std::find(std::begin(fixed), std::end(fixed), w.first) != std::end(fixed))
			out.push_back(w);
	return out;
}

// lane_map is the value the power-up must write to 0x3004 for this plug orientation.
struct Orientation {
	const char *what;
	bool flipped;
	uint32_t lane_map;
};

class PowerUp : public EdgelinkRig, public ::testing::WithParamInterface<Orientation> {};

TEST_P(PowerUp, FollowsThePlugAndWritesTheFixedValuesInOrder)
{
	start();
	plug(false, GetParam().flipped);
	auto trace = traced([&] { ASSERT_EQ(debugfs_write("power", "1"), 1); });
	const uint32_t map = GetParam().lane_map;
	const std::vector<std::pair<uint32_t, uint32_t>> expected = {
		{0x0004, 1}, {0x0018, 3}, {0x001c, 1}, {0x0014, 1}, {0x010c, 0}, {0x502c, 0},
		{0x0108, 0xffffffff}, {0x5024, 0xffffffff}, {0x5028, 0xffffffff}, {0x6024, 0xffffffff},
		{0x6028, 0xffffffff}, {0x3004, map},
	};
	EXPECT_EQ(power_writes(dp_writes(trace)), expected);
	// The port number in the log follows the plug's orientation: 1 when flipped.
	EXPECT_TRUE(log_has(std::string(DEV) + "on, port " + (GetParam().flipped ? "1" : "0")));
	EXPECT_TRUE(dp->aux_reachable()) << "aux-en on and the SBU switch on the plug's side";
	EXPECT_TRUE(phy->powered());
	EXPECT_TRUE(debugfs_read("regs").starts_with(std::string("powered 1 trained 0 (rate 0) bist 0 video 0 lh 0 port ") +
						     (GetParam().flipped ? "1\n" : "0\n")));

	ASSERT_EQ(debugfs_write("power", "0"), 1);
	EXPECT_TRUE(log_has(std::string(DEV) + "off"));
	EXPECT_FALSE(phy->powered());
	EXPECT_FALSE(dp->aux_reachable());
	// Power-down clears bit 0 of 0x0014, which the power-up had set to 1.
	EXPECT_EQ(reg(0x0014) & 1, 0u);
	EXPECT_EQ(debugfs_read("regs"), "powered 0 trained 0 (rate 0) bist 0 video 0 lh 0 port " +
						std::string(GetParam().flipped ? "1" : "0") + "\n");
}

INSTANTIATE_TEST_SUITE_P(Plug, PowerUp,
			 ::testing::Values(Orientation{"upright", false, 0x00001023},
					   Orientation{"flipped", true, 0x00002310}),
			 [](const auto &info) { return std::string(info.param.what); });

TEST_F(Link, APllThatNeverLocksUndoesThePowerUp)
{
	start({{"phy@130c0000", "pll_never_locks", "1"}});
	plug();
	// A PHY PLL that never locks fails the power write with -ETIMEDOUT, and every step already
	// taken is undone.
	EXPECT_EQ(debugfs_write("power", "1"), -ETIMEDOUT);
	EXPECT_TRUE(log_has(std::string(DEV) + "PHY PLL did not lock (00000000)"));
	EXPECT_FALSE(phy->powered());
	EXPECT_FALSE(dp->aux_reachable()) << "aux-en back to 0";
	EXPECT_FALSE(log_has(std::string(DEV) + "on, port 0"));
	EXPECT_EQ(debugfs_read("regs"), "powered 0 trained 0 (rate 0) bist 0 video 0 lh 0 port 0\n");
}

TEST_F(Link, AResetThatDoesNotClearOnlyWarns)
{
	start({{"displayport@130b0000", "reset_stuck", "1"}});
	plug();
	// A stuck software reset is only logged; the power-up still completes.
	EXPECT_EQ(debugfs_write("power", "1"), 1);
	EXPECT_TRUE(log_has(std::string(DEV) + "sw reset did not self-clear"));
	EXPECT_TRUE(log_has(std::string(DEV) + "on, port 0"));
}

// sink holds controller knobs set before the plug; rate and lanes are only checked on success, and
// a rate of 0 marks a sink refused before training starts.
struct TrainCase {
	const char *what;
	std::vector<std::pair<std::string, std::string>> sink; // controller knobs
	bool four_lane;
	long result;
	std::vector<std::string> lines; // in this order, among edgelink's lines
	uint32_t rate, lanes;
};

class Training : public EdgelinkRig, public ::testing::WithParamInterface<TrainCase> {};

TEST_P(Training, SinkBehaviour)
{
	const TrainCase &c = GetParam();
	start();
	for (const auto &[k, v] : c.sink)
		set(k, v);
	plug(c.four_lane);
	ASSERT_EQ(debugfs_write("power", "1"), 1);
	// Read before training, so a refused sink can be shown to leave the lane-count register
	// untouched.
	uint32_t lane_count_before = reg(0x0010);
	EXPECT_EQ(debugfs_write("train", "1"), c.result);

	std::vector<std::string> lines;
	// Only the CR, EQ and "link trained" lines are kept, with the device prefix stripped, so other
	// log lines do not affect the comparison.
	for (const auto &l : log_matching(DEV))
		if (l.find("CR ") != std::string::npos || l.find("EQ ") != std::string::npos ||
		    l.find("link trained") != std::string::npos)
			lines.push_back(l.substr(l.find(DEV) + strlen(DEV)));
	EXPECT_EQ(lines, c.lines);
	auto *r = record();
	if (c.result > 0) {
		EXPECT_TRUE(r->trained);
		EXPECT_EQ(r->rate, c.rate);
		EXPECT_EQ(r->lanes, c.lanes);
		EXPECT_TRUE(dp->sink().trained()) << "the sink sees an equalised link without a pattern";
		EXPECT_EQ(dp->sink().lane_count(), c.lanes);
	} else {
		EXPECT_FALSE(r->trained);
		// nothing of the attempt stays on the link
		EXPECT_EQ(reg(0x3000) & 0x31, 0u);
		EXPECT_EQ(reg(0x3008) & 0x7, 0u);
		EXPECT_EQ(dp->sink().dpcd(0x102), 0u);
	}
	if (c.rate == 0) {
		EXPECT_EQ(reg(0x0010), lane_count_before) << "a sink below 270000 kHz leaves the controller alone";
	}
}

// The first 15 capability bytes as the driver logs them; the aux tests read the same 12 14 c4 at
// the start of the DPCD.
const char *const CAPS = "sink DPCD 12 14 c4 00 00 00 00 00 00 00 00 00 00 00 00";

INSTANTIATE_TEST_SUITE_P(
	Sinks, Training,
	::testing::Values(
		TrainCase{"first_try", {}, false, 1,
			  {"CR done at 540000, swing 0/0 pre 0/0", "link trained: 540000 x2, TPS3, swing 0/0 pre 0/0"},
			  540000, 2},
		TrainCase{"clock_recovers_after_two_adjustments", {{"sink_cr_adjustments", "2"}}, false, 1,
			  {"CR done at 540000, swing 2/2 pre 0/0", "link trained: 540000 x2, TPS3, swing 2/2 pre 0/0"},
			  540000, 2},
		TrainCase{"equalises_after_one_adjustment", {{"sink_eq_adjustments", "1"}}, false, 1,
			  {"CR done at 540000, swing 0/0 pre 0/0", "link trained: 540000 x2, TPS3, swing 0/0 pre 1/1"},
			  540000, 2},
		// the highest levels: the monitor checks the flags that say so
		TrainCase{"swing_at_its_highest", {{"sink_cr_adjustments", "3"}}, false, 1,
			  {"CR done at 540000, swing 3/3 pre 0/0", "link trained: 540000 x2, TPS3, swing 3/3 pre 0/0"},
			  540000, 2},
		TrainCase{"swing_and_pre_emphasis_at_their_highest",
			  {{"sink_cr_adjustments", "2"}, {"sink_eq_adjustments", "1"}}, false, 1,
			  {"CR done at 540000, swing 2/2 pre 0/0", "link trained: 540000 x2, TPS3, swing 2/2 pre 1/1"},
			  540000, 2},
		TrainCase{"asks_the_same_swing", {{"sink_same_swing", "1"}}, false, -EAGAIN,
			  {"CR failed at 540000: status 00 00 00 00 00 00", "CR failed at 270000: status 00 00 00 00 00 00"},
			  540000, 0},
		TrainCase{"loses_clock_recovery_in_equalisation", {{"sink_loses_cr", "1"}}, false, -EAGAIN,
			  {"CR done at 540000, swing 0/0 pre 0/0", "EQ failed at 540000: status 00 00 00 00 44 44",
			   "CR done at 270000, swing 0/0 pre 0/0", "EQ failed at 270000: status 00 00 00 00 44 44"},
			  540000, 0},
		TrainCase{"fails_at_540000_only", {{"sink_fails_at_540000", "1"}}, false, 1,
			  {"CR failed at 540000: status 00 00 00 00 33 33", "CR done at 270000, swing 0/0 pre 0/0",
			   "link trained: 270000 x2, TPS3, swing 0/0 pre 0/0"},
			  270000, 2},
		TrainCase{"sink_at_810000_trains_at_540000", {{"sink_max_rate", "810000"}}, false, 1,
			  {"CR done at 540000, swing 0/0 pre 0/0", "link trained: 540000 x2, TPS3, swing 0/0 pre 0/0"},
			  540000, 2},
		TrainCase{"sink_at_162000_is_refused", {{"sink_max_rate", "162000"}}, false, -EAGAIN, {}, 0, 0},
		TrainCase{"four_lane_pin_assignment", {}, true, 1,
			  {"CR done at 540000, swing 0/0 pre 0/0", "link trained: 540000 x4, TPS3, swing 0/0 pre 0/0"},
			  540000, 4},
		TrainCase{"dpcd_1_1_sink_uses_tps2", {{"sink_dpcd_rev", "0x11"}}, false, 1,
			  {"CR done at 540000, swing 0/0 pre 0/0", "link trained: 540000 x2, TPS2, swing 0/0 pre 0/0"},
			  540000, 2}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Link, TrainingLogsTheSinkCapabilities)
{
	start();
	plug();
	ASSERT_EQ(debugfs_write("power", "1"), 1);
	// Any text starts training; the written value is not parsed.
	ASSERT_EQ(debugfs_write("train", "x"), 1);
	EXPECT_TRUE(log_has(std::string(DEV) + CAPS));
	EXPECT_EQ(dp->sink().writes().front().address, 0x100u);
	EXPECT_EQ(dp->sink().writes().front().bytes, (std::vector<uint8_t>{0x14, 0x82})) << "5.4 Gb/s, 2 lanes, enhanced";
}

TEST_F(Link, AOneLaneSinkIsTrainedOnTwoLanes)
{
	start();
	set("sink_lanes", "1");
	// The four-lane plug is used, yet the first write to the sink still asks for 2 lanes, the same
	// as with a two-lane sink.
	plug(true);
	ASSERT_EQ(debugfs_write("power", "1"), 1);
	debugfs_write("train", "1");
	EXPECT_EQ(dp->sink().writes().front().bytes, (std::vector<uint8_t>{0x14, 0x82}));
}

TEST_F(Link, TheSameSwingFailsAtTheFourthRepeatBeforeFifteenAdjustments)
{
	start();
	set("sink_same_swing", "1");
	set("sink_max_rate", "270000");
	plug();
	ASSERT_EQ(debugfs_write("power", "1"), 1);
	dp->sink().clear_log();
	// clear_log runs just before training, so status_reads counts only the four status reads of
	// the failed CR phase.
	EXPECT_EQ(debugfs_write("train", "1"), -EAGAIN);
	// the starting swing 0 is the first value; four requests repeat it
	EXPECT_EQ(dp->sink().status_reads(), 4u);
}

TEST_F(Link, TrainingCommandsNeedPower)
{
	start();
	for (const char *f : {"train", "bist", "video", "lh"})
		EXPECT_EQ(debugfs_write(f, "1"), -ENODEV) << f;
	EXPECT_EQ(debugfs_write("power", "maybe"), -EINVAL);
	// Unparsable text gives -EINVAL, even though "bist" with valid text gives -ENODEV.
	EXPECT_EQ(debugfs_write("bist", "maybe"), -EINVAL);
}

// 1080p60 on 2 lanes at 540000 kHz: T = 148500 * 768 / (8 * 540000 * 2) = 13.2.
TEST_F(Link, TestPictureOn1080pHasTheWorkedTransferUnit)
{
	start();
	plug();
	ASSERT_EQ(debugfs_write("power", "1"), 1);
	ASSERT_EQ(debugfs_write("train", "1"), 1);
	ASSERT_EQ(debugfs_write("bist", "1"), 1);
	EXPECT_TRUE(log_has(std::string(DEV) + "BIST 1920x1080@60 (148500 kHz) on, ls 540000 kHz, TU 13.200000000"));
	// Each word the test picture is expected to leave in the controller; 0x5080 and 0x5084 hold
	// the 13 and the .2 of TU 13.2 as integer and billionths.
	const std::pair<uint32_t, uint32_t> expected[] = {
		{0x5080, 13}, {0x5084, 200000000}, {0x5088, 9}, {0x5090, 13}, {0x5094, 524590163}, {0x5098, 9},
		{0x5044, 74250}, {0x5048, 540000}, {0x504c, 148500}, {0x5050, 540000},
		{0x5414, 2200}, {0x5418, 1125}, {0x541c, 88}, {0x5420, 148}, {0x5424, 1920},
		{0x5428, 4}, {0x542c, 36}, {0x5430, 1080}, {0x5404, 1},
	};
	for (auto [off, v] : expected)
		EXPECT_EQ(reg(off), v) << std::hex << off;
	EXPECT_EQ(reg(0x5400) & 0x3ff, 0x393u) << "syncs positive, bit 4, CEA mode, test picture";
	EXPECT_EQ(reg(0x5450) & 0x8, 0x8u);
	EXPECT_EQ(reg(0x5000) & 0x860, 0x820u) << "enhanced framing, bit 11 set, bit 6 clear";
	EXPECT_TRUE(debugfs_read("regs").starts_with("powered 1 trained 1 (rate 540000) bist 1 video 0 lh 0 port 0\n"));

	ASSERT_EQ(debugfs_write("bist", "0"), 1);
	EXPECT_EQ(reg(0x5404), 0u);
	EXPECT_EQ(reg(0x5400) & 0x300, 0u);
	EXPECT_EQ(reg(0x5450), 0u);
	// off and on again while powered: no new training
	dp->sink().clear_log();
	ASSERT_EQ(debugfs_write("video", "1"), 1);
	EXPECT_EQ(dp->sink().status_reads(), 0u);
	// Bits 8–9 of 0x5400 clear mean real video rather than the test picture.
	EXPECT_EQ(reg(0x5400) & 0x300, 0u);
	EXPECT_TRUE(log_has(std::string(DEV) + "video 1920x1080@60 (148500 kHz) on, ls 540000 kHz, TU 13.200000000"));
}

// The controller and the monitor refuse a stream the controller was not set
// up to carry: each word spoilt by hand on a trained link before the test
// picture goes on again.
TEST_F(Link, TheModelsReportAStreamSetUpWrongly)
{
	struct Spoil {
		const char *name;
		uint32_t offset, value;
		const char *report;
	} spoils[] = {
		{"M/N", 0x5044, 74251, "video M/N 74251/540000, 148500/540000 on a 540000 kHz link"},
		{"TU fraction", 0x5084, 200000001, "video TU word 0x5084 = 200000001, the link wants 200000000"},
		{"TU range", 0x5098, 8, "video TU word 0x5098 = 8, the link wants 9"},
		{"enhanced framing", 0x5000, 0x800, "video with enhanced framing off, the sink's LANE_COUNT_SET has it on"},
		{"scrambler", 0x3008, 1, "video with 0x3008 bits 0-2 at 1"},
		{"lane map", 0x3004, 0x2310, "lane map 0x2310 on a straight plug (the pins want 0x1023)"},
	};
	// Each spoilt word gets a fresh machine via TearDown and SetUp, so no report or register left
	// by the previous case carries over.
	for (const auto &s : spoils) {
		SCOPED_TRACE(s.name);
		TearDown();
		SetUp();
		start();
		plug();
		ASSERT_EQ(debugfs_write("power", "1"), 1);
		ASSERT_EQ(debugfs_write("train", "1"), 1);
		ASSERT_EQ(debugfs_write("bist", "1"), 1);
		ASSERT_EQ(debugfs_write("bist", "0"), 1);
		// Test picture on and off again leaves a correctly programmed stream with no reports,
		// which is the baseline for the single change below.
		ASSERT_TRUE(machine().checker().empty());
		// The word is changed in the model's register file directly, without the driver seeing it.
		dp->regs().value(s.offset) = s.value;
		// Writing 1 to 0x5404 through the MMIO window turns the stream on again, which is when the
		// models check the setup.
		dp->mmio(0)->write(0x5404, 1, 4);
		auto v = machine().checker().take();
		ASSERT_FALSE(v.empty());
		EXPECT_EQ(v[0].text, s.report);
	}
}

// Drive levels: the flags of TRAINING_LANEx_SET and the PHY's levels against them.
TEST_F(Link, TheMonitorChecksTheDriveLevelsItIsTold)
{
	start();
	plug();
	ASSERT_EQ(debugfs_write("power", "1"), 1);
	ASSERT_EQ(debugfs_write("train", "1"), 1);
	ASSERT_TRUE(machine().checker().empty());
	const std::pair<uint8_t, const char *> bytes[] = {
		{0x03, "sink: TRAINING_LANE0_SET 0x03: swing 3 pre 0 wants flags 0x24"},
		{0x0a, "sink: TRAINING_LANE0_SET 0x0a: swing 2 pre 1 wants flags 0x20"},
		{0x24 | 0x01, "sink: TRAINING_LANE0_SET 0x25: swing 1 pre 0 wants flags 0x00"},
	};
	// Writes one byte to the sink model directly, without going through the driver's AUX path.
	auto say = [this](uint32_t address, uint8_t b) {
		const uint8_t data[] = {b};
		dp->sink().aux(hw::DpSink::NATIVE_WRITE, address, data, 0);
	};
	for (auto [b, report] : bytes) {
		say(0x103, b);
		auto v = machine().checker().take();
		ASSERT_EQ(v.size(), 1u);
		EXPECT_EQ(v[0].text, report);
	}
	// swing 1 said, the PHY still at the trained levels: the next status read finds them apart
	say(0x103, 0x01);
	say(0x102, 0x21);
	dp->sink().aux(hw::DpSink::NATIVE_READ, 0x202, {}, 6);
	auto v = machine().checker().take();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_TRUE(v[0].text.starts_with("sink: lane 0 driven at swing ")) << v[0].text;
}

// 3840x2160 timing with a caller-chosen pixel clock, so the same frame can be tried at 60 Hz and
// 30 Hz.
struct drm_display_mode mode_4k(int clock)
{
	struct drm_display_mode m = {};
	m.clock = clock;
	m.hdisplay = 3840;
	m.hsync_start = 4016;
	m.hsync_end = 4104;
	m.htotal = 4400;
	m.vdisplay = 2160;
	m.vsync_start = 2168;
	m.vsync_end = 2178;
	m.vtotal = 2250;
	m.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
	strcpy(m.name, "3840x2160");
	return m;
}

const struct drm_display_mode p1080 = mode_1080p60();

TEST_F(Link, A4kModeIsTooFastForTwoLanesAt60HzButStartsAt30Hz)
{
	start();
	plug();
	struct drm_display_mode fast = mode_4k(594000), slow = mode_4k(297000);
	// With the worked formula, 594000 kHz gives T = 594000 × 768 / 8640000 = 52.8, and the stream
	// is refused with -ENOSPC.
	EXPECT_EQ(stream_on(&fast), -ENOSPC);
	EXPECT_TRUE(log_has(std::string(DEV) + "stream 3840x2160 failed: -28"));
	// The failed attempt leaves the controller powered down and untrained, but the rate field
	// still shows 540000.
	EXPECT_EQ(debugfs_read("regs"), "powered 0 trained 0 (rate 540000) bist 0 video 0 lh 0 port 0\n");
	EXPECT_EQ(stream_on(&slow), 0);
	// At 297000 kHz, T = 297000 × 768 / 8640000 = 26.4, matching the logged TU.
	EXPECT_TRUE(log_has(std::string(DEV) + "video 3840x2160@30 (297000 kHz) on, ls 540000 kHz, TU 26.400000000"));
	EXPECT_EQ(reg(0x5400) & 0x80, 0x80u) << "VIC 95";
	stream_off();
}

TEST_F(Link, EveryStreamThroughTheExportsTrainsAgainAndHoldsTheLhRequest)
{
	start();
	plug();
	ASSERT_EQ(stream_on(&p1080), 0);
	// Bits 0, 4 and 5 of 0x001c are set for as long as the stream runs.
	EXPECT_EQ(reg(0x001c) & 0x31, 0x31u) << "link powered, LH requested and acknowledged";
	EXPECT_EQ(reg(0x5400) & 0x300, 0u) << "real video";
	EXPECT_TRUE(record()->lh);
	stream_off();
	EXPECT_EQ(reg(0x001c) & 0x30, 0u) << "LH released";
	EXPECT_EQ(reg(0x5404), 0u);
	EXPECT_FALSE(record()->powered);
	ASSERT_EQ(stream_on(&p1080), 0);
	// Two "link trained" lines show that the second stream_on trained again.
	EXPECT_EQ(log_matching("link trained: 540000 x2").size(), 2u);
	stream_off();
	stream_off(); // nothing when already off
	// Only two "off" lines appear: the second stream_off after the stream was already off logs
	// nothing.
	EXPECT_EQ(log_matching(std::string(DEV) + "off").size(), 2u);
}

TEST_F(Link, AnLhRequestNeverAcknowledgedFailsTheStream)
{
	start({{"displayport@130b0000", "lh_no_ack", "1"}});
	plug();
	// An LH request that is never acknowledged fails the stream with -ETIMEDOUT, and power, LH and
	// PHY are all undone.
	EXPECT_EQ(stream_on(&p1080), -ETIMEDOUT);
	EXPECT_TRUE(log_has(std::string(DEV) + "LH P-channel power on timed out (00000011)"));
	EXPECT_TRUE(log_has(std::string(DEV) + "stream 1920x1080 failed: -110"));
	EXPECT_FALSE(record()->powered);
	EXPECT_FALSE(record()->lh);
	EXPECT_FALSE(phy->powered());
}

TEST_F(Link, WithoutASinkTheStreamFailsAndPowersDown)
{
	start();
	// With no sink on AUX, the stream fails with -ETIMEDOUT and the controller powers back down.
	EXPECT_EQ(stream_on(&p1080), -ETIMEDOUT) << "no sink answers on AUX";
	EXPECT_TRUE(log_has(std::string(DEV) + "stream 1920x1080 failed: -110"));
	EXPECT_FALSE(record()->powered);
}

// The audio side's bits of 0x001C and 0x5000 survive everything edgelink does.
TEST_F(Link, TheSharedRegistersKeepTheAudioBits)
{
	start();
	plug();
	ASSERT_EQ(stream_on(&p1080), 0);
	auto *r = record();
	// The shared-register helper is found by its mangled C++ name in the global symbol table.
	void *shared = dlsym(RTLD_DEFAULT, "_Z22e9820_dp_update_sharedPvjj");
	ASSERT_NE(shared, nullptr);
	auto update = reinterpret_cast<void (*)(void *, u32, u32)>(shared);
	// Sets bits 1–2 of 0x001c on behalf of the audio side.
	update((u8 *)r->regs + 0x001c, 0, 0x6);
	update((u8 *)r->regs + 0x5000, 0x400, 0);
	// The snapshot is taken after both helper calls, so it is the baseline every later command
	// must keep.
	uint32_t ctrl0 = reg(0x5000);
	ASSERT_EQ(debugfs_write("train", "1"), 1);
	ASSERT_EQ(debugfs_write("lh", "0"), 1);
	ASSERT_EQ(debugfs_write("lh", "1"), 1);
	ASSERT_EQ(debugfs_write("video", "1"), 1);
	EXPECT_EQ(reg(0x001c) & 0x6, 0x6u);
	EXPECT_EQ(reg(0x5000), ctrl0);
	stream_off();
	EXPECT_EQ(reg(0x001c) & 0x6, 0x6u);
}

} // namespace
} // namespace vesk::test
