// lenspath: the races and lifetimes that the driver guards against beyond
// the plain programming: receivers sharing words, files that outlive their
// node, both interrupt lines pending at once.
#include "lenspath_fixture.h"

#include <linux/completion.h>
#include <linux/kthread.h>
#include <linux/poll.h>

#include "kernel_fixture.h"
#include "seed_sweep.h"

namespace {

using namespace lenspath_test;

class Mends : public Lenspath {
protected:
	static constexpr u32 W = 640, H = 480;
};

// A frame end and the next frame start at the same instant: the written
// frame is delivered, and the buffer armed for the new frame is not.
TEST_F(Mends, AFrameDoneStillPendingAtTheNextStartCompletesTheWrittenBuffer)
{
	start();
	TestSensor &s = sensor(0, {.width = W, .height = H});
	s.tx.back_to_back = true;
	int fd = open_video(0);
	set_format(fd, W, H);
	Buffers b = request(fd, 3);
	ASSERT_EQ(streamon(fd), 0);
	for (unsigned n = 0; n < 6; n++) {
		struct v4l2_buffer buf;
		ASSERT_EQ(dqbuf(fd, &buf), 0);
		SCOPED_TRACE("frame " + std::to_string(n));
		EXPECT_EQ(buf.flags & V4L2_BUF_FLAG_ERROR, 0u);
		EXPECT_EQ(buf.sequence, n);
		unsigned bad = 0;
		for (u32 i = 0; i < W * H; i++) {
			uint16_t v = (uint16_t)(b.maps[buf.index][2 * i] | b.maps[buf.index][2 * i + 1] << 8);
			bad += v != s.tx.value(buf.sequence, i % W, i / W);
		}
		EXPECT_EQ(bad, 0u);
		EXPECT_EQ(qbuf(fd, buf.index), 0);
	}
	EXPECT_EQ(streamoff(fd), 0);
}

TEST_F(Mends, FilesOnAnUnboundNodeStopAtENODEVAndALaterBindingIsUntouched)
{
	start();
	TestSensor &s = sensor(0, {.width = W, .height = H});
	int old = open_video(0);
	set_format(old, W, H);
	request(old, 2);
	ASSERT_EQ(streamon(old), 0);
	int mfd = user().open(media_nodes(0)[0], O_RDWR);

	// The sensor goes while the old file streams: the stream stops with it.
	s.unregister_async();
	EXPECT_FALSE(s.tx.streaming());
	struct v4l2_format f = {};
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	EXPECT_EQ(user().ioctl(old, VIDIOC_G_FMT, &f), -ENODEV);
	EXPECT_TRUE(user().poll(old, EPOLLIN, 0) & EPOLLERR);
	struct media_device_info info = {};
	EXPECT_EQ(user().ioctl(mfd, MEDIA_IOC_DEVICE_INFO, &info), 0);

	// Bound again: the new node works while the old file is still open.
	ASSERT_EQ(s.register_async(), 0);
	int fresh = open_video(0);
	ASSERT_GE(fresh, 0);
	set_format(fresh, W, H);
	request(fresh, 2);
	ASSERT_EQ(streamon(fresh), 0);
	struct v4l2_buffer buf;
	EXPECT_EQ(dqbuf(fresh, &buf), 0);
	EXPECT_EQ(user().ioctl(old, VIDIOC_G_FMT, &f), -ENODEV);
	EXPECT_EQ(user().close(old), 0);
	EXPECT_EQ(dqbuf(fresh, &buf), 0);
	EXPECT_EQ(streamoff(fresh), 0);
	EXPECT_EQ(user().close(fresh), 0);

	// Removal with files open: they answer with errors and close cleanly.
	int again = open_video(0);
	ASSERT_EQ(user().write_file("/sys/bus/platform/drivers/lenspath/unbind", "1a440000.csis"), 0);
	EXPECT_EQ(user().ioctl(again, VIDIOC_G_FMT, &f), -ENODEV);
	EXPECT_EQ(user().ioctl(mfd, MEDIA_IOC_DEVICE_INFO, &info), -EIO);
	EXPECT_EQ(user().close(again), 0);
	EXPECT_EQ(user().close(mfd), 0);
	EXPECT_TRUE(user().glob("/dev/media*").empty());
}

struct Starter {
	unsigned id;
	std::string node;
	struct completion *go;
	int rounds = 0;
};

constexpr int ROUNDS = 4;

// Two receivers started at once from two tasks, again and again: both leave
// their PHY out of reset, whatever the interleaving of their accesses to the
// words they share.
constexpr unsigned SHAKEN_SEEDS = 16;

class SharedWords : public Mends, public ::testing::WithParamInterface<uint64_t> {
protected:
	void SetUp() override
	{
		if (!vesk::test::seed_swept(GetParam(), SHAKEN_SEEDS))
			GTEST_SKIP() << "left out of this run's sweep";
	}
	void boot_shaken()
	{
		vesk::KernelConfig config = vesk::test::fixture_config();
		config.seed = GetParam();
		config.shake = true;
		machine_ = std::make_unique<vesk::handset::Machine>(config);
		std::string err;
		ASSERT_TRUE(machine_->load_board(board_dtb(), err)) << err;
		boot();
		ASSERT_EQ(vesk::modprobe("lenspath"), 0);
		user_ = std::make_unique<User>();
	}
};

int start_stop(void *data)
{
	auto *st = static_cast<Starter *>(data);
	vesk::User u;
	int fd = u.open(st->node, O_RDWR);
	struct v4l2_format f = {};
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	f.fmt.pix.width = 640;
	f.fmt.pix.height = 480;
	f.fmt.pix.pixelformat = V4L2_PIX_FMT_SGRBG10;
	u.ioctl(fd, VIDIOC_S_FMT, &f);
	struct v4l2_requestbuffers req = {};
	req.count = 2;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	u.ioctl(fd, VIDIOC_REQBUFS, &req);
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	wait_for_completion(st->go);
	for (int round = 0; round < ROUNDS; round++) {
		for (unsigned i = 0; i < 2; i++) {
			struct v4l2_buffer b = {};
			b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
			b.memory = V4L2_MEMORY_MMAP;
			b.index = i;
			u.ioctl(fd, VIDIOC_QBUF, &b);
		}
		u.ioctl(fd, VIDIOC_STREAMON, &type);
		struct v4l2_buffer b = {};
		b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		b.memory = V4L2_MEMORY_MMAP;
		if (u.poll(fd, EPOLLIN, 200) > 0 && u.ioctl(fd, VIDIOC_DQBUF, &b) == 0 &&
		    !(b.flags & V4L2_BUF_FLAG_ERROR))
			st->rounds++;
		u.ioctl(fd, VIDIOC_STREAMOFF, &type);
	}
	u.close(fd);
	return 0;
}

TEST_P(SharedWords, TwoReceiversStartingTogetherBothLock)
{
	boot_shaken();
	static struct completion go;
	init_completion(&go);
	static Starter starters[2];
	for (unsigned id = 0; id < 2; id++) {
		sensor(id, {.width = W, .height = H});
		starters[id] = {id, video_node(id), &go};
	}
	for (auto &st : starters)
		kthread_run(start_stop, &st, "starter%u", st.id);
	machine().run_for(1000000);
	complete_all(&go);
	machine().run_for(2000000000);
	EXPECT_EQ(starters[0].rounds, ROUNDS);
	EXPECT_EQ(starters[1].rounds, ROUNDS);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SharedWords, vesk::test::seed_range(SHAKEN_SEEDS),
			 vesk::test::seed_name);

} // namespace
