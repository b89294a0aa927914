// A decoder context up to its sequence header: the instance and the words
// it is opened and initialised with, the CPB size, the picture size, which
// source buffers come back, and the instance's end at release.
#include "s5p_mfc_fixture.h"

#include "printk/log.h"

namespace mfc_test {
namespace {

using vesk::hw::Mfc;

constexpr uint32_t HEADER = Mfc::SEQ_HEADER_BYTES;

// --- The words of the open-instance and init-decode commands ---

struct WordsCase {
	const char *name;
	Variant variant;
	u32 pixelformat;
	u32 codec_type;
	u32 options;
	u32 init_options;
	u32 sei;
};

class InitWords : public MfcTest, public ::testing::WithParamInterface<WordsCase> {};

TEST_P(InitWords, ReachTheHardware)
{
	const WordsCase &c = GetParam();
	start(c.variant);
	int fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(feed(fd, c.pixelformat, 4096, stream(1920, 1080, 200)), 0);
	run_ms(1);
	ASSERT_EQ(mfc().instances().size(), 1u);
	EXPECT_EQ(mfc().instances()[0].codec_type, c.codec_type);
	ASSERT_EQ(mfc().seq_commands().size(), 1u);
	const Mfc::SeqCommand &s = mfc().seq_commands()[0];
	EXPECT_EQ(s.instance, mfc().instances()[0].id);
	EXPECT_EQ(s.options, c.options);
	EXPECT_EQ(s.init_options, c.init_options);
	EXPECT_EQ(s.sei, c.sei);
	EXPECT_EQ(s.stream_size, 200u);
	EXPECT_EQ(s.cpb_offset, 0u);
	EXPECT_TRUE(s.header_found);
}

INSTANTIATE_TEST_SUITE_P(
	Decoder, InitWords,
	::testing::Values(WordsCase{"v13_hevc", Variant::V13, V4L2_PIX_FMT_HEVC, 17 | 0x10000, 0xa400, 0x08020000, 4},
			  WordsCase{"v13_h264", Variant::V13, V4L2_PIX_FMT_H264, 0x10000, 0xa400, 0x08020000, 4},
			  WordsCase{"v13_vp9", Variant::V13, V4L2_PIX_FMT_VP9, 18 | 0x10000, 0xa400, 0x08020000, 4},
			  WordsCase{"older_hevc", Variant::Older, V4L2_PIX_FMT_HEVC, 17, 0, 0, 0},
			  WordsCase{"older_h264", Variant::Older, V4L2_PIX_FMT_H264, 0, 0, 0, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// --- CPB size ---

struct CpbCase {
	const char *name;
	Variant variant;
	u32 sizeimage;
	u32 cpb;
};

class Cpb : public MfcTest, public ::testing::WithParamInterface<CpbCase> {};

TEST_P(Cpb, FollowsTheSourceBufferOnVersion13)
{
	const CpbCase &c = GetParam();
	start(c.variant);
	int fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_HEVC, c.sizeimage, stream(1280, 720, 100)), 0);
	v4l2_format f{};
	f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_G_FMT, &f), 0);
	EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].sizeimage, c.sizeimage);
	run_ms(1);
	ASSERT_EQ(mfc().seq_commands().size(), 1u);
	EXPECT_EQ(mfc().seq_commands()[0].cpb_size, c.cpb);
	EXPECT_TRUE(mfc().seq_commands()[0].header_found);
}

INSTANTIATE_TEST_SUITE_P(Decoder, Cpb,
			 ::testing::Values(CpbCase{"v13_1000", Variant::V13, 1000, 1024},
					   CpbCase{"v13_1024", Variant::V13, 1024, 1024},
					   CpbCase{"v13_1025", Variant::V13, 1025, 1536},
					   CpbCase{"older_1000", Variant::Older, 1000, 0x300000}),
			 [](const auto &info) { return std::string(info.param.name); });

// --- The header's outcome and the first source buffer ---

struct HeadCase {
	const char *name;
	Variant variant;
	u32 pixelformat;
	size_t bytes; // in the source buffer
	bool returned; // the buffer comes back once the header is parsed
};

class HeadProcessed : public MfcTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(HeadProcessed, DecidesWhetherTheFirstBufferComesBack)
{
	const HeadCase &c = GetParam();
	start(c.variant);
	vesk::dyndbg_enable_module("s5p_mfc", true);
	int fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(feed(fd, c.pixelformat, 4096, stream(1920, 1080, c.bytes)), 0);
	run_ms(1);
	auto lines = log_matching("1920x1080, 16 bytes consumed, head processed " + std::to_string(c.returned));
	EXPECT_EQ(lines.size(), 1u) << dmesg();

	u32 flags = 0;
	EXPECT_EQ(dequeue_source(fd, &flags), c.returned ? 0 : -EAGAIN);
	if (c.returned) {
		EXPECT_EQ(flags & V4L2_BUF_FLAG_ERROR, 0u);
	}

