// How fast an idle handset runs on the virtual clock: one 60 Hz interrupt
// source (the panel's TE) and a few kernel threads sleeping in loops.
#include <linux/delay.h>
#include <linux/kthread.h>

#include "core/kernel.h"
#include "core/sched.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

// The TE period in integer nanoseconds: 1e9 / 60 truncates to 16,666,666 ns, so the pulses fall
// behind true 60 Hz by well under a microsecond per virtual second.
constexpr uint64_t te_period_ns = 1'000'000'000ull / 60;

struct Idle {
	uint64_t irqs = 0;
	uint64_t wakeups = 0;
};

// Schedules one TE interrupt at absolute virtual time `at`; each firing counts itself between
// enter_hardirq and exit_hardirq, then re-arms at at + te_period_ns, so the chain keeps going for
// as long as the scheduler runs.
void arm_te(Idle *idle, uint64_t at)
{
	vesk::sched().add_event(at, vesk::EventClass::Hardware, [idle, at] {
		auto &s = vesk::sched();
		s.enter_hardirq();
		idle->irqs++;
		s.exit_hardirq();
		arm_te(idle, at + te_period_ns);
	});
}

struct Sleeper {
	Idle *idle;
	unsigned ms;
};

// One wakeup is counted per msleep until kthread_stop; in 60 virtual seconds the 100, 250, 1000
// and 5000 ms sleepers wake about 600, 240, 60 and 12 times.
int sleeper(void *data)
{
	auto *s = static_cast<Sleeper *>(data);
	while (!kthread_should_stop()) {
		msleep(s->ms);
		s->idle->wakeups++;
	}
	return 0;
}

void BM_IdleHandset(benchmark::State &state)
{
	const uint64_t virtual_s = (uint64_t)state.range(0);
	double virtual_total = 0, real_total = 0;
	uint64_t irqs = 0, wakeups = 0;
	for (auto _ : state) {
		vesk::Kernel kernel;
		Idle idle;
		Sleeper sleepers[] = {{&idle, 100}, {&idle, 250}, {&idle, 1000}, {&idle, 5000}};
		struct task_struct *tasks[4];
		for (int i = 0; i < 4; i++)
			tasks[i] = kthread_run(sleeper, &sleepers[i], "idle%d", i);
		// The first pulse comes one period in, not at zero, so 60 virtual seconds give about 3600
		// irqs.
		arm_te(&idle, te_period_ns);
		auto t0 = std::chrono::steady_clock::now();
		vesk::sched().run_until(virtual_s * 1'000'000'000ull);
		auto t1 = std::chrono::steady_clock::now();
		// The threads are stopped after t1, so their teardown is not in the timed span.
		for (auto *t : tasks)
			kthread_stop(t);
		virtual_total += (double)virtual_s;
		real_total += std::chrono::duration<double>(t1 - t0).count();
		irqs += idle.irqs;
		wakeups += idle.wakeups;
	}
	state.counters["virtual_s_per_real_s"] = virtual_total / real_total;
	state.counters["irqs"] = benchmark::Counter((double)irqs, benchmark::Counter::kAvgIterations);
	state.counters["wakeups"] = benchmark::Counter((double)wakeups, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_IdleHandset)->Arg(60)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
