// lenspath on the booted handset: frames delivered per frame the sensor
// sends at 240 fps, 2016 x 1134, with 2 to 4 buffers and a consumer that
// gives each buffer back at once (limit 1.0); and the real seconds one
// virtual second of that capture takes (target: 1 at most), with the
// process's CPU seconds beside it, which a busy machine does not inflate.
#include "machine.h"
#include "wiring/camera.h"

#include "core/sched.h"
#include "fs/user.h"
#include "module/loader.h"
#include "test_sensor.h"

#include "handset_bench.h"

#include <benchmark/benchmark.h>

#include <linux/poll.h>
#include <linux/videodev2.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

namespace {

using namespace vesk;
using namespace vesk::bench;

// The same size goes to the test sensor and to VIDIOC_S_FMT, so the format set on /dev/video0
// matches the frames the sensor sends.
constexpr uint32_t W = 2016, H = 1134;

// Process CPU time from CLOCK_PROCESS_CPUTIME_ID, summed over all of the process's threads, in
// seconds.
double cpu_s()
{
	struct timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void BM_Capture240fps(benchmark::State &state)
{
	// DenseRange(2, 4) runs this with 2, 3 and 4 buffers.
	unsigned buffers = (unsigned)state.range(0);
	double delivered = 0, sent = 0, real = 0, cpu = 0;
	for (auto _ : state) {
		auto m = std::make_unique<handset::Machine>();
		if (!boot_board(*m).empty() || modprobe("lenspath")) {
			state.SkipWithError("boot failed");
			return;
		}
		test::TestSensor::Options o;
		o.node_path = "/soc@0/i2c@10900000/camera-sensor@10";
		o.width = W;
		o.height = H;
		// The sensor feeds CSIS receiver 0; its rate is set before register_async.
		auto sensor = std::make_unique<test::TestSensor>(m->clock(), handset::csis_receiver(*m, 0), o);
		sensor->tx.fps = 240;
		sensor->register_async();
		{
			User u;
			int fd = u.open("/dev/video0", O_RDWR);
			struct v4l2_format f = {};
			f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
			f.fmt.pix.width = W;
			f.fmt.pix.height = H;
			f.fmt.pix.pixelformat = V4L2_PIX_FMT_SGRBG10;
			u.ioctl(fd, VIDIOC_S_FMT, &f);
			struct v4l2_requestbuffers req = {};
			req.count = buffers;
			req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
			req.memory = V4L2_MEMORY_MMAP;
			u.ioctl(fd, VIDIOC_REQBUFS, &req);
			// Every buffer is queued before STREAMON, so the first frames have somewhere to land.
			for (unsigned i = 0; i < buffers; i++) {
				struct v4l2_buffer b = {};
				b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
				b.memory = V4L2_MEMORY_MMAP;
				b.index = i;
				u.ioctl(fd, VIDIOC_QBUF, &b);
			}
			int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
			u.ioctl(fd, VIDIOC_STREAMON, &type);
			// The frames the sensor sent before streaming are left out of `sent`.
			uint64_t first = sensor->tx.frames_sent();
			auto t0 = std::chrono::steady_clock::now();
			double c0 = cpu_s();
			uint64_t end = sched().now() + SECOND;
			unsigned got = 0;
			// The loop is bounded by one virtual second; a poll that times out or fails ends it
			// early, so a stalled stream stops the measurement instead of blocking it.
			while (sched().now() < end) {
				if (u.poll(fd, EPOLLIN, 100) <= 0)
					break;
				struct v4l2_buffer b = {};
				b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
				b.memory = V4L2_MEMORY_MMAP;
				if (u.ioctl(fd, VIDIOC_DQBUF, &b))
					break;
				// Buffers flagged with an error are requeued but not counted as delivered; each
				// one goes straight back, as the immediate consumer.
				got += !(b.flags & V4L2_BUF_FLAG_ERROR);
				u.ioctl(fd, VIDIOC_QBUF, &b);
			}
			real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			cpu += cpu_s() - c0;
			sent += (double)(sensor->tx.frames_sent() - first);
			delivered += got;
			u.ioctl(fd, VIDIOC_STREAMOFF, &type);
			u.close(fd);
		}
		sensor.reset();
		m.reset();
	}
	// Guarded against zero frames sent; 1.0 means every frame sent was delivered.
	state.counters["delivered_per_sent"] = sent > 0 ? delivered / sent : 0;
	// kAvgIterations divides by the iteration count, giving seconds per virtual second of capture.
	state.counters["real_s_per_virtual_s"] = benchmark::Counter(real, benchmark::Counter::kAvgIterations);
	state.counters["cpu_s_per_virtual_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_Capture240fps)->DenseRange(2, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
