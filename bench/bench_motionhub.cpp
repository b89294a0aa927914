// motionhub on the booted handset with the BCM4775 model: patch download
// goodput (blob bytes per virtual second over spi_hz / 8; aim >= 0.8 at
// 1 MHz with a hub that acknowledges at once), beside the download's own
// limit: blob bytes over the bytes the framing, the per-packet read and the
// acknowledgements put on the wire (what the goodput would be with the bus
// never idle), and the share of the time the bus was busy (the rest is the
// polled wait's 300-600 us sleeps), the real time one virtual
// hour of an idle, booted hub takes, the latency from a compass sample
// leaving the hub to its scan in user space (with host-req's interrupt and
// polling; limit: one SPI read at spi_hz), and the real time of a virtual
// hour of 10 Hz compass streaming.
#include "machine.h"
#include "wiring/hub.h"

#include "bcm4775/bcm4775.h"
#include "bcm4775/bcm4775_image.h"
#include "spi/exynos_spi.h"
#include "core/sched.h"
#include "fs/user.h"
#include "module/loader.h"

#include <linux/gpio/consumer.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/spi/spi.h>

#include "handset_bench.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace vesk;
using namespace vesk::handset;
using namespace vesk::bench;
namespace img = vesk::hw::bcm4775;

// A handset with a firmware directory of its own holding a patch of `kib` KiB.
struct Handset {
	std::string dir;
	size_t blob_bytes = 0;
	std::unique_ptr<Machine> m;
	hw::Bcm4775 *hub = nullptr;

	std::string start(size_t kib, const std::string &args = "", bool polling = false)
	{
		char tmpl[] = "/tmp/vesk-hubbench-XXXXXX";
		if (!mkdtemp(tmpl))
			return "no temporary directory";
		dir = tmpl;
		static const size_t sizes[] = {200, 56, 1000, 13, 600, 120, 200, 200};
		std::vector<uint8_t> blob = img::records(img::image(kib * 1024 - img::IMAGE_HEADER), img::RAM_BASE, sizes);
		blob_bytes = blob.size();
		std::filesystem::create_directories(dir + "/brcm");
		std::ofstream(dir + "/brcm/motionhub.patch")
			<< img::patch_text(img::ASIC_VERSION, img::RAM_BASE, blob, blob.size());
		KernelConfig config;
		config.firmware_dir = dir;
		m = std::make_unique<Machine>(config);
		std::string err;
		if (!m->load_board(VESK_BOARD_DTB, err))
			return err;
		m->set_knob({"decon0", "te_stops", "1"});
		m->set_knob({"hub", "ack_delay_ms", "0"});
		if (m->boot())
			return "boot failed";
		hub = hub_chip(*m);
		if (polling && !hog_host_req())
			return "host-req's interrupt could not be taken";
		if (!hub || modprobe("motionhub", args))
			return "loading motionhub failed";
		return {};
	}
	// Takes host-req's interrupt first, so that motionhub polls.
	int hog_irq = 0;
	bool hog_host_req()
	{
		struct device *dev = bus_find_device_by_name(&spi_bus_type, nullptr, "spi3.0");
		if (!dev)
			return false;
		put_device(dev);
		struct gpio_desc *line = gpiod_get(dev, "host-req", GPIOD_IN);
		if (IS_ERR(line))
			return false;
		int irq = gpiod_to_irq(line);
		gpiod_put(line);
		auto handler = [](int, void *) { return IRQ_HANDLED; };
		if (irq <= 0 || request_irq(irq, handler, IRQF_TRIGGER_RISING, "other", this))
			return false;
		hog_irq = irq;
		return true;
	}
	~Handset()
	{
		if (hog_irq) {
			rmmod("motionhub");
			free_irq(hog_irq, this);
		}
		m.reset();
		if (!dir.empty())
			std::filesystem::remove_all(dir);
	}
};

void BM_PatchDownloadGoodput(benchmark::State &state)
{
	const size_t kib = (size_t)state.range(0);
	const unsigned spi_hz = (unsigned)state.range(1);
	double ratio = 0, limit = 0, busy = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start(kib, "spi_hz=" + std::to_string(spi_hz))))
			return;
		auto *bus = dynamic_cast<hw::ExynosSpi *>(h.m->model("spi"));
		if (!bus) {
			state.SkipWithError("no SPI controller for the hub");
			return;
		}
		// From the ROM's version request, the first reliable frame, to the jump.
		uint64_t t0 = 0, t1 = 0, w0 = 0, w1 = 0;
		for (uint64_t t = 0; t < 120 * SECOND && !t1; t += MS / 10) {
			h.m->run_for(MS / 10);
			if (!t0 && !h.hub->reliable_frames().empty()) {
				t0 = sched().now();
				w0 = bus->words_shifted();
			}
			if (h.hub->jumps()) {
				t1 = sched().now();
				w1 = bus->words_shifted();
			}
		}
		if (!t0 || !t1 || h.hub->patch_bytes() != kib * 1024) {
			state.SkipWithError("the patch did not arrive");
			return;
		}
		double seconds = (double)(t1 - t0) / SECOND, wire = (double)(w1 - w0);
		ratio += (double)h.blob_bytes / seconds / (spi_hz / 8.0);
		limit += (double)h.blob_bytes / wire;
		busy += wire / seconds / (spi_hz / 8.0);
	}
	state.counters["goodput_over_wire"] = benchmark::Counter(ratio, benchmark::Counter::kAvgIterations);
	state.counters["protocol_limit"] = benchmark::Counter(limit, benchmark::Counter::kAvgIterations);
	state.counters["bus_busy"] = benchmark::Counter(busy, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PatchDownloadGoodput)->Args({64, 1000000})->Args({64, 8000000})->Unit(benchmark::kMillisecond);

