// The Wi-Fi channel across sleep on the booted handset: the virtual time a
// deep resume takes from its start to the end of the Wi-Fi driver's hot
// resume, against its floor (the PERST# wait, link training and the D0
// inform); and the wakes per virtual hour when the air carries one unicast
// and twenty multicast frames a minute for the handset. The bootloader's
// picture keeps scanning out through every suspend to idle (no display
// driver is loaded), so most of that run's real time is the DECON model's
// 60 Hz fetch. And the real time of the wifi-deep scenario against that of
// the sleep scenario over the same virtual sleep (target: 2 at most): the SoC
// is off in suspend to RAM, so nothing should scan out.
#include "machine.h"
#include "options.h"
#include "scenario_registry.h"
#include "wiring/wifi.h"

#include "bcm4375/bcm4375.h"
#include "core/sched.h"
#include "fs/user.h"
#include "module/loader.h"
#include "pcie/exynos_pcie.h"
#include "printk/dyndbg.h"
#include "printk/log.h"

#include <linux/suspend.h>

#include "handset_bench.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace vesk;
using namespace vesk::handset;
using namespace vesk::bench;

// The floor's parts: radiolane's shortest wait after PERST# is released, the
// model's link training, and the D0 inform (a doorbell, no answer to wait for).
constexpr uint64_t PERST_WAIT_NS = 18 * MS;

struct Handset {
	std::unique_ptr<Machine> m = std::make_unique<Machine>(with_firmware());
	hw::Bcm4375 *chip = nullptr;

	std::string start()
	{
		if (std::string err = boot_board(*m); !err.empty())
			return err;
		dyndbg_enable_site("pcie.cpp", 0, true); // the hot resume's trace
		if (modprobe("brcmfmac", "host_wake=gpa2:3") || modprobe("radiolane"))
			return "loading the Wi-Fi modules failed";
		m->run_for(SECOND);
		chip = wifi_chip(*m);
		if (!chip || !chip->firmware_running())
			return "the Wi-Fi firmware is not running";
		return {};
	}
	int sleep(const char *state, uint64_t wake_after_ns)
	{
		uint64_t at = sched().now() + wake_after_ns;
		sched().add_event(at, EventClass::Hardware, [] { pm_system_wakeup(); });
		return User().write_file("/sys/power/state", state);
	}
};

const LogRecord *last_record(const std::string &text)
{
	const auto &r = log().records;
	for (auto it = r.rbegin(); it != r.rend(); ++it)
		if (it->text.find(text) != std::string::npos)
			return &*it;
	return nullptr;
}

void BM_DeepResume(benchmark::State &state)
{
	double taken = 0, floor = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start()))
			return;
		if (User().write_file("/sys/power/mem_sleep", "deep") || h.sleep("mem", SECOND)) {
			state.SkipWithError("the deep sleep failed");
			return;
		}
		const LogRecord *start = last_record("PM: resume from suspend-to-RAM");
		const LogRecord *end = last_record("brcmf_pcie_pm_leave_D3: Hot resume, continue");
		if (!start || !end || !last_record("firmware running")) {
			state.SkipWithError("no hot resume after the deep sleep");
			return;
		}
		taken += (double)(end->ts_ns - start->ts_ns);
		floor += (double)(PERST_WAIT_NS + hw::Exynos9820Pcie::TRAIN_NS);
	}
	state.counters["resume_ms"] = benchmark::Counter(taken / 1e6, benchmark::Counter::kAvgIterations);
	state.counters["floor_ms"] = benchmark::Counter(floor / 1e6, benchmark::Counter::kAvgIterations);
	state.counters["ratio"] = taken / floor; // target: 1.2 at most
}

void BM_WakesPerHour(benchmark::State &state)
{
	const uint64_t hour = (uint64_t)state.range(0) * SECOND;
	double wakes = 0, real_s = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start()))
			return;
		uint64_t t0 = sched().now();
		hw::Bcm4375 *chip = h.chip;
		// 20 multicast frames a minute, one unicast frame half-way through each minute
		for (uint64_t t = 3 * SECOND; t <= hour; t += 3 * SECOND)
			sched().add_event(t0 + t, EventClass::Hardware,
					  [chip] { chip->receive_frame({0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}); });
		for (uint64_t t = 31 * SECOND; t <= hour; t += 60 * SECOND)
			sched().add_event(t0 + t, EventClass::Hardware,
					  [chip] { chip->receive_frame({0x02, 0x1a, 0x11, 0x42, 0x07, 0x9c}); });
		auto r0 = std::chrono::steady_clock::now();
		unsigned n = 0;
		while (sched().now() < t0 + hour) {
			// asleep until a frame wakes it or the hour is over; then awake a second
			int err = h.sleep("freeze", t0 + hour - sched().now());
			std::string irq = User().read_file("/sys/power/pm_wakeup_irq");
			if (!err && sched().now() < t0 + hour && !irq.empty())
				n++;
			h.m->run_for(SECOND);
		}
		real_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
		wakes += n * (3600.0 * SECOND / (double)hour);
	}
	state.counters["wakes_per_virtual_hour"] = benchmark::Counter(wakes, benchmark::Counter::kAvgIterations);
	state.counters["real_s"] = benchmark::Counter(real_s, benchmark::Counter::kAvgIterations);
}

// Real seconds one run of a scenario takes, its output thrown away; < 0 when
// it failed.
double scenario_real_s(const std::string &name, uint64_t sleep_ns)
{
	char tmpl[] = "/tmp/vesk-sleepbench-XXXXXX";
	if (!mkdtemp(tmpl))
		return -1;
	Options opts;
	opts.scenario = name;
	opts.for_ns = sleep_ns;
	opts.png_dir = opts.wav_dir = tmpl;
	KernelConfig config = with_firmware();
	config.cmdline = opts.cmdline;
	std::fflush(stdout);
	int saved = dup(STDOUT_FILENO), null = open("/dev/null", O_WRONLY);
	dup2(null, STDOUT_FILENO);
	auto t0 = std::chrono::steady_clock::now();
	int status = 1;
	{
		Machine m(config);
		const Scenario *sc = find_scenario(name);
		if (sc && boot_board(m).empty())
			status = sc->run(m, opts);
	}
	double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	std::fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	close(saved);
	close(null);
	std::filesystem::remove_all(tmpl);
	return status ? -1 : real;
}

void BM_DeepAgainstIdleSleep(benchmark::State &state)
{
	const uint64_t sleep_ns = (uint64_t)state.range(0) * SECOND;
	double deep = 0, idle = 0;
	for (auto _ : state) {
		double d = scenario_real_s("wifi-deep", sleep_ns), i = scenario_real_s("sleep", sleep_ns);
		if (d < 0 || i < 0) {
			state.SkipWithError("a scenario failed");
			return;
		}
		deep += d;
		idle += i;
	}
	state.counters["wifi_deep_real_s"] = benchmark::Counter(deep, benchmark::Counter::kAvgIterations);
	state.counters["sleep_real_s"] = benchmark::Counter(idle, benchmark::Counter::kAvgIterations);
	state.counters["ratio"] = idle > 0 ? deep / idle : 0; // target: 2 at most
}

BENCHMARK(BM_DeepResume)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DeepAgainstIdleSleep)->ArgNames({"virtual_s"})->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WakesPerHour)->ArgNames({"virtual_s"})->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
BENCHMARK_MAIN();