	// Either way the picture size is known now.
	v4l2_format f{};
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_G_FMT, &f), 0);
	EXPECT_EQ(f.fmt.pix_mp.width, 1920u);
	EXPECT_EQ(f.fmt.pix_mp.height, 1080u);
	EXPECT_EQ(f.fmt.pix_mp.pixelformat, V4L2_PIX_FMT_NV12M);
	EXPECT_EQ(f.fmt.pix_mp.num_planes, 2);
	EXPECT_EQ(f.fmt.pix_mp.plane_fmt[0].sizeimage, 1920u * 1088);
	EXPECT_EQ(f.fmt.pix_mp.plane_fmt[1].sizeimage, 1920u * 1088 / 2);

	// A kept buffer comes back, failed, when its queue stops.
	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
	EXPECT_EQ(dequeue_source(fd), -EINVAL);
}

INSTANTIATE_TEST_SUITE_P(
	Decoder, HeadProcessed,
	::testing::Values(HeadCase{"v13_hevc_more", Variant::V13, V4L2_PIX_FMT_HEVC, 100, false},
			  HeadCase{"older_hevc_more", Variant::Older, V4L2_PIX_FMT_HEVC, 100, true},
			  HeadCase{"v13_hevc_equal", Variant::V13, V4L2_PIX_FMT_HEVC, HEADER, true},
			  HeadCase{"older_hevc_equal", Variant::Older, V4L2_PIX_FMT_HEVC, HEADER, true},
			  HeadCase{"v13_h264_more", Variant::V13, V4L2_PIX_FMT_H264, 100, false},
			  HeadCase{"older_h264_more", Variant::Older, V4L2_PIX_FMT_H264, 100, false},
			  HeadCase{"older_h264_equal", Variant::Older, V4L2_PIX_FMT_H264, HEADER, true}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(MfcTest, HeaderAfterTheSourceStoppedCountsAsProcessed)
{
	start();
	vesk::dyndbg_enable_module("s5p_mfc", true);
	int fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_HEVC, 4096, stream(1280, 720, 100)), 0);
	// The source stops while the firmware still parses: its queue is empty when the answer comes.
	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	ASSERT_EQ(user().ioctl(fd, VIDIOC_STREAMOFF, &type), 0);
	ASSERT_EQ(mfc().commands().back(), Mfc::H2R_SEQ_HEADER);
	ASSERT_TRUE(mfc().seq_commands().empty()) << "answered already";
	run_ms(1);
	EXPECT_EQ(log_matching("1280x720, 16 bytes consumed, head processed 1").size(), 1u) << dmesg();
}

// --- Errors and the instance's end ---

TEST_F(MfcTest, StreamWithoutHeaderFailsItsBuffer)
{
	start();
	int fd = decoder();
	ASSERT_GE(fd, 0);
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_HEVC, 4096, std::vector<uint8_t>(300, 0x11)), 0);
	run_ms(1);
	u32 flags = 0;
	EXPECT_EQ(dequeue_source(fd, &flags), 0);
	EXPECT_NE(flags & V4L2_BUF_FLAG_ERROR, 0u);
	EXPECT_EQ(log_matching("interrupt error: 0xc1").size(), 1u);
	v4l2_format f{};
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	EXPECT_EQ(user().ioctl(fd, VIDIOC_G_FMT, &f), -EINVAL);
}

TEST_F(MfcTest, ReleaseClosesTheInstanceAndTheLastStopsTheFirmware)
{
	start();
	int a = decoder(), b = decoder();
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	ASSERT_EQ(feed(a, V4L2_PIX_FMT_HEVC, 4096, stream(1920, 1080, 100)), 0);
	ASSERT_EQ(feed(b, V4L2_PIX_FMT_H264, 4096, stream(640, 480, 16)), 0);
	run_ms(1);
	EXPECT_EQ(mfc().open_instances(), 2u);
	EXPECT_EQ(mfc().seq_commands().size(), 2u);
	EXPECT_EQ(mfc().boots(), 1u) << "one start for both";

	close_node(a);
	EXPECT_EQ(mfc().open_instances(), 1u);
	EXPECT_TRUE(mfc().running());
	close_node(b);
	EXPECT_EQ(mfc().open_instances(), 0u);
	EXPECT_FALSE(mfc().running());
	auto cmds = mfc().commands();
	EXPECT_EQ(std::count(cmds.begin(), cmds.end(), Mfc::H2R_CLOSE_INSTANCE), 2);

	// A new open starts the firmware again.
	ASSERT_GE(decoder(), 0);
	EXPECT_EQ(mfc().boots(), 2u);
}