void BM_IdleHubVirtualHour(benchmark::State &state)
{
	double real = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start(24)))
			return;
		h.m->run_for(3 * SECOND);
		if (h.hub->mode() != hw::Bcm4775::Mode::firmware) {
			state.SkipWithError("the hub did not boot");
			return;
		}
		auto r0 = std::chrono::steady_clock::now();
		h.m->run_for(3600 * SECOND);
		real += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
	}
	state.counters["real_s_per_virtual_hour"] = benchmark::Counter(real, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleHubVirtualHour)->Iterations(1)->Unit(benchmark::kSecond);

// A reader blocked on the compass stream, noting how long after the hub
// queued each compass sample its scan reached user space.
struct StreamReader {
	hw::Bcm4775 *hub;
	std::string node;
	bool stop = false;
	std::vector<uint64_t> latency_ns;

	static int run(void *arg)
	{
		auto *r = static_cast<StreamReader *>(arg);
		User u;
		int fd = u.open(r->node, O_RDONLY);
		uint8_t scan[16];
		while (!r->stop && fd >= 0 && u.read(fd, scan, sizeof(scan)) == (ssize_t)sizeof(scan))
			r->latency_ns.push_back(sched().now() - r->hub->last_sample_ns(4));
		if (fd >= 0)
			u.close(fd);
		return 0;
	}
};

// Starts the compass stream and its reader; empty on success.
std::string stream_compass(Handset &h, StreamReader &r)
{
	h.m->run_for(3 * SECOND);
	User u;
	std::string dir;
	for (const auto &d : u.glob("/sys/bus/iio/devices/iio:device*"))
		if (u.read_file(d + "/name") == "bcm4775-compass\n")
			dir = d;
	if (dir.empty())
		return "no compass device";
	for (auto [file, value] : {std::pair{"/scan_elements/in_rot_from_north_magnetic_tilt_comp_en", "1"},
				   {"/scan_elements/in_timestamp_en", "1"},
				   {"/buffer/enable", "1"}})
		if (u.write_file(dir + file, value))
			return std::string("cannot write ") + file;
	r.hub = h.hub;
	r.node = "/dev/" + dir.substr(dir.rfind('/') + 1);
	kthread_run(StreamReader::run, &r, "compass-reader");
	return {};
}

void BM_CompassSampleToScan(benchmark::State &state)
{
	const bool polling = state.range(0) != 0;
	double mean_us = 0, worst_us = 0;
	for (auto _ : state) {
		Handset h;
		StreamReader r;
		if (!set_up(state, h.start(24, "", polling)) || !set_up(state, stream_compass(h, r)))
			return;
		h.m->run_for(10 * SECOND);
		r.stop = true;
		if (r.latency_ns.size() < 90) {
			state.SkipWithError("the stream did not run");
			return;
		}
		uint64_t sum = 0, worst = 0;
		for (uint64_t ns : r.latency_ns) {
			sum += ns;
			worst = std::max(worst, ns);
		}
		mean_us += (double)sum / (double)r.latency_ns.size() / 1000;
		worst_us += (double)worst / 1000;
	}
	state.counters["mean_latency_us"] = benchmark::Counter(mean_us, benchmark::Counter::kAvgIterations);
	state.counters["worst_latency_us"] = benchmark::Counter(worst_us, benchmark::Counter::kAvgIterations);
	// One read of a sample's frame: the 3-byte poll and the fetch of about 40 bytes.
	state.counters["one_read_us"] = (3 + 3 + 40) * 8.0;
}
BENCHMARK(BM_CompassSampleToScan)->Arg(0)->Arg(1)->ArgName("polling")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CompassStreamingVirtualHour(benchmark::State &state)
{
	double real = 0;
	for (auto _ : state) {
		Handset h;
		StreamReader r;
		if (!set_up(state, h.start(24)) || !set_up(state, stream_compass(h, r)))
			return;
		auto r0 = std::chrono::steady_clock::now();
		h.m->run_for(3600 * SECOND);
		real += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
		r.stop = true;
		state.counters["scans"] = (double)r.latency_ns.size();
	}
	state.counters["real_s_per_virtual_hour"] = benchmark::Counter(real, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CompassStreamingVirtualHour)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
