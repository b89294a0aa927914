// How fast the panel output idles on the virtual clock: DECON0 and the panel
// with the trigger masked (only TE pulses at 60 Hz), and running continuously
// (a frame fetched and sent at every TE).
#include "machine.h"
#include "wiring/display.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using namespace vesk::handset;

void BM_DisplayIdle(benchmark::State &state)
{
	const uint64_t virtual_s = (uint64_t)state.range(0);
	const bool masked = state.range(1) != 0;
	double virtual_total = 0, real_total = 0;
	uint64_t te = 0, frames = 0;
	for (auto _ : state) {
		Machine m;
		std::string err;
		BoardNode node{{"samsung,exynos9820-decon-handover"},
			       "decon@19030000",
			       {{0x19030000, 0x10000, "decon"},
				{0x19070000, 0x1000, "idma-gf0"},
				{0x19080000, 0x100, "dsim"}},
			       {193},
			       {}};
		if (!m.attach(node, err)) {
			state.SkipWithError(err.c_str());
			return;
		}
		m.set_knob({"decon0", "trigger_masked", masked ? "1" : "0"});
		auto *out = static_cast<DisplayOutput *>(m.model("decon0"));
		auto t0 = std::chrono::steady_clock::now();
		m.run_for(virtual_s * 1'000'000'000ull);
		auto t1 = std::chrono::steady_clock::now();
		virtual_total += (double)virtual_s;
		real_total += std::chrono::duration<double>(t1 - t0).count();
		te += out->te_seen();
		frames += out->frames_started();
	}
	state.counters["virtual_s_per_real_s"] = virtual_total / real_total;
	state.counters["te"] = benchmark::Counter((double)te, benchmark::Counter::kAvgIterations);
	state.counters["frames"] = benchmark::Counter((double)frames, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_DisplayIdle)
	->ArgNames({"virtual_s", "masked"})
	->Args({3600, 1})
	->Args({10, 0})
	->Unit(benchmark::kMillisecond)
	->Iterations(1);

} // namespace
BENCHMARK_MAIN();
