// motionhub on the booted handset with the BCM4775 model: patch download
// goodput (blob bytes per virtual second over spi_hz / 8; aim >= 0.8 at
// 1 MHz with a hub that acknowledges at once), and the real time one virtual
// hour of an idle, booted hub takes.
#include "machine.h"
#include "wiring/hub.h"

#include "bcm4775/bcm4775.h"
#include "bcm4775/bcm4775_image.h"
#include "core/sched.h"
#include "module/loader.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace vesk;
using namespace vesk::handset;
namespace img = vesk::hw::bcm4775;

constexpr uint64_t MS = 1'000'000ull;
constexpr uint64_t SECOND = 1000 * MS;

// A handset with a firmware directory of its own holding a patch of `kib` KiB.
struct Handset {
	std::string dir;
	size_t blob_bytes = 0;
	std::unique_ptr<Machine> m;
	hw::Bcm4775 *hub = nullptr;

	std::string start(size_t kib, const std::string &args = "")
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
		if (!hub || modprobe("motionhub", args))
			return "loading motionhub failed";
		return {};
	}
	~Handset()
	{
		m.reset();
		if (!dir.empty())
			std::filesystem::remove_all(dir);
	}
};

void BM_PatchDownloadGoodput(benchmark::State &state)
{
	const size_t kib = (size_t)state.range(0);
	const unsigned spi_hz = (unsigned)state.range(1);
	double ratio = 0;
	for (auto _ : state) {
		Handset h;
		if (std::string e = h.start(kib, "spi_hz=" + std::to_string(spi_hz)); !e.empty()) {
			state.SkipWithError(e.c_str());
			return;
		}
		// From the ROM's version request, the first reliable frame, to the jump.
		uint64_t t0 = 0, t1 = 0;
		for (uint64_t t = 0; t < 120 * SECOND && !t1; t += MS / 10) {
			h.m->run_for(MS / 10);
			if (!t0 && !h.hub->reliable_frames().empty())
				t0 = sched().now();
			if (h.hub->jumps())
				t1 = sched().now();
		}
		if (!t0 || !t1 || h.hub->patch_bytes() != kib * 1024) {
			state.SkipWithError("the patch did not arrive");
			return;
		}
		double seconds = (double)(t1 - t0) / SECOND;
		ratio += (double)h.blob_bytes / seconds / (spi_hz / 8.0);
	}
	state.counters["goodput_over_wire"] = benchmark::Counter(ratio, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PatchDownloadGoodput)->Args({64, 1000000})->Args({64, 8000000})->Unit(benchmark::kMillisecond);

void BM_IdleHubVirtualHour(benchmark::State &state)
{
	double real = 0;
	for (auto _ : state) {
		Handset h;
		if (std::string e = h.start(24); !e.empty()) {
			state.SkipWithError(e.c_str());
			return;
		}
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

} // namespace

BENCHMARK_MAIN();
