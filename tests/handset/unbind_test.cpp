// Every driver's user-visible nodes, taken away under their users: a call
// blocked in a process when the driver is unbound returns at once with the
// subsystem's error, close works, nothing is reported, and a rebind brings
// the node back working. Where the unbind is refused the call goes on, and
// a module an open file holds goes once the file is closed.
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
#include <linux/errno.h>
#include <linux/kthread.h>
#include <linux/videodev2.h>

#include "alsa_pcm.h"
#include "core/sched.h"
#include "draw_test_picture.h"
#include "driver_nodes.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vesk::User;
using vesk::programs::PcmConfig;
using vesk::test::Binding;
using vesk::test::DriverNodes;
using vesk::test::MODEM;
using vesk::test::QUIET_PANEL;

// Puts an open node mid-operation (each step asserted); the blocking call
// then made on it, its return value.
struct Rig {
	User &user;
	vesk::handset::Machine &machine;
};
using Setup = void (*)(Rig &rig, int fd);
using Call = long (*)(User &user, int fd);

// A call a process makes on a node and blocks in.
struct MidCallCase {
	const char *name;
	Binding binding;
	// "/dev/PATH", or "DIR|NAME": the node of the entry of DIR whose name file reads NAME.
	const char *node;
	Setup setup; // nullptr: the call waits on the node as it is opened
	Call call;
	long error; // what the call returns once the driver is gone; when refused, what the unbind returns
	// A file the rebound driver answers a read of (nullptr: the setup
	// working again on the rebound node is the check).
	const char *alive_file;
	// The modules loaded, in order, before the row's node is there.
	std::vector<const char *> modules;
	// A log line the bound driver writes once its nodes are there (nullptr: at once).
	const char *ready_log = nullptr;
	// False: nothing on the node waits; the call is made after the unbind.
	bool blocks = true;
	// The unbind is refused (no unbind file, a module in use): the call still works.
	bool refused = false;
	// What user space does before the node can be opened (nullptr: nothing;
	// the fd is -1).
	Setup ahead = nullptr;
	int flags = O_RDWR; // how the node is opened
};

std::ostream &operator<<(std::ostream &os, const MidCallCase &c)
{
	return os << c.name;
}

constexpr unsigned long CP_BOOT_DONE = 0x6f23;
constexpr const char *MODEM_STATUS = "/sys/bus/platform/devices/17b00000.modem/status";

long read_some(User &user, int fd)
{
	static char buf[64];
	return user.read(fd, buf, sizeof(buf));
}

long boot_done(User &user, int fd)
{
	return user.ioctl(fd, (unsigned)CP_BOOT_DONE);
}

// Sound: a running stream, read or written a whole buffer at a time (the
// call waits for the whole buffer). Both directions use one shape.
const PcmConfig STREAM = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};
constexpr unsigned BUFFER_FRAMES = 480 * 4;
int32_t pcm_frames[BUFFER_FRAMES * 2];

// The call waits for the whole buffer: woken only when the buffer has run
// dry, a writer would find it underrun; one that goes on is woken each period.
void pcm_configure(User &user, int fd, unsigned start_threshold, snd_pcm_format_t format = STREAM.format,
		   unsigned avail_min = BUFFER_FRAMES)
{
	snd_pcm_hw_params p = vesk::programs::hw_params_any();
	vesk::programs::hw_set_mask(p, SNDRV_PCM_HW_PARAM_ACCESS, STREAM.access);
	vesk::programs::hw_set_mask(p, SNDRV_PCM_HW_PARAM_FORMAT, (unsigned)format);
	vesk::programs::hw_set(p, SNDRV_PCM_HW_PARAM_CHANNELS, STREAM.channels);
	vesk::programs::hw_set(p, SNDRV_PCM_HW_PARAM_RATE, STREAM.rate);
	vesk::programs::hw_set(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, STREAM.period_frames);
	vesk::programs::hw_set(p, SNDRV_PCM_HW_PARAM_PERIODS, STREAM.periods);
	ASSERT_EQ(user.ioctl(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p), 0);
	snd_pcm_sw_params sw = {};
	sw.avail_min = avail_min;
	sw.start_threshold = start_threshold;
	sw.stop_threshold = BUFFER_FRAMES;
	sw.period_step = 1;
	ASSERT_EQ(user.ioctl(fd, SNDRV_PCM_IOCTL_SW_PARAMS, &sw), 0);
	ASSERT_EQ(user.ioctl(fd, SNDRV_PCM_IOCTL_PREPARE), 0);
}

