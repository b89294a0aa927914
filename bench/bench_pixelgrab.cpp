// pixelgrab on the booted handset: the I2C time of the S5K2L4's pre-init
// table (1,997 data-port words) with burst_max 1 and 300 against what the
// 400 kHz bus allows for its data (words x 2 bytes x 9 bits / bus rate; the
// goal at 300 is within 1.2 times that), and the S5K2L4's whole stream
// start: STREAMON to its return and to the first frame dequeued, in virtual ms.
#include "machine.h"
#include "wiring/camera.h"

#include "core/sched.h"
#include "fs/user.h"
#include "module/loader.h"
#include "sensor/s5k_sensor.h"

#include "handset_bench.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/v4l2-subdev.h>
#include <linux/videodev2.h>

#include <memory>
#include <string>

namespace {

using namespace vesk;
using namespace vesk::bench;

constexpr double BUS_HZ = 400000;
constexpr unsigned PRE_INIT_WORDS = 1997;
constexpr uint64_t PRE_INIT_PAUSE_NS = 5'000'000;

struct Started {
	uint64_t streamon_ns = 0, first_frame_ns = 0;
	bool ok = false;
};

// Boots, streams the S5K2L4 through /dev/video0 and takes its first frame.
Started stream_wide(handset::Machine &m, unsigned burst_max)
{
	Started s;
	User u;
	if (u.write_file("/sys/module/pixelgrab/parameters/burst_max", std::to_string(burst_max)))
		return s;
	int fd = u.open("/dev/video0", O_RDWR);
	struct v4l2_format f = {};
	f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	f.fmt.pix.width = 2016;
	f.fmt.pix.height = 1134;
	f.fmt.pix.pixelformat = V4L2_PIX_FMT_SGRBG10;
	struct v4l2_requestbuffers req = {};
	req.count = 3;
	req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	req.memory = V4L2_MEMORY_MMAP;
	if (fd < 0 || u.ioctl(fd, VIDIOC_S_FMT, &f) || u.ioctl(fd, VIDIOC_REQBUFS, &req))
		return s;
	for (unsigned i = 0; i < req.count; i++) {
		struct v4l2_buffer b = {};
		b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		b.memory = V4L2_MEMORY_MMAP;
		b.index = i;
		u.ioctl(fd, VIDIOC_QBUF, &b);
	}
	handset::camera_sensor(m, "s5k2l4")->clear_log();
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	uint64_t t0 = sched().now();
	if (u.ioctl(fd, VIDIOC_STREAMON, &type))
		return s;
	s.streamon_ns = sched().now() - t0;
	struct v4l2_buffer b = {};
	b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	b.memory = V4L2_MEMORY_MMAP;
	if (u.ioctl(fd, VIDIOC_DQBUF, &b))
		return s;
	s.first_frame_ns = sched().now() - t0;
	u.ioctl(fd, VIDIOC_STREAMOFF, &type);
	u.close(fd);
	s.ok = true;
	return s;
}

std::unique_ptr<handset::Machine> boot()
{
	auto m = std::make_unique<handset::Machine>();
	if (!boot_board(*m).empty())
		return nullptr;
	for (const char *mod : {"camrail_one", "camrail_two", "lenspath", "focus_actuator", "pixelgrab"})
		if (modprobe(mod))
			return nullptr;
	return m;
}

// From the pre-init table's first write to the global table's first, less its pause.
double pre_init_ms(handset::Machine &m)
{
	const auto &w = handset::camera_sensor(m, "s5k2l4")->writes();
	uint64_t start = 0, end = 0;
	unsigned words = 0;
	for (const auto &x : w) {
		if (!start)
			start = x.ns;
		if (x.addr == 0x6f12 && ++words == PRE_INIT_WORDS)
			continue;
		if (words == PRE_INIT_WORDS && x.addr != 0x6f12) {
			end = x.ns;
			break;
		}
	}
	return end > start ? (double)(end - start - PRE_INIT_PAUSE_NS) / 1e6 : 0;
}

void BM_PreInitTable(benchmark::State &state)
{
	unsigned burst = (unsigned)state.range(0);
	double ms = 0;
	for (auto _ : state) {
		auto m = boot();
		if (!m) {
			state.SkipWithError("boot failed");
			return;
		}
		if (!stream_wide(*m, burst).ok) {
			state.SkipWithError("no stream");
			return;
		}
		ms = pre_init_ms(*m);
	}
	double limit_ms = PRE_INIT_WORDS * 2 * 9 / BUS_HZ * 1e3;
	state.counters["i2c_ms"] = ms;
	state.counters["bus_limit_ms"] = limit_ms;
	state.counters["times_limit"] = ms / limit_ms;
}
BENCHMARK(BM_PreInitTable)->Arg(1)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StreamStart(benchmark::State &state)
{
	Started s;
	for (auto _ : state) {
		auto m = boot();
		if (!m) {
			state.SkipWithError("boot failed");
			return;
		}
		s = stream_wide(*m, (unsigned)state.range(0));
		if (!s.ok) {
			state.SkipWithError("no stream");
			return;
		}
	}
	state.counters["streamon_ms"] = (double)s.streamon_ns / 1e6;
	state.counters["first_frame_ms"] = (double)s.first_frame_ns / 1e6;
}
BENCHMARK(BM_StreamStart)->Arg(1)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
