// lenspath streaming: the lane rate and the register programming a start
// makes, buffers rotating at frame starts, the ways a start fails, the
// receiver's and the WDMA's errors, power, and the mended races.
#include "lenspath_fixture.h"

#include <linux/dma-buf.h>
#include <linux/slab.h>

#include "fs/file.h"
#include "mm/phys_space.h"

#include <algorithm>
#include <functional>

namespace {

using namespace lenspath_test;

// Physical bases that expected_start builds addresses from and that WriteOrder filters its trace
// by. Each receiver id moves CSIS and WDMA by 0x10000 and the PHY window by 0x500, so CSIS2 is at
// 0x1a460000 and its PHY at 0x1a4f0a00.
constexpr uint64_t CSIS0 = 0x1a440000, WDMA0 = 0x1a480000, PHY = 0x1a4f0000, DMA_TOP = 0x1a4e0000,
		   SYSREG = 0x1a020000, ISO = 0x15870000, CMU = 0x1a000000;

class Streaming : public Lenspath {
protected:
	// A small frame keeps the runs quick.
	static constexpr u32 W = 640, H = 480;

	// Registers sensor id, opens its video node and sets the node to the sensor's size, so a
	// stream can start without a format mismatch.
	int ready(unsigned id, TestSensor::Options o = {})
	{
		// A width of exactly 1920 becomes 640 and a height of exactly 1080 becomes 480. Any other
		// size passes through unchanged, such as the 1280x720 in the pipe-error test.
		o.width = o.width == 1920 ? W : o.width;
		o.height = o.height == 1080 ? H : o.height;
		sensor(id, o);
		int fd = open_video(id);
		EXPECT_GE(fd, 0);
		set_format(fd, o.width, o.height);
		return fd;
	}
	// Dequeues up to frames buffers and stops at the first failed dequeue, so the result can be
	// shorter than asked. Callers check its size. Requeueing each buffer keeps the driver supplied
	// for the frames that follow.
	std::vector<struct v4l2_buffer> capture(int fd, unsigned frames, bool requeue = true)
	{
		std::vector<struct v4l2_buffer> out;
		for (unsigned n = 0; n < frames; n++) {
			struct v4l2_buffer buf;
			long r = dqbuf(fd, &buf);
			EXPECT_EQ(r, 0);
			if (r)
				break;
			out.push_back(buf);
			if (requeue) {
				EXPECT_EQ(qbuf(fd, buf.index), 0);
			}
		}
		return out;
	}
	// Pixels are two bytes, low byte first, in rows of w. For example, x=3, y=1 at w=640 reads
	// bytes 1286 and 1287. Each pixel is compared with what the transmitter sent for that frame
	// and position.
	unsigned wrong_pixels(const uint8_t *p, TestSensor &s, uint32_t frame, u32 w, u32 h)
	{
		unsigned bad = 0;
		for (u32 y = 0; y < h; y++)
			for (u32 x = 0; x < w; x++) {
				uint16_t v = (uint16_t)(p[2 * (y * w + x)] | p[2 * (y * w + x) + 1] << 8);
				bad += v != s.tx.value(frame, x, y);
			}
		return bad;
	}
	uint32_t phy_word(uint32_t off) { return common().phy().value(off); }
};

// The receiver locks only with its constant-only words at their values: each
// spoilt by hand while streaming is reported at the next frame start.
TEST_F(Streaming, TheReceiverNeedsItsConstantWords)
{
	// word returns a reference, so assigning through it changes the model's register in place
	// while the stream runs. id picks the receiver, and only the combo PHY case uses receiver 2.
	struct Spoil {
		const char *name;
		std::function<uint32_t &()> word;
		uint32_t value;
		const char *report;
		unsigned id = 0; // the receiver streaming
	} spoils[] = {
		{"clock lane", [this]() -> uint32_t & { return common().phy().value(0x030); }, 0x300,
		 "receiver enabled with PHY 0x030 = 0x00000300 (wants 0x301 under 0xffffffff)"},
		{"data lane", [this]() -> uint32_t & { return common().phy().value(0x150); }, 0x81b,
		 "receiver enabled with PHY 0x150 = 0x0000081b (wants 0x81a under 0xffffffff)"},
		{"CSIS 0x500", [this]() -> uint32_t & { return rx(0).csis().value(0x500); }, 0,
		 "receiver enabled with CSIS 0x500 = 0x00000000 (wants 0x1 under 0xffffffff)"},
		{"WDMA 0x41c", [this]() -> uint32_t & { return rx(0).wdma().value(0x41c); }, 1,
		 "receiver enabled with WDMA 0x41c = 0x00000001 (wants 0x0 under 0xffffffff)"},
		{"DMA top", [this]() -> uint32_t & { return common().dma_top().value(0x0c); }, 0x04800400,
		 "receiver enabled with DMA top 0x00c = 0x04800400 (wants 0x4800480 under 0xffffffff)"},
		{"sysreg", [this]() -> uint32_t & { return sysreg().regs().value(0x40c); }, 1,
		 "receiver enabled with sysreg 0x40c = 0x00000001 (wants 0x0 under 0xffffffff)"},
		// CSIS2's D/C combo PHY (its window at 0xa00): data lane 1's extra word
		{"combo PHY", [this]() -> uint32_t & { return common().phy().value(0xc24); }, 0,
		 "receiver enabled with PHY 0xc24 = 0x00000000 (wants 0x40 under 0xffffffff)", 2},
	};
	// Each case tears down and boots afresh, so one spoilt word cannot carry into the next case.
	// The checker must be empty after the first frame, so the single report comes from the spoilt
	// word.
	for (const auto &s : spoils) {
		SCOPED_TRACE(s.name);
		TearDown();
		start();
		int fd = ready(s.id);
		request(fd, 2);
		ASSERT_EQ(streamon(fd), 0);
		ASSERT_EQ(capture(fd, 1).size(), 1u);
		ASSERT_TRUE(machine().checker().empty());
		s.word() = s.value;
		// run_for counts nanoseconds, as the line_ns use further down shows. This gives the model
		// 100 ms to reach a frame start with the word spoilt.
		machine().run_for(100'000'000);
		auto v = machine().checker().take();
		ASSERT_EQ(v.size(), 1u);
		EXPECT_EQ(v[0].text, s.report);
		EXPECT_EQ(streamoff(fd), 0);
	}
}

// mbps is the rate the driver logs, or rejects. settle is expected in the low 9 bits of each data
// lane's 0x30 word, and word10 at its 0x10 word.
struct RateCase {
	s64 link_freq;
	unsigned lanes;
	long ret;
	u32 mbps, settle, word10;
};

class LaneRate : public Streaming, public ::testing::WithParamInterface<RateCase> {};

// The table shows mbps as twice link_freq in MHz, truncated: 999999999 Hz gives 1999. It also
// shows the limits: 1500 and 2999 are accepted, while 1499 and 3000 fail with -EINVAL. The settle
// value steps from 9 to 10 between 1810 and 1811, and word10 changes from 0x305 to 0x205 at 2000.
TEST_P(LaneRate, SettleAndDataLaneWordFollowTheRate)
{
	const RateCase &c = GetParam();
	// Four lanes is the board's default. Other counts boot the board variant named "lanes-N".
	start(c.lanes == 4 ? "" : "lanes-" + std::to_string(c.lanes));
	// Turns on the driver's debug prints, so the "streaming ... settle" line below appears in the
	// log.
	vesk::dyndbg_enable_module("lenspath", true);
	int fd = ready(0, {.link_freq = c.link_freq, .lanes = c.lanes});
	request(fd, 2);
	ASSERT_EQ(streamon(fd), c.ret);
	std::string line = std::to_string(c.mbps) + " Mbps per lane is not supported";
	if (c.ret) {
		EXPECT_TRUE(log_has("lenspath 1a440000.csis: " + line)) << dmesg();
		// Nothing was touched: the receiver is still off and the PHY in reset.
		EXPECT_EQ(rx(0).csis().value(0x004), 0u);
		EXPECT_EQ(sysreg().regs().value(0x500) & 1, 0u);
		struct v4l2_buffer b = {};
		b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		// b is zeroed, so this queries index 0. The buffer must still be queued after the refused
		// start.
		ASSERT_EQ(user().ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
		EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
		return;
	}
	EXPECT_TRUE(log_has("lenspath 1a440000.csis: streaming 640x480 at " + std::to_string(c.mbps) +
			    " Mbps, settle " + std::to_string(c.settle)))
		<< dmesg();
	for (unsigned n = 0; n < c.lanes; n++) {
		SCOPED_TRACE("lane " + std::to_string(n));
		// Data lane n's block is at PHY + 0x100 * (n + 1), so lane 0 is at 0x100, above the clock
		// lane's block at 0x000.
		EXPECT_EQ(phy_word(0x100 * (n + 1) + 0x30) & 0x1ff, c.settle);
		EXPECT_EQ(phy_word(0x100 * (n + 1) + 0x10), c.word10);
	}
	// CSIS 0x004 bits 9:8 hold the lane count minus one. 0x704 bits 4:1 hold one bit per lane:
	// three lanes give 0x7 there.
	EXPECT_EQ((rx(0).csis().value(0x004) >> 8) & 3, c.lanes - 1);
	EXPECT_EQ((rx(0).csis().value(0x704) >> 1) & 0xf, (1u << c.lanes) - 1);
	// The receiver locks onto the link at that rate.
	auto got = capture(fd, 2);
	EXPECT_EQ(got.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rates, LaneRate,
			 ::testing::Values(RateCase{1027000000, 4, 0, 2054, 10, 0x205},
					   RateCase{1027000000, 2, 0, 2054, 10, 0x205},
					   RateCase{903500000, 4, 0, 1807, 9, 0x305},
					   RateCase{1088750000, 1, 0, 2177, 11, 0x205},
					   RateCase{750000000, 3, 0, 1500, 9, 0x305},
					   RateCase{1000000000, 4, 0, 2000, 10, 0x205},
					   RateCase{999999999, 4, 0, 1999, 10, 0x305},
					   RateCase{1499999999, 4, 0, 2999, 12, 0x205},
					   // the edges of the settle bands
					   RateCase{905000000, 4, 0, 1810, 9, 0x305},
					   RateCase{905500000, 4, 0, 1811, 10, 0x305},
					   RateCase{1030000000, 4, 0, 2060, 10, 0x205},
					   RateCase{1030500000, 4, 0, 2061, 11, 0x205},
					   RateCase{1090000000, 4, 0, 2180, 11, 0x205},
					   RateCase{1090500000, 4, 0, 2181, 12, 0x205},
					   RateCase{749999999, 4, -EINVAL, 1499, 0, 0},
					   RateCase{1500000000, 4, -EINVAL, 3000, 0, 0}),
			 [](const ::testing::TestParamInfo<RateCase> &i) {
				 // Gives names such as "1027000000Hz_4lanes".
				 return std::to_string(i.param.link_freq) + "Hz_" + std::to_string(i.param.lanes) + "lanes";
			 });

// The register writes of a start, in order, as the blocks see them.
struct Write {
	// Only the bits set in mask are compared. The default compares the whole word, and a mask of 0
	// checks only that a write to addr happened at that point.
	uint64_t addr;
	uint32_t value;
	uint32_t mask = ~0u;
};

// The expected order is the isolation bit, then a reset pulse on sysreg 0x500. That pulse clears
// bit id and then sets it. Next come the receiver's sysreg word, the clock lane and each data lane
// in turn, then CSIS, WDMA and DMA top. The last writes enable the receiver.
std::vector<Write> expected_start(unsigned id, unsigned lanes, bool combo, u32 mbps_word, u32 settle, u32 w, u32 h)
{
	uint64_t csis = CSIS0 + id * 0x10000, wdma = WDMA0 + id * 0x10000, phy = PHY + id * 0x500;
	std::vector<Write> v = {
		{ISO, 1, 1},
		{SYSREG + 0x500, 0, 1u << id},
		{SYSREG + 0x500, 1u << id, 1u << id},
		{SYSREG + 0x40c + 4 * id, 0},
		{phy + 0x00, 1}, {phy + 0x04, 0x1450}, {phy + 0x08, 4}, {phy + 0x0c, 0x9000},
		{phy + 0x10, 5}, {phy + 0x14, 0x600}, {phy + 0x30, 0x301},
	};
	for (unsigned n = 0; n < lanes; n++) {
		uint64_t l = phy + 0x100 * (n + 1);
		std::vector<Write> lane = {{l + 0x00, 1}, {l + 0x04, 0x1450}, {l + 0x08, 4}, {l + 0x0c, 0x9000},
					   {l + 0x10, mbps_word}, {l + 0x14, 0x600}};
		// On the combo PHY only the first three data lanes get the extra 0x24 word. A fourth lane
		// skips it.
		if (combo && n < 3)
			lane.push_back({l + 0x24, 0x40});
		// settle is compared under 0x1ff only, leaving the word's upper bits free.
		lane.insert(lane.end(), {{l + 0x30, settle, 0x1ff}, {l + 0x34, 3}, {l + 0x40, 1, 1}, {l + 0x50, 0x81a}});
		v.insert(v.end(), lane.begin(), lane.end());
	}
	std::vector<Write> rest = {
		{csis + 0x004, 2, 2},
		{csis + 0x014, 0xffffffff}, {csis + 0x01c, 0xffffffff}, {csis + 0x010, 0x0101111f}, {csis + 0x018, 0x1100},
		{csis + 0x004, (lanes - 1) << 8, 0x300}, {csis + 0x704, ((1u << lanes) - 1) << 1, 0x1e},
		{csis + 0x004, 2u << 10, 0xc00}, {csis + 0x500, 1}, {csis + 0x040, 0x10ac},
		{csis + 0x044, w | h << 16}, {csis + 0x050, 0x10af}, {csis + 0x060, 0x10af}, {csis + 0x070, 0x10af},
		{wdma + 0x000, 0}, {wdma + 0x41c, 0}, {wdma + 0x400, 0}, {wdma + 0x408, 0, 0},
		{wdma + 0x404, 0x01101110}, {wdma + 0x004, 0}, {wdma + 0x0a4, w}, {wdma + 0x0b0, 1},
		{wdma + 0x010, 0, 0}, {wdma + 0x000, 3},
		{DMA_TOP + 0x00, 6}, {DMA_TOP + 0x08, 2, 2}, {DMA_TOP + 0x0c, 0x04800480}, {DMA_TOP + 0x10, 0},
		{DMA_TOP + 0x20, 0, 0x80000000},
		{csis + 0x004, 0xf0000, 0xf0000}, {csis + 0x004, 0, 1u << 21}, {csis + 0x704, 1, 1}, {csis + 0x004, 1, 1},
	};
	v.insert(v.end(), rest.begin(), rest.end());
	return v;
}

struct OrderCase {
	unsigned id, lanes;
	bool combo;
};

class WriteOrder : public Streaming, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(WriteOrder, StartProgramsTheBlocksInTheirOrder)
{
	const OrderCase &c = GetParam();
	start(c.lanes == 4 ? "" : "lanes-" + std::to_string(c.lanes));
	int fd = ready(c.id, {.link_freq = 903500000, .lanes = c.lanes});
	request(fd, 2);
	// Drains writes left over from setup, so the trace holds only what this stream start does.
	vesk::phys().take_trace();
	vesk::phys().enable_trace(true);
	ASSERT_EQ(streamon(fd), 0);
	vesk::phys().enable_trace(false);
	std::vector<Write> seen;
	for (const auto &e : vesk::phys().take_trace()) {
		// Keeps only writes to the sysreg window, the isolation word, the range from CSIS0 up to
		// 0x1a500000 and the PHY window. The CSIS range also holds WDMA and DMA top. Accesses
		// anywhere else are dropped.
		bool camera = (e.phys >= SYSREG && e.phys < SYSREG + 0x2000) || (e.phys >= ISO && e.phys < ISO + 0x10) ||
			      (e.phys >= 0x1a440000 && e.phys < 0x1a500000) || (e.phys >= PHY && e.phys < PHY + 0x2000);
		if (e.op == vesk::IoOp::Write && camera)
			seen.push_back({e.phys, (uint32_t)e.value});
	}
	// 903500000 Hz is 1807 Mbps, which the rate table maps to word 0x305 and settle 9.
	std::vector<Write> want = expected_start(c.id, c.lanes, c.combo, 0x305, 9, W, H);
	// The counts must match first, so a missing or extra write fails here. Otherwise every later
	// index would be misaligned.
	ASSERT_EQ(seen.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		SCOPED_TRACE("write " + std::to_string(i));
		EXPECT_EQ(seen[i].addr, want[i].addr);
		EXPECT_EQ(seen[i].value & want[i].mask, want[i].value & want[i].mask);
	}
}

INSTANTIATE_TEST_SUITE_P(Lanes, WriteOrder,
			 ::testing::Values(OrderCase{0, 1, false}, OrderCase{0, 2, false}, OrderCase{0, 3, false},
					   OrderCase{0, 4, false}, OrderCase{2, 1, true}, OrderCase{2, 3, true},
					   OrderCase{2, 4, true}),
			 [](const ::testing::TestParamInfo<OrderCase> &i) {
				 return "csis" + std::to_string(i.param.id) + "_" + std::to_string(i.param.lanes) + "lanes";
			 });

// The sensor sends 1280x720 but the node is set to 640x480. Starting must fail with -EPIPE before
// the receiver is enabled or the sensor is asked to stream.
TEST_F(Streaming, AFormatTheSensorDoesNotSendIsAPipeError)
{
	start();
	vesk::dyndbg_enable_module("lenspath", true);
	int fd = ready(0, {.width = 1280, .height = 720});
	set_format(fd, 640, 480);
	request(fd, 2);
	EXPECT_EQ(streamon(fd), -EPIPE);
	EXPECT_TRUE(log_has("lenspath 1a440000.csis: sensor 1280x720 0x300a, video node 640x480 0x300a")) << dmesg();
	EXPECT_EQ(rx(0).csis().value(0x004), 0u);
	EXPECT_TRUE(sensors_[0]->stream_calls.empty());

	// A matching size with another Bayer order is refused the same way.
	EXPECT_EQ(streamoff(fd), 0);
	struct v4l2_requestbuffers req = {};
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	// With count 0, REQBUFS releases the buffers, and the node's format can then be set to the
	// sensor's size.
	ASSERT_EQ(user().ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	long r;
	// The size now matches, but the pixel format differs from the sensor's, and the start is
	// refused just the same.
	try_fmt(fd, 1280, 720, V4L2_PIX_FMT_SBGGR10, VIDIOC_S_FMT, &r);
	ASSERT_EQ(r, 0);
	request(fd, 2);
	EXPECT_EQ(streamon(fd), -EPIPE);
	EXPECT_TRUE(log_has("lenspath 1a440000.csis: sensor 1280x720 0x300a, video node 1280x720 0x3007")) << dmesg();
}

TEST_F(Streaming, ASensorThatWillNotStreamLeavesTheHardwareStopped)
{
	start();
	int fd = ready(0);
	// The sensor's stream call fails with -EIO, and that error must come back from STREAMON.
	sensors_[0]->refuse_stream = -EIO;
	request(fd, 3);
	EXPECT_EQ(streamon(fd), -EIO);
	EXPECT_EQ(rx(0).csis().value(0x004) & 1, 0u);
	EXPECT_EQ(rx(0).wdma().value(0x000), 0u);
	EXPECT_EQ(rx(0).csis().value(0x704), 0u);
	EXPECT_EQ(sysreg().regs().value(0x500) & 1, 0u);
	// The buffers are queued again, and the power reference is dropped.
	for (unsigned i = 0; i < 3; i++) {
		struct v4l2_buffer b = {};
		b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		b.index = i;
		ASSERT_EQ(user().ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
		EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
	}
	// The test lets 10 ms pass before checking that both clock gates are off again.
	machine().run_for(10000000);
	EXPECT_FALSE(cmu().gate_on(0));
	EXPECT_FALSE(cmu().gate_on(1));
	// A second try that the sensor accepts streams.
	sensors_[0]->refuse_stream = 0;
	// STREAMOFF hands the still-queued buffers back to userspace, so each index can be queued
	// again.
	EXPECT_EQ(streamoff(fd), 0);
	for (unsigned i = 0; i < 3; i++)
		EXPECT_EQ(qbuf(fd, i), 0);
	ASSERT_EQ(streamon(fd), 0);
	EXPECT_EQ(capture(fd, 2).size(), 2u);
}

TEST_F(Streaming, OneBufferInCirculationGetsEverySecondFrame)
{
	start();
	int fd = ready(0);
	// Only buffer 0 is queued. While it is out with userspace, the next frame has no buffer and is
	// dropped. That leaves sequences 0, 2, 4 and 6, with at least three drops counted.
	request(fd, 2, false);
	ASSERT_EQ(qbuf(fd, 0), 0);
	ASSERT_EQ(streamon(fd), 0);
	std::vector<u32> seqs;
	for (const auto &b : capture(fd, 4)) {
		EXPECT_EQ(b.flags & V4L2_BUF_FLAG_ERROR, 0u);
		seqs.push_back(b.sequence);
	}
	EXPECT_EQ(seqs, (std::vector<u32>{0, 2, 4, 6}));
	EXPECT_GE(rx(0).frames_dropped(), 3u);
}

TEST_F(Streaming, ALostFrameDoneCostsOneBufferAndShowsAsAGap)
{
	// The frame_done_lost property on the first receiver's node makes the model lose one frame
	// completion.
	start({}, {{"csis@1a440000", "frame_done_lost", "1"}});
	int fd = ready(0);
	Buffers b = request(fd, 3);
	ASSERT_EQ(streamon(fd), 0);
	auto got = capture(fd, 4);
	ASSERT_EQ(got.size(), 4u);
	// The buffer whose completion was lost comes back flagged as an error with sequence 0. Every
	// later buffer has sequence equal to its place and the right pixels.
	EXPECT_TRUE(got[0].flags & V4L2_BUF_FLAG_ERROR);
	EXPECT_EQ(got[0].sequence, 0u);
	for (size_t i = 1; i < got.size(); i++) {
		EXPECT_EQ(got[i].flags & V4L2_BUF_FLAG_ERROR, 0u);
		EXPECT_EQ(got[i].sequence, i);
		EXPECT_EQ(wrong_pixels(b.maps[got[i].index], *sensors_[0], got[i].sequence, W, H), 0u);
	}
	// A lost completion is no error interrupt: the stop stays quiet.
	EXPECT_EQ(streamoff(fd), 0);
	// A lost completion raises no error interrupt, so the stop prints no error summary.
	EXPECT_TRUE(log_matching("error interrupts").empty()) << dmesg();
}

// Error bits a receiver holds from before the stream are cleared at its
// start, not reported as the clean stream's errors.
TEST_F(Streaming, StatusLeftFromBeforeTheStreamIsNoError)
{
	// The receiver starts with these status bits already set. The driver clears them at start, so
	// the stop reports no errors.
	start({}, {{"csis@1a440000", "stale_status", "0x01001000"}});
	int fd = ready(0);
	request(fd, 3);
	ASSERT_EQ(streamon(fd), 0);
	EXPECT_EQ(capture(fd, 2).size(), 2u);
	ASSERT_EQ(streamoff(fd), 0);
	EXPECT_TRUE(log_matching("error interrupts").empty()) << dmesg();
}

// A stream stopped while a frame is on the wire leaves the receiver no
// half frame: the next stream's first start is no missing frame end.
TEST_F(Streaming, AStreamStoppedMidFrameStartsCleanAgain)
{
	start();
	int fd = ready(0);
	request(fd, 3);
	ASSERT_EQ(streamon(fd), 0);
	ASSERT_EQ(capture(fd, 1).size(), 1u);
	vesk::hw::Csi2Transmitter &tx = sensors_[0]->tx;
	uint32_t sent = tx.frames_sent();
	// Waits up to 1000 steps of 100 µs for a new frame to begin, then goes ten line times into it
	// before stopping.
	for (int i = 0; i < 1000 && tx.frames_sent() == sent; i++)
		machine().run_for(100000);
	ASSERT_GT(tx.frames_sent(), sent) << "no frame started";
	machine().run_for(tx.line_ns() * 10); // ten lines into the frame
	ASSERT_EQ(streamoff(fd), 0);
	for (unsigned i = 0; i < 3; i++)
		ASSERT_EQ(qbuf(fd, i), 0);
	ASSERT_EQ(streamon(fd), 0);
	EXPECT_EQ(capture(fd, 2).size(), 2u);
	ASSERT_EQ(streamoff(fd), 0);
	EXPECT_TRUE(log_matching("error interrupts").empty()) << dmesg();
}

TEST_F(Streaming, ErrorsAreCountedAndReportedOnceAtStop)
{
	// Three CRC errors and one WDMA error are injected. The single summary at stop reads 2 error
	// interrupts, with the CSIS and DMA status shown in it.
	start({}, {{"csis@1a440000", "crc_errors", "3"}, {"csis@1a440000", "wdma_error", "1"}});
	int fd = ready(0);
	request(fd, 3);
	ASSERT_EQ(streamon(fd), 0);
	// Errors do not stop the stream.
	EXPECT_EQ(capture(fd, 5).size(), 5u);
	// Nothing is reported while streaming; the summary appears only at STREAMOFF.
	EXPECT_TRUE(log_matching("error interrupts").empty());
	ASSERT_EQ(streamoff(fd), 0);
	auto lines = log_matching("error interrupts");
	ASSERT_EQ(lines.size(), 1u) << dmesg();
	EXPECT_NE(lines[0].find("lenspath 1a440000.csis: "), std::string::npos);
	EXPECT_NE(lines[0].find(" frames, 2 error interrupts (CSIS 0x1000 0x0, DMA 0x1000)"), std::string::npos)
		<< lines[0];
}

TEST_F(Streaming, ClocksRunOnlyWhileStreaming)
{
	start();
	int fd = ready(0);
	request(fd, 2);
	EXPECT_FALSE(cmu().gate_on(0));
	EXPECT_FALSE(cmu().gate_on(1));
	ASSERT_EQ(streamon(fd), 0);
	// Gates 0 and 1 turn on with the stream, and gate 2 stays off.
	EXPECT_TRUE(cmu().gate_on(0));
	EXPECT_TRUE(cmu().gate_on(1));
	EXPECT_FALSE(cmu().gate_on(2));
	capture(fd, 1);
	ASSERT_EQ(streamoff(fd), 0);
	// The gates are checked only after 10 ms have passed since the stop.
	machine().run_for(10000000);
	EXPECT_FALSE(cmu().gate_on(0));
	EXPECT_FALSE(cmu().gate_on(1));
}

// Buffers from a test exporter at a chosen bus address.
struct FixedBuffer {
	// The sg table is filled on map and freed on unmap. addr is the bus address the importer will
	// see.
	struct sg_table sgt;
	dma_addr_t addr;
	size_t size;
};

// Builds a one-entry table with the chosen address written in directly, so the importer sees
// exactly addr whatever memory backs it.
struct sg_table *fixed_map(struct dma_buf_attachment *attach, enum dma_data_direction)
{
	auto *fb = static_cast<FixedBuffer *>(attach->dmabuf->priv);
	sg_alloc_table(&fb->sgt, 1, GFP_KERNEL);
	fb->sgt.sgl[0].dma_address = fb->addr;
	fb->sgt.sgl[0].length = fb->sgt.sgl[0].dma_length = (unsigned)fb->size;
	return &fb->sgt;
}

void fixed_unmap(struct dma_buf_attachment *, struct sg_table *sgt, enum dma_data_direction)
{
	sg_free_table(sgt);
}

// Frees the FixedBuffer allocated in import when the last reference to the dma-buf goes.
void fixed_release(struct dma_buf *dbuf)
{
	delete static_cast<FixedBuffer *>(dbuf->priv);
}

const struct dma_buf_ops fixed_ops = {
	.map_dma_buf = fixed_map,
	.unmap_dma_buf = fixed_unmap,
	.release = fixed_release,
};

TEST_F(Streaming, BuffersTheWdmaCannotReachAreRefused)
{
	start();
	int fd = ready(0);
	struct v4l2_requestbuffers req = {};
	req.count = 3;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_DMABUF;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	auto import = [&](dma_addr_t addr) {
		struct dma_buf_export_info info = {};
		info.exp_name = "test";
		info.ops = &fixed_ops;
		info.size = W * H * 2;
		info.priv = new FixedBuffer{{}, addr, W * H * 2};
		struct dma_buf *dbuf = dma_buf_export(&info);
		// Wraps the exported dma-buf's file in a descriptor in the test user's table.
		return user().install(container_of(dbuf->file, vesk::fs::OpenFile, file));
	};
	struct Case {
		dma_addr_t addr;
		long ret;
	};
	// Above 4 GiB, and starting below it but ending above.
	const Case cases[] = {{0x880000000ULL, -EINVAL}, {0x100000000ULL - 0x1000, -EINVAL}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.addr));
		struct v4l2_buffer b = {};
		b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		b.memory = V4L2_MEMORY_DMABUF;
		b.index = 0;
		b.m.fd = import(c.addr);
		EXPECT_EQ(user().ioctl(fd, VIDIOC_QBUF, &b), c.ret);
	}

	// A buffer exported by another receiver's node is written in place.
	TestSensor &s1 = sensor(1, {.width = W, .height = H});
	(void)s1;
	int other = open_video(1);
	set_format(other, W, H);
	// Buffer 0 of receiver 1's node is exported and queued on receiver 0's node as index 1.
	// Reading it through receiver 1's mapping shows that receiver 0 wrote into that same memory.
	Buffers theirs = request(other, 1, false);
	struct v4l2_exportbuffer e = {};
	e.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	e.index = 0;
	ASSERT_EQ(user().ioctl(other, VIDIOC_EXPBUF, &e), 0);
	struct v4l2_buffer b = {};
	b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	b.memory = V4L2_MEMORY_DMABUF;
	b.index = 1;
	b.m.fd = e.fd;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_QBUF, &b), 0);
	ASSERT_EQ(streamon(fd), 0);
	struct v4l2_buffer got = {};
	got.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	got.memory = V4L2_MEMORY_DMABUF;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_DQBUF, &got), 0);
	EXPECT_EQ(got.index, 1u);
	EXPECT_EQ(wrong_pixels(theirs.maps[0], *sensors_[0], got.sequence, W, H), 0u);
	EXPECT_EQ(streamoff(fd), 0);
}

TEST_F(Streaming, PollAndNonBlockingDequeue)
{
	start();
	sensor(0, {.width = W, .height = H});
	int fd = user().open(video_node(0), O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	set_format(fd, W, H);
	request(fd, 2);
	// Polling before the stream starts reports EPOLLERR.
	EXPECT_TRUE(user().poll(fd, EPOLLIN, 0) & EPOLLERR);
	ASSERT_EQ(streamon(fd), 0);
	struct v4l2_buffer b;
	// Right after STREAMON no frame has finished, so a non-blocking dequeue returns -EAGAIN
	// instead of waiting.
	EXPECT_EQ(dqbuf(fd, &b), -EAGAIN);
	std::vector<vesk::PollFd> fds = {{fd, EPOLLIN, 0}};
	// Poll waits up to 1000 ms and returns with EPOLLIN once the first frame is done.
	ASSERT_EQ(user().poll(fds, 1000), 1);
	EXPECT_TRUE(fds[0].revents & EPOLLIN);
	ASSERT_EQ(dqbuf(fd, &b), 0);
	EXPECT_EQ(b.sequence, 0u);
	EXPECT_EQ(streamoff(fd), 0);
}

} // namespace