long pcm_transfer(User &user, int fd, unsigned long cmd)
{
	snd_xferi x = {};
	x.buf = pcm_frames;
	x.frames = BUFFER_FRAMES;
	long ret = user.ioctl(fd, (unsigned)cmd, &x);
	return ret < 0 ? ret : x.result;
}

void capture_running(Rig &rig, int fd)
{
	ASSERT_NO_FATAL_FAILURE(pcm_configure(rig.user, fd, 1));
	ASSERT_EQ(rig.user.ioctl(fd, SNDRV_PCM_IOCTL_START), 0);
}

long capture_read(User &user, int fd)
{
	return pcm_transfer(user, fd, SNDRV_PCM_IOCTL_READI_FRAMES);
}

// A full buffer written starts the stream; the next write waits for it all.
void playback_running(Rig &rig, int fd)
{
	ASSERT_NO_FATAL_FAILURE(pcm_configure(rig.user, fd, BUFFER_FRAMES));
	ASSERT_EQ(pcm_transfer(rig.user, fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES), (long)BUFFER_FRAMES);
}

long playback_write(User &user, int fd)
{
	return pcm_transfer(user, fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES);
}

// DisplayPort audio: it opens only while a monitor takes a picture on DP-1,
// which a desktop process shows through the display card it keeps open.
std::unique_ptr<User> desktop;

void dp1_picture(Rig &rig, int)
{
	desktop = std::make_unique<User>();
	vesk::handset::TestPicture card;
	ASSERT_EQ(vesk::handset::draw_test_picture(*desktop, &card), "");
	bool shown = false;
	std::string mode;
	for (int i = 0; i < 20 && !shown; i++) {
		rig.machine.run_for(100'000'000);
		ASSERT_EQ(vesk::handset::draw_second_screen(*desktop, card, &shown, &mode), "");
	}
	ASSERT_TRUE(shown) << "DP-1 never reported the monitor connected";
}

// The card takes 16 and 24-bit samples only.
void hdmi_playback(Rig &rig, int fd, unsigned avail_min)
{
	ASSERT_NO_FATAL_FAILURE(pcm_configure(rig.user, fd, BUFFER_FRAMES, SNDRV_PCM_FORMAT_S16_LE, avail_min));
	ASSERT_EQ(pcm_transfer(rig.user, fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES), (long)BUFFER_FRAMES);
}

void hdmi_playback_running(Rig &rig, int fd)
{
	hdmi_playback(rig, fd, BUFFER_FRAMES);
}

void hdmi_playback_going_on(Rig &rig, int fd)
{
	hdmi_playback(rig, fd, STREAM.period_frames);
}

