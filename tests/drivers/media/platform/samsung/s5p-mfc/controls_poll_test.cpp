// The decoder's controls as the header parse hands them to the firmware
// (display delay, SEI frame-packing parsing, version 13's fixed words), and
// poll on the decoder and encoder nodes around a buffer's return.
#include "s5p_mfc_fixture.h"

#include "printk/log.h"

#include <linux/poll.h>

namespace mfc_test {
namespace {

using vesk::hw::Mfc;

// Sets the decoder's controls in one call, as a player does before streaming.
long set_controls(User &u, int fd, s32 delay_enable, s32 delay, s32 sei)
{
	v4l2_ext_control c[3]{};
	c[0].id = V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY_ENABLE;
	c[0].value = delay_enable;
	c[1].id = V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY;
	c[1].value = delay;
	c[2].id = V4L2_CID_MPEG_VIDEO_H264_SEI_FRAME_PACKING;
	c[2].value = sei;
	v4l2_ext_controls cs{};
	cs.which = V4L2_CTRL_WHICH_CUR_VAL;
	cs.count = 3;
	cs.controls = c;
	return u.ioctl(fd, VIDIOC_S_EXT_CTRLS, &cs);
}

// --- Controls ---

struct CtrlCase {
	const char *name;
	Variant variant;
	s32 delay_enable, delay, sei;
	u32 options, display_delay, sei_word, init_options;
};

class DecoderControls : public MfcTest, public ::testing::WithParamInterface<CtrlCase> {};

TEST_P(DecoderControls, ReachTheHeaderParse)
{
	const CtrlCase &c = GetParam();
	start(c.variant);
	int fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(set_controls(user(), fd, c.delay_enable, c.delay, c.sei), 0);
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_H264, 4096, stream(1280, 720, 16)), 0);
	run_ms(1);
	ASSERT_EQ(mfc().seq_commands().size(), 1u);
	const Mfc::SeqCommand &s = mfc().seq_commands()[0];
	EXPECT_EQ(s.options, c.options);
	EXPECT_EQ(s.display_delay, c.display_delay);
	EXPECT_EQ(s.sei, c.sei_word);
	EXPECT_EQ(s.init_options, c.init_options);
	EXPECT_TRUE(s.header_found);
}

INSTANTIATE_TEST_SUITE_P(
	Decoder, DecoderControls,
	::testing::Values(
		// Version 13: options | 0xA400, 0xF0C8 fixed, SEI (flag & 1) | 4.
		CtrlCase{"v13_defaults", Variant::V13, 0, 0, 0, 0xa400, 0, 4, 0x08020000},
		CtrlCase{"v13_delay_3", Variant::V13, 1, 3, 0, 0xa408, 3, 4, 0x08020000},
		CtrlCase{"v13_delay_0", Variant::V13, 1, 0, 0, 0xa408, 0, 4, 0x08020000},
		// A delay without its enable is not programmed.
		CtrlCase{"v13_delay_off", Variant::V13, 0, 9, 0, 0xa400, 0, 4, 0x08020000},
		CtrlCase{"v13_sei", Variant::V13, 0, 0, 1, 0xa400, 0, 5, 0x08020000},
		CtrlCase{"v13_all", Variant::V13, 1, 16383, 1, 0xa408, 16383, 5, 0x08020000},
		// Past the range the delay is clamped, as for any integer control.
		CtrlCase{"v13_delay_clamped", Variant::V13, 1, 20000, 1, 0xa408, 16383, 5, 0x08020000},
		// The older codec gets neither the version-13 bits nor 0xF0C8.
		CtrlCase{"older_defaults", Variant::Older, 0, 0, 0, 0, 0, 0, 0},
		CtrlCase{"older_all", Variant::Older, 1, 7, 1, 0x8, 7, 1, 0}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(MfcTest, DecoderControlsAreDescribedAndPerFile)
{
	start();
	int a = decoder(), b = decoder();
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);

	struct Want {
		u32 id;
		const char *name;
		u32 type;
		s32 max;
	};
	for (const Want &w : {Want{V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY, "Display Delay", V4L2_CTRL_TYPE_INTEGER, 16383},
			      Want{V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY_ENABLE, "Display Delay Enable",
				   V4L2_CTRL_TYPE_BOOLEAN, 1},
			      Want{V4L2_CID_MPEG_VIDEO_H264_SEI_FRAME_PACKING, "H264 Enable Frame Packing SEI",
				   V4L2_CTRL_TYPE_BOOLEAN, 1}}) {
		v4l2_queryctrl q{};
		q.id = w.id;
		ASSERT_EQ(user().ioctl(a, VIDIOC_QUERYCTRL, &q), 0) << w.name;
		EXPECT_STREQ(reinterpret_cast<const char *>(q.name), w.name);
		EXPECT_EQ(q.type, w.type) << w.name;
		EXPECT_EQ(q.minimum, 0) << w.name;
		EXPECT_EQ(q.maximum, w.max) << w.name;
		EXPECT_EQ(q.default_value, 0) << w.name;
	}

	// Each open file has its own values: one sets them, the other keeps the defaults.
	ASSERT_EQ(set_controls(user(), a, 1, 2, 1), 0);
	v4l2_control g{V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY, -1};
	ASSERT_EQ(user().ioctl(b, VIDIOC_G_CTRL, &g), 0);
	EXPECT_EQ(g.value, 0);
	ASSERT_EQ(user().ioctl(a, VIDIOC_G_CTRL, &g), 0);
	EXPECT_EQ(g.value, 2);

	ASSERT_EQ(feed(a, V4L2_PIX_FMT_H264, 4096, stream(640, 480, 16)), 0);
	run_ms(1);
	ASSERT_EQ(feed(b, V4L2_PIX_FMT_HEVC, 4096, stream(640, 480, 16)), 0);
	run_ms(1);
	ASSERT_EQ(mfc().seq_commands().size(), 2u);
	EXPECT_EQ(mfc().seq_commands()[0].options, 0xa408u);
	EXPECT_EQ(mfc().seq_commands()[0].sei, 5u);
	EXPECT_EQ(mfc().seq_commands()[1].options, 0xa400u);
	EXPECT_EQ(mfc().seq_commands()[1].sei, 4u);

	// An unknown control is refused and the others stay as they were.
	v4l2_control bad{V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY + 100, 1};
	EXPECT_EQ(user().ioctl(a, VIDIOC_S_CTRL, &bad), -EINVAL);
	ASSERT_EQ(user().ioctl(a, VIDIOC_G_CTRL, &g), 0);
	EXPECT_EQ(g.value, 2);
}

TEST_F(MfcTest, ReopenedDecoderStartsFromTheDefaults)
{
	start();
	int fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(set_controls(user(), fd, 1, 5, 1), 0);
	close_node(fd);
	fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_H264, 4096, stream(640, 480, 16)), 0);
	run_ms(1);
	ASSERT_EQ(mfc().seq_commands().size(), 1u);
	EXPECT_EQ(mfc().seq_commands()[0].options, 0xa400u);
	EXPECT_EQ(mfc().seq_commands()[0].sei, 4u);
}

