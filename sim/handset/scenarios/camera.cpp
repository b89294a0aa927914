// The cameras from user space: each media graph as G_TOPOLOGY gives it, then
// per sensor its mode and controls set on its subdevice node, the capture
// node matched to it and a frame captured through mmap buffers, saved as
// camera-SENSOR.png (each 2 x 2 GRBG cell one pixel); a colour-bar frame
// (camera-bars.png); a rear frame with the flash fired (the LED's log and
// the frame's brightness show it). The camera rails are printed before,
// during and after the captures.
#include "machine.h"
#include "options.h"
#include "scenario_registry.h"
#include "steps.h"
#include "wiring/camera_power.h"

#include <fcntl.h>
#include <linux/media.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include "fs/user.h"
#include "printk/log.h"
#include "s2mpb/s2mpb.h"
#include "support/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk::handset {
namespace {

constexpr uint64_t MS = 1000000ull;
// The mean raw level (of 1023) a picture is exposed for, as a camera app's
// metering aims for a mid-grey scene; the chart's white patches stay below full scale.
constexpr double TARGET_LEVEL = 300;
// A picture with more of its pixels at full scale than this is clipped.
constexpr double CLIPPED_MAX = 0.01;

struct Camera {
	const char *sensor; // also the picture's name
	const char *subdev;
	const char *video;
	int32_t gain; // 32: 1x
};

// The wide camera's 240 fps frames take more gain.
const Camera cameras[] = {
	{"s5k2l4", "s5k2l4 3-0010", "lenspath0", 128},
	{"s5k3j1", "s5k3j1 4-0010", "lenspath1", 32},
	{"s5k3p9", "s5k3p9 5-0010", "lenspath2", 32},
};

class Run {
public:
	Run(Machine &m, const Options &opts) : m_(m), opts_(opts) {}

	// "/dev/NODE" of the video4linux node called `name`.
	std::string node(const std::string &name)
	{
		for (const auto &d : u_.glob("/sys/class/video4linux/*"))
			if (u_.read_file(d + "/name") == name + "\n")
				return "/dev/" + d.substr(d.rfind('/') + 1);
		return "";
	}

	void topology(const std::string &dev)
	{
		int fd = u_.open(dev, O_RDWR);
		struct media_device_info info = {};
		struct media_v2_topology topo = {};
		if (fd < 0 || u_.ioctl(fd, MEDIA_IOC_DEVICE_INFO, &info) || u_.ioctl(fd, MEDIA_IOC_G_TOPOLOGY, &topo)) {
			fail(dev, "no topology");
			u_.close(fd);
			return;
		}
		std::vector<struct media_v2_entity> ents(topo.num_entities);
		std::vector<struct media_v2_interface> ifs(topo.num_interfaces);
		std::vector<struct media_v2_pad> pads(topo.num_pads);
		std::vector<struct media_v2_link> links(topo.num_links);
		topo.ptr_entities = (uintptr_t)ents.data();
		topo.ptr_interfaces = (uintptr_t)ifs.data();
		topo.ptr_pads = (uintptr_t)pads.data();
		topo.ptr_links = (uintptr_t)links.data();
		if (u_.ioctl(fd, MEDIA_IOC_G_TOPOLOGY, &topo))
			fail(dev, "topology changed");
		std::printf("camera: %s (%s, %s): %u entities, %u pads, %u links\n", dev.c_str(), info.model,
			    info.bus_info, topo.num_entities, topo.num_pads, topo.num_links);
		auto entity_name = [&](uint32_t id) -> std::string {
			for (const auto &e : ents)
				if (e.id == id)
					return e.name;
			for (const auto &p : pads)
				if (p.id == id)
					for (const auto &e : ents)
						if (e.id == p.entity_id)
							return std::string(e.name) + ":" + std::to_string(p.index);
			for (const auto &i : ifs)
				if (i.id == id)
					return "interface " + std::to_string(i.devnode.major) + ":" +
					       std::to_string(i.devnode.minor);
			return "?";
		};
		for (const auto &e : ents)
			std::printf("camera:   entity %u \"%s\" function %#x\n", e.id, e.name, e.function);
		for (const auto &l : links)
			std::printf("camera:   link %s -> %s%s\n", entity_name(l.source_id).c_str(),
				    entity_name(l.sink_id).c_str(), (l.flags & MEDIA_LNK_FL_ENABLED) ? " enabled" : "");
		u_.close(fd);
	}

