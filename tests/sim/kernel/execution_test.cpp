// The execution core: virtual time, tasks, sleeping, timers and workqueues.
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/freezer.h>
#include <linux/hrtimer.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/timekeeping.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "core/sched.h"
#include "kernel_fixture.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using vesk::test::KernelTest;

// A sleeper thread's name and how long it sleeps in ms.
struct Sleeper {
	const char *name;
	unsigned int ms;
};

// Global so that capture-free thread and work lambdas can log. It points at the fixture's log or
// at a helper's local vector.
std::vector<std::string> *trace;

class Execution : public KernelTest {
protected:
	std::vector<std::string> log;
	void SetUp() override
	{
		KernelTest::SetUp();
		trace = &log;
	}
	void note(const std::string &what)
	{
		log.push_back(what + "@" + std::to_string(ktime_to_ms(ktime_get())));
	}
};

// Each thread sleeps its own time, and z with 0 ms logs at time 0. Virtual time jumps from
// deadline to deadline, so the main msleep(1000) ends exactly at 1000 ms.
TEST_F(Execution, SleepersWakeInDeadlineOrderAtExactVirtualTimes)
{
	// Static because each thread reads its entry through a pointer after the loop has moved on.
	static const Sleeper sleepers[] = {{"c", 300}, {"a", 100}, {"b", 200}, {"z", 0}};
	for (const auto &s : sleepers) {
		auto *t = kthread_run(
			[](void *data) {
				auto *sl = static_cast<const Sleeper *>(data);
				msleep(sl->ms);
				trace->push_back(std::string(sl->name) + "@" +
						 std::to_string(ktime_to_ms(ktime_get())));
				return 0;
			},
			(void *)&s, "sleeper-%s", s.name);
		ASSERT_FALSE(IS_ERR(t));
	}
	msleep(1000);
	EXPECT_EQ(log, (std::vector<std::string>{"z@0", "a@100", "b@200", "c@300"}));
	EXPECT_EQ(ktime_get(), 1000 * NSEC_PER_MSEC);
}

TEST_F(Execution, BusyWaitsAdvanceTheClockByTheirStep)
{
	// 250 µs + 40 ns + 2 ms is 2,250,040 ns. Each busy wait advances the clock by exactly its
	// length.
	udelay(250);
	ndelay(40);
	mdelay(2);
	EXPECT_EQ(ktime_get(), 250 * NSEC_PER_USEC + 40 + 2 * NSEC_PER_MSEC);
}

TEST_F(Execution, JiffiesStartNearTheWrapAndCompareAcrossIt)
{
	unsigned long start = jiffies;
	// jiffies starts at INITIAL_JIFFIES. The 301000 expected after 301 s shows one jiffy per ms
	// here, and time_after still holds once the count has gone past the 32-bit limit.
	EXPECT_EQ(start, INITIAL_JIFFIES);
	msleep(301 * 1000);
	EXPECT_GT(jiffies, 0xffffffffUL); /* past the 32-bit wrap */
	EXPECT_TRUE(time_after(jiffies, start));
	EXPECT_EQ(jiffies - start, 301000UL);
}

std::vector<std::string> run_interleaving(uint64_t seed)
{
	// Builds a fresh kernel with the given seed. Four threads each log three entries and yield in
	// between; msleep(10) lets all of them finish, then the resulting order is returned.
	vesk::Kernel k(vesk::KernelConfig{.seed = seed});
	std::vector<std::string> out;
	trace = &out;
	static const char *names[] = {"p", "q", "r", "s"};
	for (const char *n : names)
		kthread_run(
			[](void *data) {
				for (int i = 0; i < 3; i++) {
					trace->push_back(std::string((const char *)data) + std::to_string(i));
					yield();
				}
				return 0;
			},
			(void *)n, "%s", n);
	msleep(10);
	return out;
}

TEST_F(Execution, TheSameSeedReplaysTheSameInterleaving)
{
	// Releases the fixture's kernel before each helper builds its own vesk::Kernel.
	kernel_.reset();
	auto first = run_interleaving(7);
	EXPECT_EQ(first, run_interleaving(7));
	EXPECT_EQ(first.size(), 12u);
	bool differs = false;
	// At least one of seeds 8 to 15 must give an order other than seed 7's.
	for (uint64_t seed = 8; seed < 16 && !differs; seed++)
		differs = run_interleaving(seed) != first;
	EXPECT_TRUE(differs) << "the seed never changed the interleaving";
}

