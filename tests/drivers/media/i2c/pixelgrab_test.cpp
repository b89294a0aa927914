// pixelgrab on the handset's board: the S5K2L4 (bus 3, CSIS0, focus
// actuator), the S5K3J1 (bus 4, CSIS1, focus actuator) and the S5K3P9 (bus 5,
// CSIS2, fixed focus), each behind its power chip's rails, an MCLK of the
// camera clock unit and an active-low reset line, streaming through lenspath.
#include <linux/gpio/driver.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <media/v4l2-ctrls.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "actuator/focus_actuator.h"
#include "base/base.h"
#include "cmu/cmu_cam.h"
#include "core/sched.h"
#include "csis/csis.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "i2c/i2c_bus.h"
#include "mm/failslab.h"
#include "module/loader.h"
#include "sensor/s5k_sensor.h"
#include "v4l2_capture.h"
#include "options.h"
#include "scenario_registry.h"
#include "wiring/camera.h"

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using vesk::User;
using vesk::hw::S5kSensor;

struct Cam {
	const char *model;   // the sensor model's name
	const char *subdev;  // the subdevice's name
	const char *bus;     // the I2C bus model
	unsigned csis;       // the receiver
	const char *lens;    // the actuator model, or nullptr
	u32 frame_length, margin;
	u16 stream_on;
};

const Cam s5k2l4 = {"s5k2l4", "s5k2l4 3-0010", "i2c@10900000", 0, "i2c@10900000/lens@c", 5112, 48, 0x0103};
const Cam s5k3j1 = {"s5k3j1", "s5k3j1 4-0010", "i2c@10910000", 1, "i2c@10910000/lens@c", 1431, 4, 0x0100};
const Cam s5k3p9 = {"s5k3p9", "s5k3p9 5-0010", "i2c@10920000", 2, nullptr, 1832, 8, 0x0100};

constexpr uint32_t PAGE = 0x40000000;

class Pixelgrab : public vesk::test::HandsetTest {
protected:
	void SetUp() override {}
	void start(const std::vector<vesk::handset::KnobSetting> &knobs = {}, const std::string &args = "")
	{
		HandsetTest::SetUp();
		boot(knobs);
		for (const char *mod : {"camrail_one", "camrail_two", "lenspath", "focus_actuator"})
			ASSERT_EQ(vesk::modprobe(mod), 0) << mod;
		ASSERT_EQ(vesk::modprobe("pixelgrab", args), 0);
		user_ = std::make_unique<User>();
	}
	void TearDown() override
	{
		user_.reset();
		HandsetTest::TearDown();
	}
	User &user() { return *user_; }
	S5kSensor &sensor(const Cam &c) { return *vesk::handset::camera_sensor(machine(), c.model); }
	vesk::hw::I2cBus &bus(const Cam &c) { return *dynamic_cast<vesk::hw::I2cBus *>(machine().model(c.bus)); }
	vesk::hw::FocusActuator *lens(const Cam &c)
	{
		return c.lens ? dynamic_cast<vesk::hw::FocusActuator *>(machine().model(c.lens)) : nullptr;
	}
	vesk::hw::CmuCam &cmu() { return *dynamic_cast<vesk::hw::CmuCam *>(machine().model("clock-controller@1a000000")); }
	uint64_t now() { return vesk::sched().now(); }

	// The node whose sysfs name is `name` ("s5k2l4 3-0010", "lenspath0").
	std::string node(const std::string &name)
	{
		for (const auto &d : user().glob("/sys/class/video4linux/*"))
			if (user().read_file(d + "/name") == name + "\n")
				return "/dev/" + d.substr(d.rfind('/') + 1);
		return "";
	}
	int subdev(const Cam &c) { return user().open(node(c.subdev), O_RDWR); }
	int video(const Cam &c) { return user().open(node("lenspath" + std::to_string(c.csis)), O_RDWR); }

	long set_ctrl(int fd, u32 id, s32 value)
	{
		struct v4l2_control ctrl = {id, value};
		return user().ioctl(fd, VIDIOC_S_CTRL, &ctrl);
	}
	s64 get_ctrl(int fd, u32 id)
	{
		struct v4l2_ext_control c = {};
		c.id = id;
		struct v4l2_ext_controls cs = {};
		cs.which = V4L2_CTRL_WHICH_CUR_VAL;
		cs.count = 1;
		cs.controls = &c;
		EXPECT_EQ(user().ioctl(fd, VIDIOC_G_EXT_CTRLS, &cs), 0) << std::hex << id;
		return id == V4L2_CID_PIXEL_RATE ? c.value64 : c.value;
	}
	struct v4l2_queryctrl query(int fd, u32 id)
	{
		struct v4l2_queryctrl q = {};
		q.id = id;
		EXPECT_EQ(user().ioctl(fd, VIDIOC_QUERYCTRL, &q), 0) << std::hex << id;
		return q;
	}
	struct v4l2_subdev_format get_fmt(int fd)
	{
		struct v4l2_subdev_format f = {};
		f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
		EXPECT_EQ(user().ioctl(fd, VIDIOC_SUBDEV_G_FMT, &f), 0);
		return f;
	}
	long set_fmt(int fd, u32 w, u32 h, struct v4l2_subdev_format *out = nullptr,
		     u32 which = V4L2_SUBDEV_FORMAT_ACTIVE)
	{
		struct v4l2_subdev_format f = {};
		f.which = which;
		f.format.width = w;
		f.format.height = h;
		f.format.code = MEDIA_BUS_FMT_SGRBG10_1X10;
		long r = user().ioctl(fd, VIDIOC_SUBDEV_S_FMT, &f);
		if (out)
			*out = f;
		return r;
	}

	// The capture node set to the sensor's format with `count` MMAP buffers queued.
	int prepare(const Cam &c, unsigned count = 3)
	{
		int sd = subdev(c);
		struct v4l2_subdev_format sf = get_fmt(sd);
		user().close(sd);
		int fd = video(c);
		EXPECT_GE(fd, 0);
		struct v4l2_format f = {};
		f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		f.fmt.pix.width = sf.format.width;
		f.fmt.pix.height = sf.format.height;
		f.fmt.pix.pixelformat = V4L2_PIX_FMT_SGRBG10;
		EXPECT_EQ(user().ioctl(fd, VIDIOC_S_FMT, &f), 0);
		unsigned n = vesk::test::request_capture_buffers(user(), fd, count);
		for (unsigned i = 0; i < n; i++) {
			struct v4l2_buffer buf;
			maps_[fd].push_back(vesk::test::map_capture_buffer(user(), fd, i, buf));
			EXPECT_EQ(user().ioctl(fd, VIDIOC_QBUF, &buf), 0);
		}
		return fd;
	}
	long qbuf(int fd, unsigned index) { return vesk::test::capture_qbuf(user(), fd, index); }
	long dqbuf(int fd, struct v4l2_buffer *buf) { return vesk::test::capture_dqbuf(user(), fd, buf); }
	long streamon(int fd) { return vesk::test::capture_stream(user(), fd, VIDIOC_STREAMON); }
	long streamoff(int fd) { return vesk::test::capture_stream(user(), fd, VIDIOC_STREAMOFF); }
	// Streams the camera through its capture node.
	int stream(const Cam &c)
	{
		int fd = prepare(c);
		EXPECT_EQ(streamon(fd), 0) << dmesg();
		return fd;
	}