	void rails(const char *when)
	{
		std::string line = "camera: rails " + std::string(when) + ":";
		for (const auto &d : u_.glob("/sys/class/regulator/*")) {
			std::string name = u_.read_file(d + "/name");
			if (name.rfind("cam_", 0) != 0)
				continue;
			name.pop_back();
			line += " " + name + (u_.read_file(d + "/state") == "enabled\n" ? "=on" : "=off");
		}
		std::puts(line.c_str());
	}

	long ctrl(int fd, uint32_t id, int32_t value)
	{
		struct v4l2_control c = {id, value};
		return u_.ioctl(fd, VIDIOC_S_CTRL, &c);
	}

	// The exposure and gain the sensor's controls hold.
	struct Exposure {
		int32_t lines, gain;
	};
	Exposure exposure(const Camera &cam)
	{
		int sd = u_.open(node(cam.subdev), O_RDWR);
		struct v4l2_control e = {V4L2_CID_EXPOSURE, 0}, g = {V4L2_CID_ANALOGUE_GAIN, 0};
		u_.ioctl(sd, VIDIOC_G_CTRL, &e);
		u_.ioctl(sd, VIDIOC_G_CTRL, &g);
		u_.close(sd);
		return {e.value, g.value};
	}

	// Meters as a camera app does before it keeps a picture: a frame at the
	// current exposure, then exposure (and, past its range, gain) scaled
	// toward TARGET_LEVEL until a frame lands near it. `before_frame` runs
	// before each metering frame (the flash's pre-flash).
	bool meter(const Camera &cam, const std::function<void()> &before_frame = {})
	{
		int sd = u_.open(node(cam.subdev), O_RDWR);
		struct v4l2_queryctrl q = {};
		q.id = V4L2_CID_EXPOSURE;
		if (sd < 0 || u_.ioctl(sd, VIDIOC_QUERYCTRL, &q)) {
			u_.close(sd);
			return fail_cam(cam, "no exposure control");
		}
		for (int tries = 0; tries < 4; tries++) {
			hw::Picture p;
			double mean = 0;
			quiet_ = true;
			bool ok = capture(cam, before_frame ? 2 : 1, p, mean, {}, before_frame);
			quiet_ = false;
			if (!ok)
				break;
			if (std::abs(mean - TARGET_LEVEL) < TARGET_LEVEL * 0.15)
				break;
			Exposure now = exposure(cam);
			// A frame at full scale says only "less": halve and look again.
			double want = mean >= 1000 ? 0.5 : TARGET_LEVEL / std::max(mean, 1.0);
			double total = double(now.lines) * now.gain * want;
			int32_t lines = std::clamp<int32_t>(int32_t(total / now.gain), q.minimum, q.maximum);
			int32_t gain = std::clamp<int32_t>(int32_t(std::lround(total / lines)), 32, 512);
			lines = std::clamp<int32_t>(int32_t(std::lround(total / gain)), q.minimum, q.maximum);
			if (lines == now.lines && gain == now.gain)
				break;
			ctrl(sd, V4L2_CID_EXPOSURE, lines);
			ctrl(sd, V4L2_CID_ANALOGUE_GAIN, gain);
			if (before_frame)
				m_.run_for(600 * MS); // the flash's time-out, before it fires again
		}
		u_.close(sd);
		return !failed_;
	}

	// A picture a user sees the scene in: little of it at full scale.
	void check_exposed(const std::string &name, double clipped)
	{
		if (clipped > CLIPPED_MAX)
			steps_.fail(name, std::to_string(std::lround(clipped * 100)) + " % of the picture clipped");
	}