// Video: a capture stream whose buffers user space holds, so that the
// next DQBUF waits.
void capture_streaming(Rig &rig, int fd)
{
	User &user = rig.user;
	v4l2_format f = {};
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	ASSERT_EQ(user.ioctl(fd, VIDIOC_G_FMT, &f), 0);
	v4l2_requestbuffers req = {};
	req.count = 1;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	ASSERT_EQ(user.ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	ASSERT_GE(req.count, 1u);
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	ASSERT_EQ(user.ioctl(fd, VIDIOC_STREAMON, &type), 0);
}

long capture_dqbuf(User &user, int fd)
{
	v4l2_buffer b = {};
	b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	b.memory = V4L2_MEMORY_MMAP;
	return user.ioctl(fd, VIDIOC_DQBUF, &b);
}

// The codec's encoder: a source format set; nothing on it waits.
void source_format(Rig &rig, int fd)
{
	User &user = rig.user;
	v4l2_format f = {};
	f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	ASSERT_EQ(user.ioctl(fd, VIDIOC_G_FMT, &f), 0);
	ASSERT_EQ(user.ioctl(fd, VIDIOC_S_FMT, &f), 0);
}

// The decoder: its source queue streaming with no buffer queued.
void source_streaming(Rig &rig, int fd)
{
	User &user = rig.user;
	ASSERT_NO_FATAL_FAILURE(source_format(rig, fd));
	v4l2_requestbuffers req = {};
	req.count = 1;
	req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	req.memory = V4L2_MEMORY_MMAP;
	ASSERT_EQ(user.ioctl(fd, VIDIOC_REQBUFS, &req), 0);
	int type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	ASSERT_EQ(user.ioctl(fd, VIDIOC_STREAMON, &type), 0);
}

long source_dqbuf(User &user, int fd)
{
	v4l2_plane planes[VIDEO_MAX_PLANES] = {};
	v4l2_buffer b = {};
	b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	b.memory = V4L2_MEMORY_MMAP;
	b.m.planes = planes;
	b.length = VIDEO_MAX_PLANES;
	return user.ioctl(fd, VIDIOC_DQBUF, &b);
}

// IIO: the compass buffer on, a read waiting for a full watermark.
constexpr const char *COMPASS = "/sys/bus/iio/devices|bcm4775-compass";
constexpr const char *COMPASS_DIR = "/sys/bus/iio/devices/iio:device";

void compass_buffer_on(Rig &rig, int fd)
{
	User &user = rig.user;
	(void)fd;
	std::string dir;
	for (const auto &d : user.glob(std::string(COMPASS_DIR) + "*"))
		if (user.read_file(d + "/name") == "bcm4775-compass\n")
			dir = d + "/";
	ASSERT_NE(dir, "");
	ASSERT_EQ(user.write_file(dir + "buffer/length", "64"), 0);
	ASSERT_EQ(user.write_file(dir + "buffer/watermark", "64"), 0);
	ASSERT_EQ(user.write_file(dir + "scan_elements/in_rot_from_north_magnetic_tilt_comp_en", "1"), 0);
	ASSERT_EQ(user.write_file(dir + "scan_elements/in_timestamp_en", "1"), 0);
	ASSERT_EQ(user.write_file(dir + "buffer/enable", "1"), 0);
}

long compass_read(User &user, int fd)
{
	static char buf[64 * 16];
	return user.read(fd, buf, sizeof(buf));
}

// DisplayPort: the controller powered by hand with nothing on the port, so
// that training waits for a sink that never answers.
constexpr const char *DP_DEBUGFS = "/sys/kernel/debug/edgelink/";

void dp_powered(Rig &rig, int fd)
{
	(void)fd;
	ASSERT_EQ(rig.user.write_file(std::string(DP_DEBUGFS) + "power", "1"), 0);
}

long train(User &user, int fd)
{
	return user.write(fd, "1");
}

// DRM: the card's resources, asked of a file opened before the unplug.
long card_resources(User &user, int fd)
{
	drm_mode_card_res res = {};
	return user.ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res);
}

long source_format_get(User &user, int fd)
{
	v4l2_format f = {};
	f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
	return user.ioctl(fd, VIDIOC_G_FMT, &f);
}

// The torch on: the LED class file read once the driver is gone.
void torch_on(Rig &rig, int fd)
{
	User &user = rig.user;
	ASSERT_EQ(user.write(fd, "1"), 1);
	ASSERT_EQ(user.lseek(fd, 0, SEEK_SET), 0);
}

