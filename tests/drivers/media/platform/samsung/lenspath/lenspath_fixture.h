// The fixture of the lenspath tests: the handset booted with lenspath
// loaded, test sensors on the links, and user-space helpers for the nodes.
#pragma once

#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include "cmu/cmu_cam.h"
#include "core/sched.h"
#include "csis/csis.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "module/loader.h"
#include "printk/dyndbg.h"
#include "sysreg/sysreg.h"
#include "test_sensor.h"
#include "v4l2_capture.h"
#include "wiring/camera.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lenspath_test {

using vesk::User;
using vesk::test::TestSensor;

// Indexed by sensor id, so `sensor()` takes ids 0 to 2. Entry `id` is the device-tree path that
// sensor is given.
const char *const sensor_nodes[] = {
	"/soc@0/i2c@10900000/camera-sensor@10",
	"/soc@0/i2c@10910000/camera-sensor@10",
	"/soc@0/i2c@10920000/camera-sensor@10",
};
// Platform device names of receivers 0 to 3, matched against sysfs driver entries and media
// `bus_info`.
const char *const receiver_names[] = {"1a440000.csis", "1a450000.csis", "1a460000.csis", "1a470000.csis"};

// Unpacks the four characters low byte first, so V4L2_PIX_FMT_SGRBG10 reads "BA10".
inline std::string fourcc(u32 f)
{
	return std::string{(char)(f & 0xff), (char)((f >> 8) & 0xff), (char)((f >> 16) & 0xff), (char)(f >> 24)};
}

class Lenspath : public vesk::test::HandsetTest {
protected:
	// An empty `board_` boots the default VESK_BOARD_DTB; otherwise it boots
	// LENSPATH_DTB_DIR/<board>.dtb.
	std::string board_dtb() const override
	{
		return board_.empty() ? VESK_BOARD_DTB : std::string(LENSPATH_DTB_DIR "/") + board_ + ".dtb";
	}
	// Empty so that nothing boots before a test picks its board; each test must call `start()`
	// first.
	void SetUp() override {}
	// Sets `board_` before `HandsetTest::SetUp` and boot, then loads the module, and only after
	// that creates the user-space helper.
	void start(const std::string &board = "", const std::vector<vesk::handset::KnobSetting> &knobs = {})
	{
		board_ = board;
		HandsetTest::SetUp();
		boot(knobs);
		ASSERT_EQ(vesk::modprobe("lenspath"), 0);
		user_ = std::make_unique<User>();
	}
	// The user and the sensors are released before `HandsetTest::TearDown`, since each sensor was
	// built on the machine's clock and a receiver.
	void TearDown() override
	{
		user_.reset();
		sensors_.clear();
		HandsetTest::TearDown();
	}
	User &user() { return *user_; }
	vesk::hw::Csis &rx(unsigned id) { return *vesk::handset::csis_receiver(machine(), id); }
	vesk::hw::CsisCommon &common()
	{
		return *dynamic_cast<vesk::hw::CsisCommon *>(machine().model("csis-common@1a4e0000"));
	}
	vesk::hw::CmuCam &cmu() { return *dynamic_cast<vesk::hw::CmuCam *>(machine().model("clock-controller@1a000000")); }
	vesk::hw::Sysreg &sysreg() { return *dynamic_cast<vesk::hw::Sysreg *>(machine().model("syscon@1a020000")); }

	// Builds a sensor on receiver `id` and stores it in `sensors_`, destroying any earlier sensor
	// at that id. The returned reference lives until then or until TearDown. With `do_register`
	// false, the test registers it itself.
	TestSensor &sensor(unsigned id, TestSensor::Options o = {}, bool do_register = true)
	{
		o.node_path = sensor_nodes[id];
		auto s = std::make_unique<TestSensor>(machine().clock(), &rx(id), o);
		TestSensor &ref = *s;
		sensors_[id] = std::move(s);
		if (do_register) {
			EXPECT_EQ(ref.register_async(), 0);
		}
		return ref;
	}