	// Streams the camera and keeps frame `keep` (counted from 0); `during`
	// runs once the stream is up, `before_keep` just before that frame.
	bool capture(const Camera &cam, unsigned keep, hw::Picture &out, double &mean,
		     const std::function<void()> &during = {}, const std::function<void()> &before_keep = {})
	{
		int sd = u_.open(node(cam.subdev), O_RDWR);
		struct v4l2_subdev_format sf = {};
		sf.which = V4L2_SUBDEV_FORMAT_ACTIVE;
		if (sd < 0 || u_.ioctl(sd, VIDIOC_SUBDEV_G_FMT, &sf)) {
			fail_cam(cam, "no subdevice");
			u_.close(sd);
			return false;
		}
		u_.close(sd);
		uint32_t w = sf.format.width, h = sf.format.height;
		int fd = u_.open(node(cam.video), O_RDWR);
		struct v4l2_format f = {};
		f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		f.fmt.pix.width = w;
		f.fmt.pix.height = h;
		f.fmt.pix.pixelformat = V4L2_PIX_FMT_SGRBG10;
		struct v4l2_requestbuffers req = {};
		req.count = 3;
		req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		req.memory = V4L2_MEMORY_MMAP;
		if (fd < 0 || u_.ioctl(fd, VIDIOC_S_FMT, &f) || u_.ioctl(fd, VIDIOC_REQBUFS, &req)) {
			fail_cam(cam, "capture node refused its format");
			u_.close(fd);
			return false;
		}
		std::vector<const uint8_t *> maps;
		for (unsigned i = 0; i < req.count; i++) {
			struct v4l2_buffer b = {};
			b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
			b.memory = V4L2_MEMORY_MMAP;
			b.index = i;
			void *addr = nullptr;
			if (u_.ioctl(fd, VIDIOC_QUERYBUF, &b) ||
			    u_.mmap(fd, b.length, PROT_READ | PROT_WRITE, b.m.offset, &addr) ||
			    u_.ioctl(fd, VIDIOC_QBUF, &b)) {
				fail_cam(cam, "buffers refused");
				u_.close(fd);
				return false;
			}
			maps.push_back(static_cast<const uint8_t *>(addr));
		}
		int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		if (long err = u_.ioctl(fd, VIDIOC_STREAMON, &type)) {
			char why[48];
			std::snprintf(why, sizeof(why), "stream on failed: %ld", err);
			fail_cam(cam, why);
			u_.close(fd);
			return false;
		}
		if (during)
			during();
		bool ok = false;
		for (unsigned n = 0; n <= keep; n++) {
			if (n == keep && before_keep)
				before_keep();
			struct v4l2_buffer b = {};
			b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
			b.memory = V4L2_MEMORY_MMAP;
			if (u_.ioctl(fd, VIDIOC_DQBUF, &b))
				break;
			if (n == keep) {
				out = demosaic(maps[b.index], w, h, mean, clipped_);
				ok = true;
			}
			u_.ioctl(fd, VIDIOC_QBUF, &b);
		}
		u_.ioctl(fd, VIDIOC_STREAMOFF, &type);
		for (const uint8_t *map : maps)
			u_.munmap(const_cast<uint8_t *>(map));
		u_.close(fd);
		if (!ok)
			fail_cam(cam, "no frame");
		else if (!quiet_)
			std::printf("camera: %s: %ux%u frame, mean level %.0f\n", cam.sensor, w, h, mean);
		return ok;
	}

	// Each 2 x 2 GRBG cell becomes one pixel; 10 bits become 8. `clipped`:
	// the share of pixels with a site at full scale.
	static hw::Picture demosaic(const uint8_t *raw, uint32_t w, uint32_t h, double &mean, double &clipped)
	{
		uint64_t full = 0;
		hw::Picture p(w / 2, h / 2);
		auto at = [&](uint32_t x, uint32_t y) { return (uint32_t)(raw[2 * (y * w + x)] | raw[2 * (y * w + x) + 1] << 8); };
		uint64_t sum = 0;
		for (uint32_t y = 0; y + 1 < h; y += 2)
			for (uint32_t x = 0; x + 1 < w; x += 2) {
				uint32_t g = (at(x, y) + at(x + 1, y + 1)) / 2, r = at(x + 1, y), b = at(x, y + 1);
				sum += r + g + b;
				full += std::max({at(x, y), at(x + 1, y + 1), r, b}) >= 1023;
				p.set_pixel(x / 2, y / 2, (r >> 2) << 16 | (g >> 2) << 8 | (b >> 2));
			}
		mean = (double)sum / (3.0 * (w / 2) * (h / 2));
		clipped = (double)full / ((w / 2) * (h / 2));
		return p;
	}

	void save(const hw::Picture &p, const std::string &name)
	{
		std::string path = opts_.png_dir + "/" + name;
		if (std::string e = hw::write_png(p, path); !e.empty())
			fail(name, e);
		else
			std::printf("camera: saved %s\n", name.c_str());
	}

	static std::string picture_name(const Camera &cam)
	{
		char name[32];
		std::snprintf(name, sizeof(name), "camera-%s.png", cam.sensor);
		return name;
	}

	bool fail_cam(const Camera &cam, const char *why) { return fail(cam.sensor, why); }

	bool fail(const std::string &step, const std::string &why)
	{
		failed_ = true;
		return steps_.fail(step, why);
	}