const Binding ABOX = {"tonehall", "/sys/bus/platform/drivers/exynos9820-abox", "18c50000.abox", QUIET_PANEL};
const Binding CARD = {"tonecard", "/sys/bus/platform/drivers/vesk-madera", "sound", QUIET_PANEL};
const Binding CSIS = {"lenspath", "/sys/bus/platform/drivers/lenspath", "1a440000.csis", QUIET_PANEL};
const Binding SENSOR = {"pixelgrab", "/sys/bus/i2c/drivers/s5k3p9", "3-0010", QUIET_PANEL};
const Binding CODEC = {"s5p_mfc", "/sys/bus/platform/drivers/s5p-mfc", "12c30000.codec", QUIET_PANEL};
const Binding HUB = {"motionhub", "/sys/bus/spi/drivers/motionhub", "spi3.0", QUIET_PANEL};
const Binding DISPLAY = {"scanhost", "/sys/bus/platform/drivers/scanhost", "19030000.decon", {}};
const Binding DP = {"edgelink", "/sys/bus/platform/drivers/edgelink", "130b0000.displayport", {}};
const Binding FLASH = {"torchlight", "/sys/bus/platform/drivers/s2mpb02-flash", "s2mpb02-flash", QUIET_PANEL};
// The module's own audio device, and the module itself, which an open PCM holds.
const std::vector<vesk::handset::KnobSetting> MONITOR = {{"usb-c@66", "dp_sink", "1"}};
const Binding HDMI = {"edgetone", "/sys/bus/platform/drivers/edgetone", "soc@0:edgetone:audio", MONITOR};
const Binding HDMI_MODULE = {"edgetone", nullptr, nullptr, MONITOR};

constexpr const char *HUB_RUNNING = "running, sensors";
constexpr const char *CAMERA_READY = "s5k2l4 3-0010 on 4 lanes";

const std::vector<const char *> MODEM_MODULES = {"modemkeeper"};
const std::vector<const char *> SOUND_MODULES = {"tonehall", "snd_soc_cs47l92", "snd_soc_cs35l41_i2c", "tonecard"};
const std::vector<const char *> CAMERA_MODULES = {"camrail_one", "camrail_two", "focus_actuator", "pixelgrab",
						   "lenspath"};
const std::vector<const char *> DISPLAY_MODULES = {"edgelink", "scanhost", "frontpane"};
const std::vector<const char *> HDMI_MODULES = {"edgelink", "scanhost", "frontpane", "edgetone"};