// --- Poll ---

TEST_F(MfcTest, PollShowsTheSourceBufferOnceTheHeaderIsParsed)
{
	start();
	int fd = decoder();
	ASSERT_GE(fd, 0);
	const unsigned both = EPOLLIN | EPOLLOUT;
	// Nothing queued: no buffer can come back.
	EXPECT_EQ(user().poll(fd, both, 0), (long)EPOLLERR);

	// A buffer that holds only the header comes back once it is parsed.
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_HEVC, 4096, stream(1920, 1080, Mfc::SEQ_HEADER_BYTES)), 0);
	EXPECT_EQ(user().poll(fd, both, 0), 0) << "still with the firmware";
	uint64_t t0 = vesk::sched().now();
	EXPECT_EQ(user().poll(fd, both, 100), (long)EPOLLOUT);
	EXPECT_LT(vesk::sched().now() - t0, 1'000'000u) << "woken by the answer, not by the timeout";
	ASSERT_EQ(mfc().seq_commands().size(), 1u);
	// Asked only for capture buffers, the same state shows nothing.
	EXPECT_EQ(user().poll(fd, EPOLLIN, 0), 0);

	u32 flags = 0;
	ASSERT_EQ(dequeue_source(fd, &flags), 0);
	EXPECT_EQ(flags & V4L2_BUF_FLAG_ERROR, 0u);
	EXPECT_EQ(user().poll(fd, both, 0), (long)EPOLLERR) << "nothing queued again";
}

TEST_F(MfcTest, PollWaitsWhileTheFirmwareKeepsTheBuffer)
{
	start();
	int fd = decoder();
	ASSERT_GE(fd, 0);
	// More than the header: the buffer stays for the data after it.
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_HEVC, 4096, stream(1920, 1080, 100)), 0);
	uint64_t t0 = vesk::sched().now();
	EXPECT_EQ(user().poll(fd, EPOLLIN | EPOLLOUT, 100), 0);
	EXPECT_GE(vesk::sched().now() - t0, 100'000'000u);
	ASSERT_EQ(mfc().seq_commands().size(), 1u);
	EXPECT_EQ(dequeue_source(fd), -EAGAIN);

	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
	EXPECT_EQ(user().poll(fd, EPOLLIN | EPOLLOUT, 0), (long)EPOLLERR);
}

TEST_F(MfcTest, PollShowsAFailedSourceBuffer)
{
	start();
	int fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_HEVC, 4096, std::vector<uint8_t>(300, 0x11)), 0);
	EXPECT_EQ(user().poll(fd, EPOLLOUT, 100), (long)EPOLLOUT);
	u32 flags = 0;
	ASSERT_EQ(dequeue_source(fd, &flags), 0);
	EXPECT_NE(flags & V4L2_BUF_FLAG_ERROR, 0u);
}

TEST_F(MfcTest, PollOnTheEncoderHasNothingToWaitFor)
{
	start();
	int fd = encoder();
	ASSERT_GE(fd, 0);
	EXPECT_EQ(user().poll(fd, EPOLLIN | EPOLLOUT, 100), (long)EPOLLERR);
	EXPECT_EQ(user().poll(fd, EPOLLPRI, 0), (long)EPOLLERR);
}

} // namespace
} // namespace mfc_test