// Taken by the threads in run_unlocks and in the schedule-hash test.
DEFINE_MUTEX(shake_lock);

// Threads that only take and drop a lock: without shaking each runs to its
// end; shaking lets an unlock hand over, and the seed picks who runs next.
std::vector<std::string> run_unlocks(uint64_t seed, bool shake)
{
	vesk::Kernel k(vesk::KernelConfig{.seed = seed, .shake = shake});
	std::vector<std::string> out;
	trace = &out;
	static const char *names[] = {"p", "q", "r"};
	for (const char *n : names)
		kthread_run(
			[](void *data) {
				for (int i = 0; i < 3; i++) {
					// Three lock, log, unlock rounds per thread. Sorted, any run must give
					// in_order, whichever order the scheduler chose.
					mutex_lock(&shake_lock);
					trace->push_back(std::string((const char *)data) + std::to_string(i));
					mutex_unlock(&shake_lock);
				}
				return 0;
			},
			(void *)n, "%s", n);
	msleep(10);
	return out;
}

TEST_F(Execution, ShakingSwitchesAtUnlocksAsTheSeedSays)
{
	kernel_.reset();
	const std::vector<std::string> in_order = {"p0", "p1", "p2", "q0", "q1", "q2", "r0", "r1", "r2"};
	std::set<std::vector<std::string>> seen;
	// For each seed the calm and shaken runs must both log all nine entries, and a shaken run must
	// replay identically. Over 16 seeds at least 4 distinct shaken orders must appear.
	for (uint64_t seed = 1; seed <= 16; seed++) {
		auto calm = run_unlocks(seed, false);
		auto sorted = calm;
		std::sort(sorted.begin(), sorted.end());
		EXPECT_EQ(sorted, in_order);
		auto shaken = run_unlocks(seed, true);
		EXPECT_EQ(shaken, run_unlocks(seed, true)) << "seed " << seed << " did not replay";
		sorted = shaken;
		std::sort(sorted.begin(), sorted.end());
		EXPECT_EQ(sorted, in_order);
		seen.insert(shaken);
	}
	EXPECT_GE(seen.size(), 4u) << "shaking hardly changed the interleaving";
}

// The schedule hash a failing run prints identifies its interleaving.
TEST_F(Execution, TheScheduleHashIsAPureFunctionOfTheSeed)
{
	kernel_.reset();
	// Two shaken threads run for 10 ms, then the scheduler's trace hash is read. The same seed
	// must give the same hash, and 8 seeds must give more than one.
	auto hash_of = [](uint64_t seed) {
		vesk::Kernel k(vesk::KernelConfig{.seed = seed, .shake = true});
		std::vector<std::string> out;
		trace = &out;
		for (int t = 0; t < 2; t++)
			kthread_run(
				[](void *) {
					for (int i = 0; i < 3; i++) {
						mutex_lock(&shake_lock);
						trace->push_back("x");
						mutex_unlock(&shake_lock);
					}
					return 0;
				},
				nullptr, "t%d", t);
		msleep(10);
		return vesk::sched().trace_hash();
	};
	std::set<uint64_t> hashes;
	for (uint64_t seed = 1; seed <= 8; seed++) {
		uint64_t h = hash_of(seed);
		EXPECT_EQ(h, hash_of(seed)) << "seed " << seed;
		hashes.insert(h);
	}
	EXPECT_GT(hashes.size(), 1u);
}

TEST_F(Execution, CompletionTimeoutsReportTheTimeLeft)
{
	static struct completion done;
	init_completion(&done);
	// Nobody completes, so the wait returns 0 after the full 50 ms. The completer then fires 20 ms
	// into the next 100-jiffy wait, which leaves 80.
	EXPECT_EQ(wait_for_completion_timeout(&done, msecs_to_jiffies(50)), 0UL);
	EXPECT_EQ(ktime_get(), 50 * NSEC_PER_MSEC);

	kthread_run(
		[](void *) {
			msleep(20);
			complete(&done);
			return 0;
		},
		nullptr, "completer");
	EXPECT_EQ(wait_for_completion_timeout(&done, msecs_to_jiffies(100)), 80UL);

	// complete_all keeps the completion done for any number of waits until reinit_completion,
	// after which try_wait fails.
	complete_all(&done);
	wait_for_completion(&done);
	wait_for_completion(&done); /* stays done */
	reinit_completion(&done);
	EXPECT_FALSE(try_wait_for_completion(&done));
}