const MidCallCase MID_CALL_CASES[] = {
	{"ModemBootDoneWait", MODEM, "/dev/umts_boot0", nullptr, boot_done, -ENODEV, MODEM_STATUS, MODEM_MODULES},
	{"ModemChannelRead", MODEM, "/dev/umts_ipc0", nullptr, read_some, -ENODEV, MODEM_STATUS, MODEM_MODULES},
	{"ModemAtBridgeRead", MODEM, "/dev/umts_atbridge", nullptr, read_some, -ENODEV, MODEM_STATUS, MODEM_MODULES},
	{"ModemRfsRead", MODEM, "/dev/umts_rfs0", nullptr, read_some, -ENODEV, MODEM_STATUS, MODEM_MODULES},
	{"AboxCaptureRead", ABOX, "/dev/snd/pcmC0D0c", capture_running, capture_read, -ENODEV, nullptr, SOUND_MODULES},
	{"AboxPlaybackWrite", ABOX, "/dev/snd/pcmC0D1p", playback_running, playback_write, -ENODEV, nullptr,
	 SOUND_MODULES},
	{"CardCaptureRead", CARD, "/dev/snd/pcmC0D0c", capture_running, capture_read, -ENODEV, nullptr, SOUND_MODULES},
	{"ReceiverCaptureDqbuf", CSIS, "/sys/class/video4linux|lenspath0", capture_streaming, capture_dqbuf, -EINVAL,
	 nullptr, CAMERA_MODULES, CAMERA_READY},
	{"SensorCaptureDqbuf", SENSOR, "/sys/class/video4linux|lenspath0", capture_streaming, capture_dqbuf, -EINVAL,
	 nullptr, CAMERA_MODULES, CAMERA_READY},
	{"DecoderSourceDqbuf", CODEC, "/sys/class/video4linux|s5p-mfc-dec", source_streaming, source_dqbuf, -EIO,
	 nullptr, {"s5p_mfc"}},
	{"EncoderFormat", CODEC, "/sys/class/video4linux|s5p-mfc-enc", source_format, source_format_get, -ENODEV,
	 nullptr, {"s5p_mfc"}, nullptr, false},
	{"HubBufferRead", HUB, COMPASS, compass_buffer_on, compass_read, -ENODEV, nullptr, {"motionhub"}, HUB_RUNNING},
	{"CardResources", DISPLAY, "/dev/dri/card0", nullptr, card_resources, -ENOENT, nullptr, DISPLAY_MODULES, nullptr,
	 false, true},
	{"HdmiPlaybackWrite", HDMI, "/dev/snd/pcmC0D0p", hdmi_playback_running, playback_write, -ENODEV, nullptr,
	 HDMI_MODULES, "edgetone: jack in", true, false, dp1_picture},
	{"HdmiModulePlaybackWrite", HDMI_MODULE, "/dev/snd/pcmC0D0p", hdmi_playback_going_on, playback_write, -EBUSY,
	 nullptr, HDMI_MODULES, "edgetone: jack in", true, true, dp1_picture},
	{"DpDpcdRead", DP, "/sys/kernel/debug/edgelink/dpcd", nullptr, read_some, -EIO, nullptr, {"edgelink"}, nullptr,
	 false},
	{"DpTrainWrite", DP, "/sys/kernel/debug/edgelink/train", dp_powered, train, -ETIMEDOUT, nullptr, {"edgelink"},
	 nullptr, true, false, nullptr, O_WRONLY},
	{"TorchBrightnessRead", FLASH, "/sys/class/leds/white:flash/brightness", torch_on, read_some, -ENODEV, nullptr,
	 {"camrail_one", "torchlight"}, nullptr, false},
};

class UnbindMidCall : public DriverNodes, public ::testing::WithParamInterface<MidCallCase> {
protected:
	void TearDown() override
	{
		DriverNodes::TearDown();
		desktop.reset();
	}
	// The handset as it boots with the row's modules in.
	void load_modules(const MidCallCase &c)
	{
		boot(c.binding.knobs);
		for (const char *m : c.modules)
			ASSERT_EQ(vesk::modprobe(m), 0) << m;
	}
	// The driver's nodes there, as its ready line says (at most 10 s).
	void wait_ready(const MidCallCase &c, size_t times)
	{
		if (!c.ready_log)
			return;
		for (int i = 0; i < 1000 && log_matching(c.ready_log).size() < times; i++)
			run_ms(10);
		ASSERT_EQ(log_matching(c.ready_log).size(), times) << "the driver never got ready";
		run_ms(50);
	}
	std::string node_path(const char *node)
	{
		std::string spec = node;
		size_t bar = spec.find('|');
		if (bar == std::string::npos)
			return spec;
		std::string dir = spec.substr(0, bar), name = spec.substr(bar + 1) + "\n";
		for (const auto &d : user.glob(dir + "/*"))
			if (user.read_file(d + "/name") == name)
				return "/dev/" + d.substr(d.rfind('/') + 1);
		return "";
	}
};

struct Caller {
	User *user;
	const MidCallCase *c;
	int fd = -1;
	long ret = 1; // 1: still in the call
	uint64_t returned_ns = 0;
};

int blocked_call(void *data)
{
	auto *caller = static_cast<Caller *>(data);
	caller->ret = caller->c->call(*caller->user, caller->fd);
	caller->returned_ns = vesk::sched().now();
	return 0;
}