	// "/dev/videoN" of receiver id, "" when it has none.
	std::string video_node(unsigned id)
	{
		// Matches the sysfs name "lenspath<id>" with its trailing newline, then turns the
		// directory's last component into the /dev path.
		for (const auto &d : user().glob("/sys/class/video4linux/video*"))
			if (user().read_file(d + "/name") == "lenspath" + std::to_string(id) + "\n")
				return "/dev/" + d.substr(d.rfind('/') + 1);
		return "";
	}
	std::vector<std::string> media_nodes(unsigned id)
	{
		std::vector<std::string> out;
		for (const auto &dev : user().glob("/dev/media*")) {
			int fd = user().open(dev, O_RDWR);
			struct media_device_info info = {};
			// A media device belongs to receiver `id` when its `bus_info` is "platform:" plus the
			// receiver's name.
			if (fd >= 0 && user().ioctl(fd, MEDIA_IOC_DEVICE_INFO, &info) == 0 &&
			    std::string(info.bus_info) == std::string("platform:") + receiver_names[id])
				out.push_back(dev);
			user().close(fd);
		}
		return out;
	}
	int open_video(unsigned id)
	{
		std::string path = video_node(id);
		return path.empty() ? -ENOENT : user().open(path, O_RDWR);
	}
	struct v4l2_format try_fmt(int fd, u32 w, u32 h, u32 pf, unsigned long cmd = VIDIOC_TRY_FMT, long *ret = nullptr)
	{
		struct v4l2_format f = {};
		f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		f.fmt.pix.width = w;
		f.fmt.pix.height = h;
		f.fmt.pix.pixelformat = pf;
		// With `ret` given, the caller checks the result itself; otherwise anything but 0 fails
		// the test. Either way the format comes back as the driver adjusted it.
		long r = user().ioctl(fd, (unsigned)cmd, &f);
		if (ret)
			*ret = r;
		else
			EXPECT_EQ(r, 0);
		return f;
	}

	// MMAP buffers, mapped and (optionally) queued.
	struct Buffers {
		std::vector<uint8_t *> maps;
		size_t length = 0;
	};
	Buffers request(int fd, unsigned count, bool queue = true)
	{
		Buffers b;
		// The driver may grant a different count `n`. All `n` buffers are mapped, but only indices
		// below `count` are queued, and `length` keeps the last buffer's size.
		unsigned n = vesk::test::request_capture_buffers(user(), fd, count);
		for (unsigned i = 0; i < n; i++) {
			struct v4l2_buffer buf;
			b.maps.push_back(vesk::test::map_capture_buffer(user(), fd, i, buf));
			b.length = buf.length;
			if (queue && i < count) {
				EXPECT_EQ(qbuf(fd, i), 0);
			}
		}
		return b;
	}
	long qbuf(int fd, unsigned index) { return vesk::test::capture_qbuf(user(), fd, index); }
	long dqbuf(int fd, struct v4l2_buffer *buf) { return vesk::test::capture_dqbuf(user(), fd, buf); }
	long streamon(int fd) { return vesk::test::capture_stream(user(), fd, VIDIOC_STREAMON); }
	long streamoff(int fd) { return vesk::test::capture_stream(user(), fd, VIDIOC_STREAMOFF); }
	void set_format(int fd, u32 w, u32 h)
	{
		long r;
		// This ASSERT ends only this helper; the calling test carries on.
		try_fmt(fd, w, h, V4L2_PIX_FMT_SGRBG10, VIDIOC_S_FMT, &r);
		ASSERT_EQ(r, 0);
	}
	uint64_t now() { return vesk::sched().now(); }

	std::string board_;
	std::unique_ptr<User> user_;
	std::map<unsigned, std::unique_ptr<TestSensor>> sensors_;
};

} // namespace lenspath_test