	// The last n register writes the sensor took.
	std::vector<S5kSensor::Write> tail(const Cam &c, size_t n)
	{
		const auto &w = sensor(c).writes();
		return {w.end() - (long)std::min(n, w.size()), w.end()};
	}
	// The messages the bus carried to the sensor, oldest first.
	std::vector<vesk::hw::I2cRecord> messages(const Cam &c)
	{
		std::vector<vesk::hw::I2cRecord> out;
		for (const auto &r : bus(c).records())
			if (r.addr == 0x10)
				out.push_back(r);
		return out;
	}

	std::unique_ptr<User> user_;
	std::map<int, std::vector<uint8_t *>> maps_;
};

TEST_F(Pixelgrab, EachSensorIsIdentifiedPoweredDownAndJoinsItsGraph)
{
	start();
	for (const char *line : {"s5k3p9 3-0010: model 0x20c4 revision 0xb002, mclk 26000000 Hz",
				 "s5k3p9 4-0010: model 0x30a1 revision 0xa001, mclk 26000000 Hz",
				 "s5k3p9 5-0010: model 0x3109 revision 0xa001, mclk 26000000 Hz",
				 "lenspath 1a440000.csis: s5k2l4 3-0010 on 4 lanes",
				 "lenspath 1a450000.csis: s5k3j1 4-0010 on 4 lanes",
				 "lenspath 1a460000.csis: s5k3p9 5-0010 on 4 lanes"})
		EXPECT_TRUE(log_has(line)) << line << "\n" << dmesg();
	for (const Cam *c : {&s5k2l4, &s5k3j1, &s5k3p9}) {
		SCOPED_TRACE(c->model);
		EXPECT_FALSE(sensor(*c).powered());
		EXPECT_FALSE(sensor(*c).streaming());
		// Powered once, to read the identity, and down again.
		EXPECT_EQ(sensor(*c).power_log().back().what, sensor(*c).chip().supplies.front() + " off");
		EXPECT_NE(node(c->subdev), "");
	}
	// The identity is logged, not compared.
	for (unsigned i = 0; i < vesk::hw::CmuCam::MCLKS; i++)
		EXPECT_EQ(cmu().mclk_hz(i), 0u);
}

// A bootloader that left the wide camera's I/O and core rails on: they are
// simply on when the driver's power-up starts, and the sensor powers up,
// streams and powers down without a supply-order complaint.
TEST_F(Pixelgrab, RailsTheBootloaderLeftOnAreNoPowerStepOutOfOrder)
{
	start({{"pmic@59", "boot_on", "ldo1,buck1"}});
	EXPECT_TRUE(log_has("s5k3p9 3-0010: model 0x20c4 revision 0xb002, mclk 26000000 Hz")) << dmesg();
	int fd = stream(s5k2l4);
	struct v4l2_buffer buf;
	EXPECT_EQ(dqbuf(fd, &buf), 0);
	EXPECT_EQ(streamoff(fd), 0);
	user().close(fd);
	EXPECT_EQ(machine().checker().take(), std::vector<vesk::hw::ProtocolViolation>{});
}

TEST_F(Pixelgrab, AGraphWhoseSensorNamesALensWaitsForTheLensSubdevice)
{
	HandsetTest::SetUp();
	boot();
	for (const char *mod : {"camrail_one", "camrail_two", "lenspath", "pixelgrab"})
		ASSERT_EQ(vesk::modprobe(mod), 0) << mod;
	user_ = std::make_unique<User>();
	// The fixed-focus camera's graph completes; the other two wait.
	EXPECT_EQ(log_matching("on 4 lanes").size(), 1u) << dmesg();
	EXPECT_TRUE(log_has("lenspath 1a460000.csis: s5k3p9 5-0010 on 4 lanes"));
	EXPECT_EQ(node("lenspath0"), "");
	ASSERT_EQ(vesk::modprobe("focus_actuator"), 0);
	EXPECT_TRUE(log_has("lenspath 1a440000.csis: s5k2l4 3-0010 on 4 lanes")) << dmesg();
	EXPECT_TRUE(log_has("lenspath 1a450000.csis: s5k3j1 4-0010 on 4 lanes"));
	EXPECT_NE(node("lenspath0"), "");
	// Each lens joins its camera's media graph.
	EXPECT_EQ(user().glob("/dev/media*").size(), 3u);
}

TEST_F(Pixelgrab, AnyAnsweringChipIsAcceptedForItsCompatible)
{
	start({{"s5k3p9", "model_id", "0x1234"}, {"s5k3p9", "revision", "7"}});
	EXPECT_TRUE(log_has("s5k3p9 5-0010: model 0x1234 revision 0x0007, mclk 26000000 Hz")) << dmesg();
	EXPECT_NE(node(s5k3p9.subdev), "");
}

struct ProbeFailure {
	const char *name;
	vesk::handset::KnobSetting knob;
	const char *line;
};

class ProbeFailures : public Pixelgrab, public ::testing::WithParamInterface<ProbeFailure> {};