	int run()
	{
		if (int err = m_.load_modules()) {
			std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
			return 1;
		}
		m_.run_for(100 * MS);
		for (const auto &dev : u_.glob("/dev/media*"))
			topology(dev);
		rails("before");
		for (const Camera &cam : cameras) {
			// The mode the sensor starts in, the longest exposure it allows.
			int sd = u_.open(node(cam.subdev), O_RDWR);
			struct v4l2_queryctrl q = {};
			q.id = V4L2_CID_EXPOSURE;
			if (sd < 0 || u_.ioctl(sd, VIDIOC_QUERYCTRL, &q) || ctrl(sd, V4L2_CID_EXPOSURE, q.maximum) ||
			    ctrl(sd, V4L2_CID_ANALOGUE_GAIN, cam.gain)) {
				fail_cam(cam, "controls refused");
				u_.close(sd);
				continue;
			}
			u_.close(sd);
			if (!meter(cam))
				continue;
			hw::Picture p;
			double mean;
			if (capture(cam, 1, p, mean, cam.sensor == cameras[0].sensor ? [this] { rails("during"); }
										       : std::function<void()>{})) {
				save(p, picture_name(cam));
				check_exposed(picture_name(cam), clipped_);
			}
		}

		// Colour bars from the rear wide camera.
		const Camera &wide = cameras[0];
		int sd = u_.open(node(wide.subdev), O_RDWR);
		ctrl(sd, V4L2_CID_TEST_PATTERN, 2);
		hw::Picture bars;
		double mean;
		if (capture(wide, 1, bars, mean))
			save(bars, "camera-bars.png");
		ctrl(sd, V4L2_CID_TEST_PATTERN, 0);
		u_.close(sd);

		// A rear frame without and with the flash, each exposed for what
		// lights it: the flash's through a pre-flash.
		hw::Picture dark, lit;
		double dark_mean = 0, lit_mean = 0;
		capture(wide, 1, dark, dark_mean);
		const Exposure unlit = exposure(wide);
		bool flash_ok = u_.write_file("/sys/class/leds/white:flash/flash_brightness", "1000000") == 0 &&
				u_.write_file("/sys/class/leds/white:flash/flash_timeout", "500000") == 0;
		if (!flash_ok)
			fail("flash", "the LED refused its settings");
		auto strobe = [&] {
			if (u_.write_file("/sys/class/leds/white:flash/flash_strobe", "1"))
				fail("flash", "the flash did not fire");
			// The frame that follows is lit all through.
			m_.run_for(5 * MS);
		};
		meter(wide, strobe);
		m_.run_for(600 * MS);
		const Exposure flashed = exposure(wide);
		if (capture(wide, 2, lit, lit_mean, {}, strobe)) {
			save(lit, "camera-s5k2l4-flash.png");
			check_exposed("camera-s5k2l4-flash.png", clipped_);
		}
		// The light on the scene: the level per unit of exposure and gain.
		const double lit_light = lit_mean / (double(flashed.lines) * flashed.gain),
			     dark_light = dark_mean / (double(unlit.lines) * unlit.gain);
		std::printf("camera: flash frame %s (mean %.0f at exposure %d gain %d, without the flash %.0f at "
			    "exposure %d gain %d)\n",
			    lit_light > dark_light * 1.5 ? "brighter" : "NOT brighter", lit_mean, flashed.lines,
			    flashed.gain, dark_mean, unlit.lines, unlit.gain);
		if (lit_light <= dark_light * 1.5)
			fail("flash", "the flash frame had no more light than the one without");
		m_.run_for(600 * MS);
		if (hw::S2mpb02 *chip = flash_chip(m_))
			for (const auto &e : chip->led_events())
				std::printf("camera: LED %s %u mA for %.0f ms\n", e.flash ? "flash" : "torch", e.current_mA,
					    (double)e.duration_ns / 1e6);
		rails("after");
		std::fputs(log().dmesg().c_str(), stdout);
		return steps_.verdict(m_);
	}

private:
	Machine &m_;
	const Options &opts_;
	User u_;
	Steps steps_{"camera"};
	bool failed_ = false;
	bool quiet_ = false;   // metering frames are not reported
	double clipped_ = 0;   // of the last frame kept
};

int camera_run(Machine &m, const Options &opts)
{
	return Run(m, opts).run();
}

const RegisterScenario reg({"camera",
			    "print each camera's media graph, capture a frame from each sensor (camera-SENSOR.png), "
			    "colour bars (camera-bars.png) and a rear frame with the flash; the camera rails before, "
			    "during and after",
			    camera_run});

} // namespace
} // namespace vesk::handset