TEST_F(Execution, WaitEventTimeoutSeesTheConditionSetByAnotherTask)
{
	static DECLARE_WAIT_QUEUE_HEAD(wq);
	static bool flag;
	flag = false;
	kthread_run(
		[](void *) {
			msleep(30);
			flag = true;
			wake_up(&wq);
			return 0;
		},
		nullptr, "setter");
	// The setter wakes the queue at 30 ms, so 100 - 30 = 70 jiffies remain. The second wait has no
	// waker and times out with 0.
	long left = wait_event_timeout(wq, flag, msecs_to_jiffies(100));
	EXPECT_EQ(left, 70);
	flag = false;
	EXPECT_EQ(wait_event_timeout(wq, flag, msecs_to_jiffies(10)), 0);
}

TEST_F(Execution, PeriodicHrtimerForwardsWithoutDrift)
{
	static struct hrtimer timer;
	static std::vector<s64> fired;
	fired.clear();
	hrtimer_setup(
		&timer,
		[](struct hrtimer *t) {
			fired.push_back(ktime_get());
			EXPECT_TRUE(in_hardirq());
			// Forwarding steps from the previous expiry, not from the time the callback runs, so
			// firings land on exact multiples of 16 ms. It restarts until four firings are
			// recorded.
			hrtimer_forward_now(t, ms_to_ktime(16));
			return fired.size() < 4 ? HRTIMER_RESTART : HRTIMER_NORESTART;
		},
		CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_start(&timer, ms_to_ktime(16), HRTIMER_MODE_REL);
	msleep(200);
	EXPECT_EQ(fired, (std::vector<s64>{16000000, 32000000, 48000000, 64000000}));
	EXPECT_FALSE(hrtimer_active(&timer));
}

TEST_F(Execution, HrtimerWaitsWhileInterruptsAreOff)
{
	static struct hrtimer timer;
	static std::vector<s64> fired;
	fired.clear();
	hrtimer_setup(
		&timer,
		[](struct hrtimer *t) {
			fired.push_back(ktime_get());
			hrtimer_forward_now(t, ms_to_ktime(1));
			return HRTIMER_RESTART;
		},
		CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	// A 1 ms periodic timer. Only the 1 ms firing is seen by the end of the 2 ms sleep.
	hrtimer_start(&timer, ms_to_ktime(1), HRTIMER_MODE_REL);
	msleep(2);
	ASSERT_EQ(fired, (std::vector<s64>{1000000}));
	// A 10 ms busy wait with interrupts off: the tick that came due waits for them, once.
	local_irq_disable();
	// The clock moves from 2 to 12 ms with interrupts off. On enable the callback runs once at 12
	// ms, and forwarding from now puts the next expiry at 13 ms.
	udelay(10000);
	EXPECT_EQ(fired.size(), 1u);
	local_irq_enable();
	msleep(2);
	EXPECT_EQ(fired, (std::vector<s64>{1000000, 12000000, 13000000}));
	// Cancelled while it waits, it does not run.
	local_irq_disable();
	// A firing comes due during the 1.5 ms with interrupts off, but the cancel removes it before
	// it can run.
	udelay(1500);
	hrtimer_cancel(&timer);
	local_irq_enable();
	EXPECT_EQ(fired.size(), 3u);
	EXPECT_FALSE(hrtimer_active(&timer));
}

// One delayed-work scenario: act queues or changes the item, and expect_runs_ms lists the virtual
// ms of each run.
struct WorkCase {
	const char *name;
	void (*act)(struct delayed_work *);
	std::vector<s64> expect_runs_ms;
};

std::vector<s64> *runs;

void PrintTo(const WorkCase &c, std::ostream *os)
{
	*os << c.name;
}

class DelayedWork : public KernelTest, public ::testing::WithParamInterface<WorkCase> {};

TEST_P(DelayedWork, RunsWhenItsTimerSays)
{
	// Delays are in jiffies, which equal ms here. After act, one second of virtual time is enough
	// for any run to happen.
	static struct delayed_work dw;
	std::vector<s64> seen;
	runs = &seen;
	INIT_DELAYED_WORK(&dw, [](struct work_struct *) { runs->push_back(ktime_to_ms(ktime_get())); });
	GetParam().act(&dw);
	msleep(1000);
	EXPECT_EQ(seen, GetParam().expect_runs_ms);
}

INSTANTIATE_TEST_SUITE_P(
	Workqueue, DelayedWork,
	::testing::Values(
		WorkCase{"queued", [](auto *dw) { queue_delayed_work(system_wq, dw, 100); }, {100}},
		WorkCase{"queued_twice_keeps_first",
			 [](auto *dw) {
				 queue_delayed_work(system_wq, dw, 100);
				 // Queueing an already pending item returns false and keeps the 100 jiffy delay.
				 EXPECT_FALSE(queue_delayed_work(system_wq, dw, 10));
			 },
			 {100}},
		WorkCase{"modified_moves_it",
			 [](auto *dw) {
				 queue_delayed_work(system_wq, dw, 100);
				 // Returns true because the item was pending, and moves its run to 300.
				 EXPECT_TRUE(mod_delayed_work(system_wq, dw, 300));
			 },
			 {300}},
		WorkCase{"cancelled",
			 [](auto *dw) {
				 queue_delayed_work(system_freezable_wq, dw, 100);
				 // Returns true because it was pending, and the item never runs.
				 EXPECT_TRUE(cancel_delayed_work_sync(dw));
			 },
			 {}},
		WorkCase{"flushed_runs_now",
			 [](auto *dw) {
				 queue_delayed_work(system_dfl_wq, dw, 500);
				 msleep(5);
				 // Flushing a pending delayed item runs it at once, at 5 ms instead of 500.
				 flush_delayed_work(dw);
			 },
			 {5}}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Execution, ASleepingWorkItemDoesNotHoldUpTheQueue)
{
	static struct work_struct slow, quick;
	INIT_WORK(&slow, [](struct work_struct *) {
		msleep(100);
		trace->push_back("slow@" + std::to_string(ktime_to_ms(ktime_get())));
	});
	INIT_WORK(&quick, [](struct work_struct *) {
		trace->push_back("quick@" + std::to_string(ktime_to_ms(ktime_get())));
	});
	// slow sleeps 100 ms inside its work function. quick, queued at 1 ms on the same queue, still
	// runs at 1 ms.
	queue_work(system_wq, &slow);
	msleep(1);
	queue_work(system_wq, &quick);
	flush_work(&slow);
	EXPECT_EQ(log, (std::vector<std::string>{"quick@1", "slow@100"}));
}

TEST_F(Execution, KthreadStopReturnsTheThreadsResult)
{
	auto *t = kthread_run(
		[](void *) {
			// The loop sleeps 10 ms at a time. kthread_stop sets the stop flag and wakes it, and
			// the thread's 42 becomes kthread_stop's result.
			while (!kthread_should_stop()) {
				set_current_state(TASK_INTERRUPTIBLE);
				schedule_timeout(msecs_to_jiffies(10));
			}
			return 42;
		},
		nullptr, "loop");
	msleep(55);
	EXPECT_EQ(kthread_stop(t), 42);
	// Created but never woken, this thread has not run, so stopping it returns -EINTR.
	auto *never = kthread_create([](void *) { return 1; }, nullptr, "never");
	EXPECT_EQ(kthread_stop(never), -EINTR);
}

// kthread_stop() wakes a thread that waits on a queue for a condition that
// includes kthread_should_stop(), with or without a time-out.
TEST_F(Execution, KthreadStopWakesAThreadWaitingOnAQueue)
{
	static wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	// One round waits without a time-out and one with 100000 jiffies. tmo is static so the
	// capture-free lambda can read it.
	for (long timeout : {-1L, 100000L}) {
		static long tmo;
		tmo = timeout;
		auto *t = kthread_run(
			[](void *) {
				set_freezable();
				if (tmo < 0)
					(void)wait_event_freezable(wq, kthread_should_stop());
				else
					wait_event_freezable_timeout(wq, kthread_should_stop(), tmo);
				return 7;
			},
			nullptr, "waiter");
		msleep(5);
		u64 t0 = ktime_get_ns();
		EXPECT_EQ(kthread_stop(t), 7);
		// Stopping must take under 1 ms of virtual time, so the waiter was woken by kthread_stop
		// and not by its time-out.
		EXPECT_LT(ktime_get_ns() - t0, 1000000u) << timeout;
	}
}

} // namespace