TEST_P(ProbeFailures, SayWhyAndLeaveTheSensorUnpowered)
{
	const ProbeFailure &p = GetParam();
	start({p.knob});
	EXPECT_TRUE(log_has(p.line)) << dmesg();
	EXPECT_EQ(node(s5k2l4.subdev), "");
	EXPECT_FALSE(sensor(s5k2l4).powered());
	EXPECT_EQ(cmu().mclk_hz(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Pixelgrab, ProbeFailures,
	::testing::Values(ProbeFailure{"silent_chip", {"s5k2l4", "no_answer", "1"},
				       "s5k3p9 3-0010: error -ENXIO: no answer at 0x10"},
			  ProbeFailure{"mclk_refuses_26mhz", {"clock-controller@1a000000", "mclk_div_stuck", "1"},
				       "s5k3p9 3-0010: error -EIO: mclk rate"},
			  // The identity read's transfer ends after its address write.
			  ProbeFailure{"short_read", {"i2c@10900000", "stop_after_0x10", "1"},
				       "s5k3p9 3-0010: error -EIO: no answer at 0x10"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Pixelgrab, AWriteTheBusCutsShortFailsTheStartWithEio)
{
	start();
	int fd = prepare(s5k2l4);
	sensor(s5k2l4).clear_log();
	// Every transfer ends before its message: the adapter reports none done.
	ASSERT_EQ(machine().set_knob({s5k2l4.bus, "stop_after_0x10", "0"}), "");
	EXPECT_EQ(streamon(fd), -EIO);
	// The pre-init table's first row.
	EXPECT_TRUE(log_has("s5k3p9 3-0010: write 0x6028: -5")) << dmesg();
	EXPECT_TRUE(sensor(s5k2l4).writes().empty());
	EXPECT_FALSE(sensor(s5k2l4).powered());
	EXPECT_EQ(sensor(s5k2l4).power_log().back().what, "vddret off");
	machine().run_for(100'000'000);
	EXPECT_FALSE(lens(s5k2l4)->active());
}

// A control's write refused as the stream starts: the start fails and the chip goes unpowered.
TEST_F(Pixelgrab, AControlWriteFailingAtStreamStartPowersItDown)
{
	start({{s5k3j1.model, "nack_register", "0x0202"}});
	int fd = prepare(s5k3j1);
	sensor(s5k3j1).clear_log();
	EXPECT_EQ(streamon(fd), -ENXIO);
	EXPECT_FALSE(sensor(s5k3j1).powered());
	EXPECT_FALSE(sensor(s5k3j1).streaming());
	// the frame length went out, the exposure was refused and nothing followed
	ASSERT_FALSE(sensor(s5k3j1).writes().empty());
	EXPECT_EQ(sensor(s5k3j1).writes().back().addr, 0x40000340u);
	EXPECT_EQ(sensor(s5k3j1).power_log().back().what, sensor(s5k3j1).chip().supplies.front() + " off");
	machine().run_for(100'000'000);
	if (lens(s5k3j1)) {
		EXPECT_FALSE(lens(s5k3j1)->active());
	}
}

// The chip's own behaviour: busy after its software reset, and the data port
// reaching its registers when the pointer names their page.
TEST_F(Pixelgrab, TheChipIsBusyAfterItsResetAndItsDataPortReachesItsPage)
{
	start();
	int fd = prepare(s5k3j1);
	ASSERT_EQ(streamon(fd), 0);
	S5kSensor &chip = sensor(s5k3j1);
	const uint8_t reset[] = {0x60, 0x10, 0x00, 0x01};
	chip.i2c_write(reset);
	EXPECT_FALSE(chip.i2c_present());
	auto v = machine().checker().take();
	ASSERT_EQ(v.size(), 1u);
	EXPECT_EQ(v[0].text, "addressed 0 us after its software reset (needs 3000)");
	machine().run_for(3'000'000);
	EXPECT_TRUE(chip.i2c_present());
	const uint8_t high[] = {0x60, 0x28, 0x40, 0x00}, low[] = {0x60, 0x2a, 0x02, 0x02},
		      data[] = {0x6f, 0x12, 0x01, 0x23, 0x00, 0x40};
	chip.i2c_write(high);
	chip.i2c_write(low);
	chip.i2c_write(data);
	EXPECT_EQ(chip.reg(0x0202), 0x0123u);
	EXPECT_EQ(chip.reg(0x0204), 0x0040u);
}

// A board whose wide-camera node is broken, or whose power fails at probe.
struct BoardCase {
	const char *name;
	const char *board; // the variant's .dtb, nullptr: the handset's own
	std::vector<vesk::handset::KnobSetting> after_rails; // set once the power chips are bound
	bool fail_controls;                               // control allocations fail
	const char *line;                                 // logged, nullptr: none
	const char *deferred;                             // the probe's deferral reason, nullptr: none
	bool identified;                                  // the chip was powered and read first
};

void PrintTo(const BoardCase &c, std::ostream *os)
{
	*os << c.name;
}

class BoardVariants : public Pixelgrab, public ::testing::WithParamInterface<BoardCase> {
protected:
	std::string board_dtb() const override
	{
		const char *b = GetParam().board;
		return b ? std::string(PIXELGRAB_DTB_DIR "/") + b + ".dtb" : VESK_BOARD_DTB;
	}
	void TearDown() override
	{
		vesk::mm::set_failslab(nullptr);
		Pixelgrab::TearDown();
	}
	struct gpio_chip *gpp0()
	{
		struct gpio_device *gdev = gpio_device_find_by_label("gpp0");
		struct gpio_chip *gc = gdev ? gpio_device_get_chip(gdev) : nullptr;
		gpio_device_put(gdev);
		return gc;
	}
};

TEST_P(BoardVariants, TheProbeSaysWhyAndLeavesNothingBehind)
{
	const BoardCase &b = GetParam();
	HandsetTest::SetUp();
	boot();
	for (const char *mod : {"camrail_one", "camrail_two", "lenspath", "focus_actuator"})
		ASSERT_EQ(vesk::modprobe(mod), 0) << mod;
	for (const auto &k : b.after_rails)
		ASSERT_EQ(machine().set_knob(k), "") << k.knob;
	if (b.fail_controls)
		vesk::mm::set_failslab([](size_t size) { return size == sizeof(struct v4l2_ctrl); });
	ASSERT_EQ(vesk::modprobe("pixelgrab"), 0);
	vesk::mm::set_failslab(nullptr);
	user_ = std::make_unique<User>();

	if (b.line) {
		EXPECT_TRUE(log_has(b.line)) << b.line << "\n" << dmesg();
	}
	EXPECT_EQ(log_has("s5k3p9 3-0010: model 0x20c4 revision 0xb002, mclk 26000000 Hz"), b.identified);
	std::string deferred = vesk::base::devices_deferred();
	if (b.deferred) {
		EXPECT_NE(deferred.find(std::string("3-0010\t") + b.deferred), std::string::npos) << deferred;
	} else {
		EXPECT_EQ(deferred.find("3-0010"), std::string::npos) << deferred;
	}

	// No subdevice, so the wide camera's graph never completes.
	EXPECT_EQ(node(s5k2l4.subdev), "");
	EXPECT_EQ(node("lenspath0"), "");
	// Clock, reset line and rails are given back, and off.
	EXPECT_FALSE(sensor(s5k2l4).powered());
	EXPECT_EQ(cmu().mclk_hz(0), 0u);
	ASSERT_NE(gpp0(), nullptr);
	EXPECT_EQ(gpiochip_is_requested(gpp0(), 0), nullptr);
	unsigned rails = 0;
	for (const auto &d : user().glob("/sys/class/regulator/*")) {
		std::string name = user().read_file(d + "/name");
		if (!name.starts_with("cam_"))
			continue;
		rails++;
		EXPECT_EQ(user().read_file(d + "/num_users"), "0\n") << name;
		EXPECT_NE(user().read_file(d + "/state"), "enabled\n") << name;
	}
	EXPECT_EQ(rails, 16u);
	// Whatever was switched on went off again, last on first off.
	const auto &log = sensor(s5k2l4).power_log();
	std::vector<std::string> on;
	for (const auto &e : log) {
		if (e.what.ends_with(" on"))
			on.push_back(e.what.substr(0, e.what.size() - 3));
		else if (e.what.ends_with(" off") && !on.empty()) {
			EXPECT_EQ(e.what, on.back() + " off");
			on.pop_back();
		}
	}
	EXPECT_TRUE(on.empty());
	// The camera on the other power rails is unharmed (failing allocations hit all three).
	if (!b.fail_controls) {
		EXPECT_NE(node(s5k3p9.subdev), "");
	}
}

INSTANTIATE_TEST_SUITE_P(
	Pixelgrab, BoardVariants,
	::testing::Values(
		BoardCase{"no_mclk", "no-mclk", {}, false, "s5k3p9 3-0010: error -ENOENT: no mclk", nullptr, false},
		BoardCase{"no_reset_gpio", "no-reset", {}, false, "s5k3p9 3-0010: error -ENOENT: no reset gpio", nullptr,
			  false},
		// A rail no driver will provide: the probe waits for it.
		BoardCase{"supply_never_registered", "rail-disabled", {}, false, nullptr, "supplies", false},
		// The last supply's chip stops answering: the six before it go off again.
		BoardCase{"last_supply_fails", "rail-other-chip", {{"i2c@10960000", "nack_0x56", "1"}}, false,
			  "s5k3p9 3-0010: error -ENXIO: power on", nullptr, false},
		// Only allocation can fail the controls, and the kernel does not log those.
		BoardCase{"controls", nullptr, {}, true, "s5k3p9 3-0010: probe with driver s5k3p9 failed with error -12",
			  nullptr, true}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Pixelgrab, ASilentChipIsHeldPoweredForTheProbeHold)
{
	start({{"s5k2l4", "no_answer", "1"}}, "probe_hold_ms=500");
	EXPECT_TRUE(log_has("s5k3p9 3-0010: no answer: holding power 500 ms")) << dmesg();
	EXPECT_TRUE(log_has("s5k3p9 3-0010: error -ENXIO: no answer at 0x10"));
	uint64_t on = 0, off = 0;
	for (const auto &e : sensor(s5k2l4).power_log()) {
		if (e.what == "vddq on")
			on = e.ns;
		if (e.what == "mclk off")
			off = e.ns;
	}
	ASSERT_TRUE(on && off);
	// 1 ms after the supplies, MCLK, 1.5 ms, reset, 3 ms, the reads, then the hold.
	EXPECT_GE(off - on, 505'500'000u);
	EXPECT_LT(off - on, 508'000'000u);
}

struct ModelCase {
	const Cam *cam;
	uint64_t clock_delay_us;
	bool reset_after_clock;
};

class PerModel : public Pixelgrab, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(PerModel, PowersUpInTheChipsOrderAndStartsWithEveryTableAndControl)
{
	const ModelCase &m = GetParam();
	const Cam &c = *m.cam;
	start();
	sensor(c).clear_log();
	int fd = stream(c);
	ASSERT_TRUE(sensor(c).streaming());

	// Supplies in the chip's order, then reset and MCLK as the chip needs them.
	const auto &log = sensor(c).power_log();
	const auto &supplies = sensor(c).chip().supplies;
	ASSERT_GE(log.size(), supplies.size() + 2);
	for (size_t i = 0; i < supplies.size(); i++)
		EXPECT_EQ(log[i].what, supplies[i] + " on");
	uint64_t supplied = log[supplies.size() - 1].ns;
	const auto &a = log[supplies.size()], &b = log[supplies.size() + 1];
	if (m.reset_after_clock) {
		EXPECT_EQ(a.what, "mclk on");
		EXPECT_EQ(b.what, "reset released");
		EXPECT_GE(a.ns - supplied, 1'000'000u);
		EXPECT_GE(b.ns - a.ns, m.clock_delay_us * 1000);
		EXPECT_LE(b.ns - a.ns, (m.clock_delay_us + 400) * 1000 + 100'000);
	} else {
		EXPECT_EQ(a.what, "reset released");
		EXPECT_EQ(b.what, "mclk on");
		// The last supply's enable still takes its I2C write after the chip sees it.
		EXPECT_GE(a.ns - supplied, 1'000'000u);
		EXPECT_LE(a.ns - supplied, 1'100'000u + 300'000);
	}

	// The tables, then the page, the controls in creation order, and stream on.
	const auto &w = sensor(c).writes();
	bool extra = &c == &s5k3j1;
	size_t n = extra ? 8 : 6;
	ASSERT_GT(w.size(), n);
	auto t = tail(c, n);
	std::vector<std::pair<uint32_t, uint16_t>> got, want = {
		{PAGE | 0xFCFC, 0x4000}, {PAGE | 0x0340, (uint16_t)c.frame_length},
		{PAGE | 0x0202, (uint16_t)(c.frame_length - c.margin)}, {PAGE | 0x0204, 32}, {PAGE | 0x0600, 0}};
	if (extra)
		want.insert(want.end(), {{PAGE | 0x0A70, 0x0001}, {PAGE | 0x0A72, 0x0100}});
	want.push_back({PAGE | 0x0100, c.stream_on});
	for (const auto &x : t)
		got.push_back({x.addr, x.value});
	EXPECT_EQ(got, want);
	if (extra) {
		EXPECT_GE(t[5].ns - t[4].ns, 8'000'000u);
		EXPECT_LT(t[5].ns - t[4].ns, 8'500'000u);
	}
	// Every table row reached the chip: one write per entry, pauses apart.
	EXPECT_EQ(w.size() - n, (size_t)(&c == &s5k2l4 ? 2006 + 472 + 214 : &c == &s5k3j1 ? 226 + 356 : 326 + 53 + 12));
	EXPECT_EQ(streamoff(fd), 0);
	EXPECT_FALSE(sensor(c).powered());
	auto stop = tail(c, 2);
	EXPECT_EQ(stop[0].addr, PAGE | 0xFCFC);
	EXPECT_EQ(stop[1].addr, PAGE | 0x0100);
	EXPECT_EQ(stop[1].value, 0u);
}

TEST_P(PerModel, ATableWriteFailingMidwayLeavesItUnpowered)
{
	const Cam &c = *GetParam().cam;
	// A register of the global table (S5K2L4, S5K3J1) or of the post table (S5K3P9).
	const char *reg = &c == &s5k2l4 ? "0x6214" : &c == &s5k3j1 ? "0x6010" : "0x0b30";
	start({{c.model, "nack_register", reg}});
	sensor(c).clear_log();
	int fd = prepare(c);
	EXPECT_EQ(streamon(fd), -ENXIO);
	EXPECT_TRUE(log_has(std::string("s5k3p9 ") + (c.subdev + 7) + ": write " + reg + ": -6")) << dmesg();
	EXPECT_FALSE(sensor(c).powered());
	EXPECT_FALSE(sensor(c).streaming());
	for (const auto &x : {sensor(c).power_log().back()})
		EXPECT_EQ(x.what, sensor(c).chip().supplies.front() + " off");
	if (lens(c)) {
		machine().run_for(100'000'000);
		EXPECT_FALSE(lens(c)->active());
	}
}

INSTANTIATE_TEST_SUITE_P(Pixelgrab, PerModel,
			 ::testing::Values(ModelCase{&s5k2l4, 1500, true}, ModelCase{&s5k3j1, 9000, false},
					   ModelCase{&s5k3p9, 1100, false}),
			 [](const auto &info) { return std::string(info.param.cam->model); });

struct BurstCase {
	unsigned burst_max;
	size_t messages; // for the 1,976-word run
	size_t last_words;
};

class Bursts : public Pixelgrab, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(Bursts, TheDataPortRunGoesOutInMessagesOfAtMostBurstMax)
{
	const BurstCase &b = GetParam();
	start();
	ASSERT_EQ(user().write_file("/sys/module/pixelgrab/parameters/burst_max", std::to_string(b.burst_max)), 0);
	bus(s5k2l4).clear_records();
	int fd = stream(s5k2l4);
	(void)fd;
	// The pre-init table: its first data-port word alone, then the long run.
	std::vector<size_t> words;
	for (const auto &r : messages(s5k2l4))
		if (!r.read && r.data.size() >= 4 && r.data[0] == 0x6F && r.data[1] == 0x12)
			words.push_back((r.data.size() - 2) / 2);
	ASSERT_GT(words.size(), 1u);
	EXPECT_EQ(words[0], 1u);
	size_t total = 0, count = 0;
	for (size_t i = 1; i < words.size() && total < 1976; i++, count++)
		total += words[i];
	EXPECT_EQ(total, 1976u);
	EXPECT_EQ(count, b.messages);
	EXPECT_EQ(words[count], b.last_words);
	for (size_t w : words)
		EXPECT_LE(w, (size_t)std::clamp(b.burst_max, 1u, 300u));
}

INSTANTIATE_TEST_SUITE_P(Pixelgrab, Bursts,
			 ::testing::Values(BurstCase{0, 1976, 1}, BurstCase{1, 1976, 1}, BurstCase{300, 7, 176},
					   BurstCase{1000, 7, 176}),
			 [](const auto &info) { return "burst_max_" + std::to_string(info.param.burst_max); });

TEST_F(Pixelgrab, APauseRowWaitsItsValueInMicroseconds)
{
	start();
	sensor(s5k2l4).clear_log();
	stream(s5k2l4);
	const auto &w = sensor(s5k2l4).writes();
	// 0x6010 = 0x0001, pause 0x1388, 0x6004 = 0x0001 in the pre-init table.
	auto it = std::find_if(w.begin(), w.end(), [](const auto &x) { return x.addr == (PAGE | 0x6010); });
	ASSERT_NE(it, w.end());
	ASSERT_EQ((it + 1)->addr, PAGE | 0x6004);
	// The second write reaches the chip as its transfer starts; the first
	// one's four bytes still take their time on the 400 kHz bus.
	uint64_t wire = (2 + 9 * 5) * 1'000'000'000ull / 400'000;
	uint64_t gap = (it + 1)->ns - it->ns - wire;
	EXPECT_GE(gap, 5'000'000u);
	EXPECT_LE(gap, 5'100'000u + 1'000);
}

TEST_F(Pixelgrab, FormatsFollowTheOfferedModes)
{
	start();
	int sd = subdev(s5k2l4);
	ASSERT_GE(sd, 0);
	struct v4l2_subdev_format f = get_fmt(sd);
	EXPECT_EQ(f.format.width, 2016u);
	EXPECT_EQ(f.format.height, 1134u);
	EXPECT_EQ(f.format.code, (u32)MEDIA_BUS_FMT_SGRBG10_1X10);
	EXPECT_EQ(f.format.colorspace, (u32)V4L2_COLORSPACE_RAW);
	EXPECT_EQ(f.format.quantization, (u32)V4L2_QUANTIZATION_FULL_RANGE);

	// Two sizes by default; the nearest of them for a 4032-wide request.
	std::vector<std::pair<u32, u32>> sizes;
	for (u32 i = 0;; i++) {
		struct v4l2_subdev_frame_size_enum fse = {};
		fse.index = i;
		fse.code = MEDIA_BUS_FMT_SGRBG10_1X10;
		fse.which = V4L2_SUBDEV_FORMAT_ACTIVE;
		if (user().ioctl(sd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &fse))
			break;
		EXPECT_EQ(fse.min_width, fse.max_width);
		sizes.push_back({fse.max_width, fse.max_height});
	}
	EXPECT_EQ(sizes, (std::vector<std::pair<u32, u32>>{{2016, 1134}, {1008, 756}}));
	ASSERT_EQ(set_fmt(sd, 4032, 3024, &f), 0);
	EXPECT_EQ(f.format.width, 2016u);
	EXPECT_EQ(f.format.height, 1134u);

	struct v4l2_subdev_selection sel = {};
	sel.which = V4L2_SUBDEV_FORMAT_ACTIVE;
	sel.target = V4L2_SEL_TGT_CROP;
	ASSERT_EQ(user().ioctl(sd, VIDIOC_SUBDEV_G_SELECTION, &sel), 0);
	EXPECT_EQ(std::vector<s32>({sel.r.left, sel.r.top, (s32)sel.r.width, (s32)sel.r.height}),
		  std::vector<s32>({0, 378, 4032, 2268}));
	sel.target = V4L2_SEL_TGT_NATIVE_SIZE;
	ASSERT_EQ(user().ioctl(sd, VIDIOC_SUBDEV_G_SELECTION, &sel), 0);
	EXPECT_EQ(sel.r.width, 4032u);
	EXPECT_EQ(sel.r.height, 3024u);
	ASSERT_EQ(set_fmt(sd, 1000, 750), 0);
	sel.target = V4L2_SEL_TGT_CROP;
	ASSERT_EQ(user().ioctl(sd, VIDIOC_SUBDEV_G_SELECTION, &sel), 0);
	EXPECT_EQ(std::vector<s32>({sel.r.left, sel.r.top, (s32)sel.r.width, (s32)sel.r.height}),
		  std::vector<s32>({0, 0, 4032, 3024}));
	sel.target = V4L2_SEL_TGT_COMPOSE;
	EXPECT_EQ(user().ioctl(sd, VIDIOC_SUBDEV_G_SELECTION, &sel), -EINVAL);

	// A mode's controls follow it.
	EXPECT_EQ(get_ctrl(sd, V4L2_CID_HBLANK), 4928 - 1008);
	EXPECT_EQ(get_ctrl(sd, V4L2_CID_VBLANK), 7296 - 756);
	EXPECT_EQ(query(sd, V4L2_CID_EXPOSURE).maximum, 7296 - 48);
	EXPECT_EQ(get_ctrl(sd, V4L2_CID_LINK_FREQ), 0);
	EXPECT_EQ(get_ctrl(sd, V4L2_CID_PIXEL_RATE), 4321776000);

	// A TRY format leaves the active one alone.
	ASSERT_EQ(set_fmt(sd, 2016, 1134, &f, V4L2_SUBDEV_FORMAT_TRY), 0);
	EXPECT_EQ(get_fmt(sd).format.width, 1008u);
	user().close(sd);
}

TEST_F(Pixelgrab, FullModesOfferTheFourS5k2l4ModesAndTheSecondLinkFrequency)
{
	start({}, "full_modes=1");
	int sd = subdev(s5k2l4);
	// Mode 0 first with every mode offered.
	EXPECT_EQ(get_fmt(sd).format.width, 4032u);
	EXPECT_EQ(get_fmt(sd).format.height, 3024u);
	unsigned n = 0;
	for (;; n++) {
		struct v4l2_subdev_frame_size_enum fse = {};
		fse.index = n;
		fse.code = MEDIA_BUS_FMT_SGRBG10_1X10;
		fse.which = V4L2_SUBDEV_FORMAT_ACTIVE;
		if (user().ioctl(sd, VIDIOC_SUBDEV_ENUM_FRAME_SIZE, &fse))
			break;
	}
	EXPECT_EQ(n, 4u);
	struct v4l2_subdev_format f;
	ASSERT_EQ(set_fmt(sd, 4032, 2268, &f), 0);
	EXPECT_EQ(f.format.height, 2268u);
	EXPECT_EQ(get_ctrl(sd, V4L2_CID_LINK_FREQ), 1);
	struct v4l2_querymenu qm = {};
	qm.id = V4L2_CID_LINK_FREQ;
	qm.index = 1;
	ASSERT_EQ(user().ioctl(sd, VIDIOC_QUERYMENU, &qm), 0);
	EXPECT_EQ(qm.value, 1088750000);
	ASSERT_EQ(set_fmt(sd, 2000, 1100), 0);
	EXPECT_EQ(get_ctrl(sd, V4L2_CID_LINK_FREQ), 0);
	// Ties go to the later mode: halfway between 4032 x 3024 and 4032 x 2268.
	ASSERT_EQ(set_fmt(sd, 4032, 2646, &f), 0);
	EXPECT_EQ(f.format.height, 2268u);
	user().close(sd);
}

TEST_F(Pixelgrab, WhileStreamingTheModeStaysAndControlsGoToTheChip)
{
	start();
	int fd = stream(s5k2l4);
	int sd = subdev(s5k2l4);
	EXPECT_EQ(set_fmt(sd, 1008, 756), -EBUSY);
	EXPECT_EQ(get_fmt(sd).format.width, 2016u);

	s32 exposure_max = query(sd, V4L2_CID_EXPOSURE).maximum;
	sensor(s5k2l4).clear_log();
	ASSERT_EQ(set_ctrl(sd, V4L2_CID_VBLANK, (s32)get_ctrl(sd, V4L2_CID_VBLANK) + 100), 0);
	ASSERT_FALSE(sensor(s5k2l4).writes().empty());
	EXPECT_EQ(sensor(s5k2l4).writes().back().addr, PAGE | 0x0340);
	EXPECT_EQ(sensor(s5k2l4).writes().back().value, 5112 + 100);
	EXPECT_EQ(query(sd, V4L2_CID_EXPOSURE).maximum, exposure_max + 100);
	// The frame rate follows the longer frame.
	EXPECT_NEAR(sensor(s5k2l4).fps(), 4321776000.0 / (3520.0 * 5212), 0.01);

	sensor(s5k2l4).clear_log();
	ASSERT_EQ(set_ctrl(sd, V4L2_CID_ANALOGUE_GAIN, 64), 0);
	ASSERT_EQ(set_ctrl(sd, V4L2_CID_EXPOSURE, 20), 0);
	ASSERT_EQ(set_ctrl(sd, V4L2_CID_TEST_PATTERN, 2), 0);
	std::vector<std::pair<uint32_t, uint16_t>> got;
	for (const auto &w : sensor(s5k2l4).writes())
		got.push_back({w.addr, w.value});
	EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint16_t>>{
			       {PAGE | 0x0204, 64}, {PAGE | 0x0202, 20}, {PAGE | 0x0600, 2}}));
	// Below the model's minimum the exposure stops at it.
	ASSERT_EQ(set_ctrl(sd, V4L2_CID_EXPOSURE, 3), 0);
	EXPECT_EQ(get_ctrl(sd, V4L2_CID_EXPOSURE), 16);
	EXPECT_EQ(streamoff(fd), 0);

	// Not streaming, values are only kept; the next start applies them.
	sensor(s5k2l4).clear_log();
	ASSERT_EQ(set_ctrl(sd, V4L2_CID_ANALOGUE_GAIN, 100), 0);
	EXPECT_TRUE(sensor(s5k2l4).writes().empty());
	EXPECT_EQ(set_fmt(sd, 1008, 756), 0);
	user().close(sd);
}

TEST_F(Pixelgrab, ReadOnlyControlsRefuseUserWrites)
{
	start();
	int sd = subdev(s5k2l4);
	for (u32 id : {V4L2_CID_LINK_FREQ, V4L2_CID_HBLANK, V4L2_CID_CAMERA_SENSOR_ROTATION,
		       V4L2_CID_CAMERA_ORIENTATION}) {
		EXPECT_TRUE(query(sd, id).flags & V4L2_CTRL_FLAG_READ_ONLY) << std::hex << id;
		EXPECT_EQ(set_ctrl(sd, id, 0), -EACCES) << std::hex << id;
	}
	struct v4l2_ext_control c = {};
	c.id = V4L2_CID_PIXEL_RATE;
	c.value64 = 1;
	struct v4l2_ext_controls cs = {};
	cs.count = 1;
	cs.controls = &c;
	EXPECT_EQ(user().ioctl(sd, VIDIOC_S_EXT_CTRLS, &cs), -EACCES);
	user().close(sd);
}

struct RotationCase {
	const char *name;
	std::string args;
	s64 s5k2l4_rotation, s5k3j1_rotation, s5k3p9_rotation; // -1: no control
};

class Rotation : public Pixelgrab, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, ComesFromTheTreeElseFromTheParameters)
{
	const RotationCase &r = GetParam();
	start({}, r.args);
	const std::pair<const Cam *, s64> want[] = {
		{&s5k2l4, r.s5k2l4_rotation}, {&s5k3j1, r.s5k3j1_rotation}, {&s5k3p9, r.s5k3p9_rotation}};
	for (const auto &[c, rotation] : want) {
		SCOPED_TRACE(c->model);
		int sd = subdev(*c);
		struct v4l2_queryctrl q = {};
		q.id = V4L2_CID_CAMERA_SENSOR_ROTATION;
		long ret = user().ioctl(sd, VIDIOC_QUERYCTRL, &q);
		if (rotation < 0) {
			EXPECT_EQ(ret, -EINVAL);
		} else {
			ASSERT_EQ(ret, 0);
			EXPECT_EQ(get_ctrl(sd, V4L2_CID_CAMERA_SENSOR_ROTATION), rotation);
		}
		// Every board sensor states its orientation.
		EXPECT_EQ(get_ctrl(sd, V4L2_CID_CAMERA_ORIENTATION),
			  c == &s5k3j1 ? V4L2_CAMERA_ORIENTATION_FRONT : V4L2_CAMERA_ORIENTATION_BACK);
		user().close(sd);
	}
}

INSTANTIATE_TEST_SUITE_P(Pixelgrab, Rotation,
			 ::testing::Values(RotationCase{"defaults", "", 90, 270, 90},
					   RotationCase{"parameters", "rot_back=180 rot_front=0", 90, 0, 180},
					   RotationCase{"negative", "rot_back=-1 rot_front=-1", 90, -1, -1}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Pixelgrab, TheActuatorIsHeldOnlyWhileStreaming)
{
	start();
	auto *l = lens(s5k2l4);
	ASSERT_NE(l, nullptr);
	EXPECT_FALSE(l->powered());
	int fd = stream(s5k2l4);
	EXPECT_TRUE(l->active());
	EXPECT_FALSE(lens(s5k3j1)->powered());
	EXPECT_EQ(streamoff(fd), 0);
	machine().run_for(50'000'000);
	EXPECT_FALSE(l->active());
	EXPECT_FALSE(l->powered());
	// Held again by the next stream, released again after it.
	for (unsigned i = 0; i < 3; i++)
		EXPECT_EQ(qbuf(fd, i), 0);
	ASSERT_EQ(streamon(fd), 0);
	EXPECT_TRUE(l->active());
	EXPECT_EQ(streamoff(fd), 0);
	machine().run_for(50'000'000);
	EXPECT_FALSE(l->powered());
}

TEST_F(Pixelgrab, ASensorWithoutAnActuatorStreams)
{
	start();
	int fd = stream(s5k3p9);
	struct v4l2_buffer buf;
	ASSERT_EQ(dqbuf(fd, &buf), 0);
	EXPECT_EQ(buf.bytesused, 2304u * 1728 * 2);
	EXPECT_EQ(streamoff(fd), 0);
}

TEST_F(Pixelgrab, UnloadingWhileStreamingPowersTheSensorDown)
{
	start();
	int fd = stream(s5k3j1);
	ASSERT_TRUE(sensor(s5k3j1).powered());
	user().close(fd);
	maps_.clear();
	EXPECT_EQ(vesk::rmmod("pixelgrab"), 0);
	machine().run_for(50'000'000);
	EXPECT_FALSE(sensor(s5k3j1).powered());
	EXPECT_FALSE(lens(s5k3j1)->powered());
}

struct ModeCase {
	const Cam *cam;
	u32 width, height;
	double fps;
};

class EndToEnd : public Pixelgrab, public ::testing::WithParamInterface<ModeCase> {};

// SMIA colour bars on a GRBG mosaic: eight bars of white, yellow, cyan,
// green, magenta, red, blue and black, each channel full or empty.
uint16_t colour_bar(u32 x, u32 y, u32 width)
{
	static const bool bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
					{1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
	int ch = (x & 1) == (y & 1) ? 1 : (y & 1) ? 2 : 0;
	return bars[x * 8 / width][ch] ? 0x3ff : 0;
}

TEST_P(EndToEnd, FramesOfTheModesSizeAndRateWithExactColourBars)
{
	const ModeCase &m = GetParam();
	const Cam &c = *m.cam;
	start();
	int sd = subdev(c);
	ASSERT_EQ(set_fmt(sd, m.width, m.height), 0);
	ASSERT_EQ(set_ctrl(sd, V4L2_CID_TEST_PATTERN, 2), 0);
	user().close(sd);
	int fd = stream(c);
	std::vector<uint64_t> stamps;
	for (unsigned n = 0; n < 4; n++) {
		struct v4l2_buffer buf;
		ASSERT_EQ(dqbuf(fd, &buf), 0);
		EXPECT_EQ(buf.bytesused, m.width * m.height * 2);
		stamps.push_back((uint64_t)buf.timestamp.tv_sec * 1'000'000 + (uint64_t)buf.timestamp.tv_usec);
		if (n == 1) {
			const uint8_t *p = maps_[fd][buf.index];
			unsigned wrong = 0;
			for (u32 y = 0; y < m.height; y++)
				for (u32 x = 0; x < m.width; x++) {
					uint16_t v = (uint16_t)(p[2 * (y * m.width + x)] | p[2 * (y * m.width + x) + 1] << 8);
					wrong += v != colour_bar(x, y, m.width);
				}
			EXPECT_EQ(wrong, 0u);
		}
		ASSERT_EQ(qbuf(fd, buf.index), 0);
	}
	double period_us = (double)(stamps.back() - stamps.front()) / 3;
	EXPECT_NEAR(1e6 / period_us, m.fps, m.fps * 0.002);
	EXPECT_EQ(streamoff(fd), 0);
}

INSTANTIATE_TEST_SUITE_P(Pixelgrab, EndToEnd,
			 ::testing::Values(ModeCase{&s5k2l4, 2016, 1134, 240.18}, ModeCase{&s5k2l4, 1008, 756, 120.20},
					   ModeCase{&s5k3j1, 1824, 1368, 30.04}, ModeCase{&s5k3j1, 3648, 2736, 30.05},
					   ModeCase{&s5k3p9, 2304, 1728, 60.04}, ModeCase{&s5k3p9, 1152, 864, 112.00}),
			 [](const auto &info) {
				 return std::string(info.param.cam->model) + "_" + std::to_string(info.param.width) + "x" +
					std::to_string(info.param.height);
			 });

// What the wide camera sends per frame on each virtual channel, passed on to CSIS0.
struct ChannelTap : vesk::hw::Csi2Receiver {
	struct Frame {
		std::map<unsigned, unsigned> lines;  // per virtual channel
		std::map<unsigned, uint32_t> pixels; // per line, per virtual channel
		unsigned start_vc = 99, end_vc = 99;
	};
	vesk::hw::Csi2Receiver *rx = nullptr;
	std::vector<Frame> frames;
	Frame now;
	void frame_start(unsigned vc, uint16_t frame, const vesk::hw::Csi2LinkConfig &link) override
	{
		now = {};
		now.start_vc = vc;
		rx->frame_start(vc, frame, link);
	}
	void long_packet(unsigned vc, uint8_t dt, std::span<const uint8_t> payload, uint16_t crc) override
	{
		now.lines[vc]++;
		now.pixels[vc] = (uint32_t)(payload.size() / 5 * 4);
		rx->long_packet(vc, dt, payload, crc);
	}
	void frame_end(unsigned vc, uint16_t frame) override
	{
		now.end_vc = vc;
		frames.push_back(now);
		rx->frame_end(vc, frame);
	}
};

struct PdCase {
	u32 height;
	unsigned pd_lines; // one after every 16 picture lines
};

void PrintTo(const PdCase &c, std::ostream *os)
{
	*os << "4032x" << c.height;
}

class PhaseDetection : public Pixelgrab, public ::testing::WithParamInterface<PdCase> {};

// The receiver writes every long packet of the frame, whatever its channel:
// a PD line follows each 16 picture lines in memory and the frame's last
// picture lines fall past its height. Why these modes are offered only on request.
TEST_P(PhaseDetection, AFullWidthFrameCarriesPdLinesOnChannel1IntoTheBuffer)
{
	const PdCase &m = GetParam();
	constexpr u32 width = 4032, pd_width = width / 8;
	start({}, "full_modes=1");
	int sd = subdev(s5k2l4);
	struct v4l2_subdev_format f;
	ASSERT_EQ(set_fmt(sd, width, m.height, &f), 0);
	ASSERT_EQ(f.format.height, m.height);
	ASSERT_EQ(set_ctrl(sd, V4L2_CID_TEST_PATTERN, 2), 0);
	user().close(sd);
	ChannelTap tap;
	tap.rx = vesk::handset::csis_receiver(machine(), 0);
	sensor(s5k2l4).connect_link(&tap, 4);

	int fd = stream(s5k2l4);
	struct v4l2_buffer buf;
	ASSERT_EQ(dqbuf(fd, &buf), 0);
	ASSERT_EQ(qbuf(fd, buf.index), 0);
	ASSERT_EQ(dqbuf(fd, &buf), 0);
	EXPECT_EQ(buf.bytesused, width * m.height * 2);
	EXPECT_EQ(streamoff(fd), 0);
	sensor(s5k2l4).connect_link(tap.rx, 4);

	ASSERT_GE(tap.frames.size(), 2u);
	const ChannelTap::Frame &fr = tap.frames[1];
	EXPECT_EQ(fr.start_vc, 0u);
	EXPECT_EQ(fr.end_vc, 0u);
	EXPECT_EQ(fr.lines, (std::map<unsigned, unsigned>{{0, m.height}, {1, m.pd_lines}}));
	EXPECT_EQ(fr.pixels, (std::map<unsigned, uint32_t>{{0, width}, {1, pd_width}}));

	const uint8_t *p = maps_[fd][buf.index];
	auto at = [&](u32 x, u32 row) { return (uint16_t)(p[2 * (row * width + x)] | p[2 * (row * width + x) + 1] << 8); };
	unsigned wrong = 0, pd_rows = 0;
	u32 last_picture_line = 0;
	for (u32 row = 0; row < m.height; row++) {
		if (row % 17 == 16) {
			pd_rows++;
			for (u32 x = 0; x < pd_width; x++)
				wrong += at(x, row) != 0x200;
			continue;
		}
		last_picture_line = row / 17 * 16 + row % 17;
		for (u32 x = 0; x < width; x++)
			wrong += at(x, row) != colour_bar(x, last_picture_line, width);
	}
	EXPECT_EQ(wrong, 0u);
	EXPECT_EQ(pd_rows, m.height / 17);
	// The picture's bottom lines never reach the buffer.
	EXPECT_EQ(m.height - 1 - last_picture_line, m.height / 17);
}

INSTANTIATE_TEST_SUITE_P(Pixelgrab, PhaseDetection, ::testing::Values(PdCase{3024, 189}, PdCase{2268, 141}),
			 [](const auto &info) { return "4032x" + std::to_string(info.param.height); });

TEST_F(Pixelgrab, TheCameraScenarioSavesAPictureOfEachSensorAndAFlashFrame)
{
	HandsetTest::SetUp();
	boot();
	const vesk::handset::Scenario *camera = vesk::handset::find_scenario("camera");
	ASSERT_NE(camera, nullptr);
	vesk::handset::Options opts;
	auto dir = std::filesystem::temp_directory_path() / ("pixelgrab-" + std::to_string(::getpid()));
	std::filesystem::create_directories(dir);
	opts.png_dir = dir.string();
	testing::internal::CaptureStdout();
	int status = camera->run(machine(), opts);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(status, 0) << out;
	for (const char *name : {"camera-s5k2l4.png", "camera-s5k3j1.png", "camera-s5k3p9.png", "camera-bars.png",
				 "camera-s5k2l4-flash.png"})
		EXPECT_GT(std::filesystem::file_size(dir / name), 1000u) << name;
	EXPECT_NE(out.find("camera: flash frame brighter"), std::string::npos) << out;
	EXPECT_NE(out.find("camera: LED flash 1050 mA for 500 ms"), std::string::npos) << out;
	EXPECT_NE(out.find("camera:   link s5k2l4 3-0010:0 -> lenspath0:0 enabled"), std::string::npos) << out;
	// The wide camera's rails were on only while it streamed.
	EXPECT_NE(out.find("camera: rails before: cam_r_afvdd_2p8=off"), std::string::npos) << out;
	EXPECT_NE(out.find("camera: rails during: cam_r_afvdd_2p8=on"), std::string::npos) << out;
	EXPECT_NE(out.find("camera: rails after: cam_r_afvdd_2p8=off"), std::string::npos) << out;
	std::filesystem::remove_all(dir);
}

} // namespace