// Waits up to a second for the call in `process` to return; a call still
// in there is failed and interrupted.
void call_returns(vesk::handset::Machine &machine, Caller &caller, struct task_struct *process, const char *what)
{
	for (int i = 0; i < 100 && caller.ret == 1; i++)
		machine.run_for(10'000'000);
	if (caller.ret == 1) {
		ADD_FAILURE() << what << " still blocks after 1 s";
		vesk::sched().signal(process);
		machine.run_for(1'000'000);
		return;
	}
	EXPECT_GE(caller.ret, 0) << what;
}

TEST_P(UnbindMidCall, TheCallEndsWithTheErrorAndARebindWorks)
{
	const MidCallCase &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(load_modules(c));
	Rig rig{user, machine()};
	if (c.ahead) {
		ASSERT_NO_FATAL_FAILURE(c.ahead(rig, -1));
	}
	ASSERT_NO_FATAL_FAILURE(wait_ready(c, 1));
	std::string node = node_path(c.node);
	ASSERT_NE(node, "") << c.node;
	Caller caller{&user, &c};
	caller.fd = user.open(node, c.flags);
	ASSERT_GE(caller.fd, 0) << node;
	if (c.setup) {
		ASSERT_NO_FATAL_FAILURE(c.setup(rig, caller.fd));
	}
	struct task_struct *process = nullptr;
	if (c.blocks) {
		process = kthread_run(blocked_call, &caller, "caller");
		run_ms(10);
		ASSERT_EQ(caller.ret, 1) << "the call did not block";
	}

	if (c.refused) {
		EXPECT_EQ(unbind(c.binding), c.error);
		if (!c.binding.driver) {
			EXPECT_EQ(log_matching(std::string("rmmod: ERROR: Module ") + c.binding.module + " is in use").size(),
				  1u);
		}
		if (c.blocks) {
			// The blocked call goes on, and so does the next one.
			call_returns(machine(), caller, process, "the blocked call");
			caller.ret = 1;
			process = kthread_run(blocked_call, &caller, "caller");
			call_returns(machine(), caller, process, "the next call");
		} else {
			EXPECT_GE(c.call(user, caller.fd), 0);
		}
		EXPECT_EQ(user.close(caller.fd), 0);
		if (!c.binding.driver) {
			// Nothing holds the module any more.
			ASSERT_EQ(unbind(c.binding), 0);
		}
	} else {
		uint64_t unbound_at = vesk::sched().now();
		ASSERT_EQ(unbind(c.binding), 0);
		if (!c.blocks) {
			unbound_at = vesk::sched().now();
			blocked_call(&caller);
		}
		run_ms(100);
		if (caller.ret == 1) {
			ADD_FAILURE() << "the call still blocks 100 ms after the unbind";
			vesk::sched().signal(process);
			run_ms(1);
		} else {
			EXPECT_EQ(caller.ret, c.error);
			EXPECT_LE(caller.returned_ns - unbound_at, 1000000u) << "the call took its time to end";
		}
		EXPECT_EQ(user.close(caller.fd), 0);
	}
	EXPECT_TRUE(machine().kernel().bugs().empty()) << vesk::describe(machine().kernel().bugs()[0]);
	if (c.refused && c.binding.driver)
		return;

	ASSERT_EQ(bind(c.binding), 0);
	ASSERT_NO_FATAL_FAILURE(wait_ready(c, 2));
	node = node_path(c.node);
	int fd = user.open(node, c.flags);
	ASSERT_GE(fd, 0) << node;
	if (c.setup) {
		EXPECT_NO_FATAL_FAILURE(c.setup(rig, fd));
	}
	if (c.refused && c.blocks) {
		// The module back: its call goes through again.
		Caller again{&user, &c, fd};
		process = kthread_run(blocked_call, &again, "caller");
		call_returns(machine(), again, process, "the call after the reload");
	}
	EXPECT_EQ(user.close(fd), 0);
	if (c.alive_file) {
		EXPECT_NE(user.read_file(c.alive_file), "");
	}
}

INSTANTIATE_TEST_SUITE_P(Handset, UnbindMidCall, ::testing::ValuesIn(MID_CALL_CASES),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