// Unbound with a decoder instance and an encoder file open: their calls fail
// with ENODEV, their close touches neither the codec nor the pool, which went
// with the binding, and a new binding works.
TEST_F(MfcTest, UnbindWithFilesOpenFailsTheirCallsAndTheirCloseIsClean)
{
	start();
	int dec = decoder(), enc = encoder();
	ASSERT_GE(dec, 0);
	ASSERT_GE(enc, 0);
	ASSERT_EQ(feed(dec, V4L2_PIX_FMT_H264, 4096, stream(640, 480, 16)), 0);
	run_ms(1);
	ASSERT_EQ(mfc().open_instances(), 1u);
	ASSERT_TRUE(mfc().running());
	struct device *codec = codec_dev();
	ASSERT_NE(codec, nullptr);
	device_release_driver(codec);
	EXPECT_FALSE(mfc().running()) << "stopped while still mapped";
	EXPECT_FALSE(mfc().clock_on());
	for (int fd : {dec, enc}) {
		v4l2_capability cap{};
		EXPECT_EQ(user().ioctl(fd, VIDIOC_QUERYCAP, &cap), -ENODEV);
		v4l2_format f{};
		f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
		EXPECT_EQ(user().ioctl(fd, VIDIOC_G_FMT, &f), -ENODEV);
	}
	const size_t commands = mfc().commands().size();
	close_node(dec);
	close_node(enc);
	EXPECT_EQ(mfc().commands().size(), commands) << "nothing sent to an unbound codec";

	ASSERT_EQ(device_attach(codec), 1);
	int again = decoder();
	ASSERT_GE(again, 0);
	ASSERT_EQ(feed(again, V4L2_PIX_FMT_H264, 4096, stream(640, 480, 16)), 0);
	run_ms(1);
	EXPECT_TRUE(mfc().running());
	EXPECT_EQ(mfc().boots(), 2u);
}

TEST_F(MfcTest, InstancesGiveTheirPoolSpaceBack)
{
	// An 8 MiB pool holds the firmware, the device context and at most
	// three H.264 instance contexts of 2 MiB at a time.
	start();
	for (int round = 0; round < 6; round++) {
		int fd = decoder();
		ASSERT_GE(fd, 0) << "round " << round;
		ASSERT_EQ(feed(fd, V4L2_PIX_FMT_H264, 4096, stream(640, 480, 16)), 0) << "round " << round;
		close_node(fd);
	}
	EXPECT_EQ(mfc().instances().size(), 6u);
	EXPECT_EQ(mfc().open_instances(), 0u);
	// Each instance got a context of its codec's size inside the pool.
	for (const auto &i : mfc().instances()) {
		EXPECT_EQ(i.context_size, 0x200000u);
		EXPECT_GE(i.context_addr, 0x10000000u);
		EXPECT_LE(i.context_addr + i.context_size, 0x10800000u);
	}
}

struct StartFailCase {
	const char *knob;
	const char *line;
};

class StartFails : public MfcTest, public ::testing::WithParamInterface<StartFailCase> {};

TEST_P(StartFails, OpenFailsAndTheNextTriesAgain)
{
	start(Variant::V13, "", {{"codec@12c30000", GetParam().knob, "1"}});
	EXPECT_EQ(decoder(), -ETIMEDOUT);
	EXPECT_FALSE(log_matching(GetParam().line).empty()) << dmesg();
	EXPECT_FALSE(mfc().running()) << "the RISC is stopped again";
	ASSERT_EQ(machine().set_knob({"codec@12c30000", GetParam().knob, "0"}), "");
	EXPECT_GE(decoder(), 0);
}

INSTANTIATE_TEST_SUITE_P(Init, StartFails,
			 ::testing::Values(StartFailCase{"fw_boot_fails", "firmware did not boot"},
					   StartFailCase{"no_irq", "interrupt 15 timed out"}),
			 [](const auto &info) { return std::string(info.param.knob); });

TEST_F(MfcTest, CaptureBuffersWaitForTheHeader)
{
	start();
	int fd = decoder();
	ASSERT_GE(fd, 0);
	v4l2_requestbuffers req{};
	req.count = 2;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
	req.memory = V4L2_MEMORY_MMAP;
	EXPECT_EQ(user().ioctl(fd, VIDIOC_REQBUFS, &req), -EINVAL);
	ASSERT_EQ(feed(fd, V4L2_PIX_FMT_HEVC, 4096, stream(320, 240, 16)), 0);
	run_ms(1);
	ASSERT_EQ(user().ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	// Capture planes map at their own offsets.
	v4l2_plane planes[2]{};
	v4l2_buffer b = mmap_buffer(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, 1, planes);
	ASSERT_EQ(user().ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
	EXPECT_EQ(planes[0].length, 320u * 240);
	EXPECT_GE(planes[1].m.mem_offset, 1u << 30);
	void *addr = nullptr;
	EXPECT_EQ(user().mmap(fd, planes[1].length, PROT_READ | PROT_WRITE, planes[1].m.mem_offset, &addr), 0);
	// A planes array too short for the buffer is refused.
	b.length = 1;
	EXPECT_EQ(user().ioctl(fd, VIDIOC_QUERYBUF, &b), -EINVAL);
}

} // namespace
} // namespace mfc_test
