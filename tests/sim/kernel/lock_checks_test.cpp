// The lock checker: a small driver's one lock taken from each context the
// kernel runs code in, reported from the usage pattern alone.
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/completion.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/of_irq.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/workqueue.h>

#include "fs/user.h"
#include "irq/gic.h"
#include "kernel_fixture.h"
#include "of/of_tree.h"

#include <fcntl.h>

#include <string>

namespace {

using vesk::test::KernelTest;

// run() raises this line to fire the interrupt, and each top half lowers it before returning. A
// level-high line left asserted would raise the interrupt again as soon as the handler finished.
constexpr unsigned GADGET_SPI = 195; // level high

// Where the driver's callback runs.
enum class Callback { Irq, IrqThread, Timer, Hrtimer, Work, DelayedWork, FileOp };
// What a callback does wrong, or how process context takes the lock.
enum class Misdeed { None, KeepLock, KeepPreempt, Sleep };

// Holds every lock and callback object of the one driver. The callbacks get no pointer to it and
// reach it through the_gadget, so only the gadget that pointer names ever has callbacks run. The
// second gadget in the Nesting test only has its mutexes taken.
struct Gadget {
	spinlock_t lock;
	struct mutex mutex;
	struct mutex other;
	struct timer_list timer;
	struct hrtimer hrtimer;
	struct work_struct work;
	struct delayed_work dwork;
	struct miscdevice misc;
	// Zero until run() first requests the interrupt; TearDown frees it only when it is set.
	unsigned int irq = 0;
	// Set by WaitUnderLock for work. Callbacks that may sleep then take the mutex instead of the
	// spinlock, so the mutex held by the waiter closes a cycle.
	bool work_takes_mutex = false;
	Misdeed misdeed = Misdeed::None;
	// Counts finished callbacks; run() waits for it to grow.
	int runs = 0;
	// Cleared when a callback starts and set when it ends. CancelRunning uses it to see that a
	// callback is still under way, and then that the cancel waited for it.
	bool done = false;
};

// SetUp sets this before anything can fire. The kthread lambdas read it too, since they are
// captureless and get a null argument.
Gadget *the_gadget;

// Every callback of the gadget does the same: takes its lock (the mutex, for
// work that sleeps), and misbehaves as told.
void callback_body(bool may_sleep)
{
	Gadget *g = the_gadget;
	// Cleared first so that done reads false while the body sleeps under Misdeed::Sleep.
	g->done = false;
	// Only the contexts that may sleep (the irq thread, work and the file read) ever take the
	// mutex. The atomic ones always use the spinlock.
	if (may_sleep && g->work_takes_mutex) {
		mutex_lock(&g->mutex);
		mutex_unlock(&g->mutex);
	} else if (g->misdeed != Misdeed::KeepLock) {
		// Skipped under KeepLock, so the acquisition in the switch is the lock's only one in this
		// call and the lock is still held at return.
		spin_lock(&g->lock);
		spin_unlock(&g->lock);
	}
	switch (g->misdeed) {
	case Misdeed::KeepLock:
		// Left held on return. LeftHeld expects a report that names this site, and then clears the
		// lock by hand.
		spin_lock(&g->lock);
		break;
	case Misdeed::KeepPreempt:
		// Left raised on return, so the preempt count differs from the count the callback was
		// entered with.
		preempt_disable();
		break;
	case Misdeed::Sleep:
		// Sleeps 10 ms. This is a bug of its own in the atomic contexts, and it is the time
		// CancelRunning uses to catch the callback mid-run.
		msleep(10);
		break;
	case Misdeed::None:
		break;
	}
	// Counted only after the misdeed, so run() does not return before a sleeping callback
	// finishes.
	g->runs++;
	g->done = true;
}

// Top half that does the whole job in hard interrupt context.
irqreturn_t gadget_irq(int, void *)
{
	vesk::irq::set_line(GADGET_SPI, false);
	callback_body(false);
	return IRQ_HANDLED;
}

// Top half for the threaded case. It only lowers the line and hands the body to gadget_irq_thread;
// IRQF_ONESHOT keeps the line masked until the thread returns.
irqreturn_t gadget_irq_wake(int, void *)
{
	vesk::irq::set_line(GADGET_SPI, false);
	return IRQ_WAKE_THREAD;
}

// Runs in process context, so the body may sleep and take the mutex. A plain spin_lock here
// conflicts with nothing, as the irq_thread_and_spin_lock case expects.
irqreturn_t gadget_irq_thread(int, void *)
{
	callback_body(true);
	return IRQ_HANDLED;
}

void gadget_timer(struct timer_list *)
{
	callback_body(false);
}

// Started in HRTIMER_MODE_REL_HARD, so it runs in hard interrupt context like the top half. It
// returns NORESTART, so it fires once per start.
enum hrtimer_restart gadget_hrtimer(struct hrtimer *)
{
	callback_body(false);
	return HRTIMER_NORESTART;
}

// Shared by the plain and the delayed work item, so reports name both by this function.
void gadget_work(struct work_struct *)
{
	callback_body(true);
}

// Reached synchronously from the read system call. It reads no data and returns 0, since only the
// context it runs in matters.
ssize_t gadget_read(struct file *, char *, size_t, loff_t *)
{
	callback_body(true);
	return 0;
}

const struct file_operations gadget_fops = {
	.owner = nullptr,
	.read = gadget_read,
};

// Fixture with one gadget per test. The gadget is set up after the kernel fixture and torn down
// before it.
class LockCheck : public KernelTest {
protected:
	Gadget g;

	void SetUp() override
	{
		KernelTest::SetUp();
		// gadget_irq_line looks its node up in this tree.
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/variant-board.dtb"), 0);
		// Published before init, so any callback finds this test's gadget.
		the_gadget = &g;
		init(g);
	}
	void TearDown() override
	{
		// Releases only what run() registered, and does so before the kernel fixture tears down.
		if (g.irq)
			free_irq(g.irq, &g);
		if (g.misc.fops)
			misc_deregister(&g.misc);
		KernelTest::TearDown();
	}

	// Every gadget is set up by this one function: their locks share classes.
	static void init(Gadget &d)
	{
		// Reports name these locks by the expression written here, such as &d.lock and &d.mutex,
		// as the expected texts show. Locks of any other gadget set up here get the same names.
		spin_lock_init(&d.lock);
		mutex_init(&d.mutex);
		mutex_init(&d.other);
		// Flags 0 makes a plain timer whose callback runs in softirq context, which matches the
		// SOFTIRQ usages the tests expect.
		timer_setup(&d.timer, gadget_timer, 0);
		// HARD mode puts the callback in hard interrupt context, hence the HARDIRQ usages expected
		// for the hrtimer.
		hrtimer_setup(&d.hrtimer, gadget_hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
		INIT_WORK(&d.work, gadget_work);
		INIT_DELAYED_WORK(&d.dwork, gadget_work);
	}

	// Maps the display node's first interrupt to an interrupt number, then drops the node
	// reference the lookup took.
	unsigned int gadget_irq_line()
	{
		device_node *np = of_find_node_by_path("/soc@0/decon@19050000");
		unsigned int irq = (unsigned int)of_irq_get(np, 0);
		of_node_put(np);
		return irq;
	}

	// Runs the callback once, in its own context, and lets it finish.
	void run(Callback cb)
	{
		int runs = g.runs; // a file operation has run before the switch ends
		switch (cb) {
		// The handler is requested once per test; each later run only raises the line.
		case Callback::Irq:
			if (!g.irq) {
				g.irq = gadget_irq_line();
				ASSERT_EQ(request_irq(g.irq, gadget_irq, 0, "gadget", &g), 0);
			}
			vesk::irq::set_line(GADGET_SPI, true);
			break;
		case Callback::IrqThread:
			if (!g.irq) {
				g.irq = gadget_irq_line();
				ASSERT_EQ(request_threaded_irq(g.irq, gadget_irq_wake, gadget_irq_thread, IRQF_ONESHOT,
							       "gadget", &g),
					  0);
			}
			vesk::irq::set_line(GADGET_SPI, true);
			break;
		case Callback::Timer:
			// Expires at the next tick.
			mod_timer(&g.timer, jiffies + 1);
			break;
		case Callback::Hrtimer:
			// 1 ms relative expiry, in hard mode like the setup.
			hrtimer_start(&g.hrtimer, ms_to_ktime(1), HRTIMER_MODE_REL_HARD);
			break;
		case Callback::Work:
			schedule_work(&g.work);
			break;
		case Callback::DelayedWork:
			// Waits one tick of delay before the work is queued.
			schedule_delayed_work(&g.dwork, 1);
			break;
		case Callback::FileOp: {
			// A set fops marks the device as registered, both for later runs and for TearDown.
			if (!g.misc.fops) {
				g.misc = {.minor = MISC_DYNAMIC_MINOR, .name = "gadget", .fops = &gadget_fops};
				ASSERT_EQ(misc_register(&g.misc), 0);
			}
			// The read reaches gadget_read synchronously inside this task's system call, so runs
			// has already grown before the wait loop.
			vesk::User u;
			int fd = u.open("/dev/gadget", O_RDONLY);
			ASSERT_GE(fd, 0);
			char c;
			u.read(fd, &c, 1);
			u.close(fd);
			break;
		}
		}
		// Up to 20 one-millisecond sleeps give timers, work and interrupt threads time to run. The
		// loop stops as soon as runs changes.
		for (int i = 0; i < 20 && g.runs == runs; i++)
			msleep(1);
		// An ASSERT in a helper only returns from run(). The calling test goes on, with the
		// failure recorded.
		ASSERT_GT(g.runs, runs) << "the callback never ran";
	}

	// Waits for the callback as a driver's teardown does.
	void cancel(Callback cb)
	{
		// Each call waits for a running callback to finish, and that wait is what the lock checker
		// records. Interrupts and file operations have no such call.
		switch (cb) {
		case Callback::Timer:
			timer_delete_sync(&g.timer);
			break;
		case Callback::Hrtimer:
			hrtimer_cancel(&g.hrtimer);
			break;
		case Callback::Work:
			cancel_work_sync(&g.work);
			break;
		case Callback::DelayedWork:
			cancel_delayed_work_sync(&g.dwork);
			break;
		default:
			FAIL() << "nothing to cancel";
		}
	}

	// Substring match on the report's text.
	static bool has(const vesk::BugReport &b, const char *text)
	{
		return b.text.find(text) != std::string::npos;
	}
};

// A lock taken by a callback in interrupt context, and by process context
// with that interrupt enabled: whichever comes first, both sites are named.
struct StateCase {
	const char *name;
	Callback cb;
	bool irqsave; // process context disables interrupts around the lock
	// Whether the callback takes the lock before process context does. The first usage seen comes
	// first in the expected text: with the hrtimer first it is "{IN-HARDIRQ-W} -> {HARDIRQ-ON-W}".
	bool callback_first;
	const char *usage; // nullptr: consistent
};

void PrintTo(const StateCase &c, std::ostream *os)
{
	*os << c.name;
}

class InconsistentLockState : public LockCheck, public ::testing::WithParamInterface<StateCase> {};

TEST_P(InconsistentLockState, IsReportedWithBothSites)
{
	const StateCase &c = GetParam();
	// Process context's acquisition. A plain spin_lock records the lock taken with interrupts on;
	// the irqsave form never does, so it agrees with every callback.
	auto process = [&] {
		unsigned long flags;
		if (c.irqsave) {
			spin_lock_irqsave(&g.lock, flags);
			spin_unlock_irqrestore(&g.lock, flags);
		} else {
			spin_lock(&g.lock);
			spin_unlock(&g.lock);
		}
	};
	if (!c.callback_first)
		process();
	run(c.cb);
	if (c.callback_first)
		process();
	auto bugs = take_bugs("lock-state");
	if (!c.usage) {
		// The streamed text is built only when the expectation fails, so bugs[0] is read only when
		// a report exists.
		EXPECT_TRUE(bugs.empty()) << bugs[0].text;
		return;
	}
	// Exactly one report: the second conflicting acquisition must not add another.
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_TRUE(has(bugs[0], "inconsistent lock state: inconsistent ")) << bugs[0].text;
	EXPECT_TRUE(has(bugs[0], c.usage)) << bugs[0].text;
	EXPECT_TRUE(has(bugs[0], "&d.lock taken at")) << bugs[0].text;
	// Both the callback's and process context's acquisitions, in this file.
	std::string t = bugs[0].text;
	// The file name must appear at least twice in the text, once for each acquisition site.
	size_t first = t.find("lock_checks_test.cpp:");
	ASSERT_NE(first, std::string::npos) << t;
	EXPECT_NE(t.find("lock_checks_test.cpp:", first + 1), std::string::npos) << t;
	// where names the report's location within this file.
	EXPECT_NE(bugs[0].where.find("lock_checks_test.cpp:"), std::string::npos) << bugs[0].where;
}

// The irq thread and work run in process context, so a plain spin_lock there conflicts with
// nothing. Irqsave in process context agrees with every callback.
INSTANTIATE_TEST_SUITE_P(
	Kernel, InconsistentLockState,
	::testing::Values(
		StateCase{"hrtimer_then_spin_lock", Callback::Hrtimer, false, true, "{IN-HARDIRQ-W} -> {HARDIRQ-ON-W}"},
		StateCase{"spin_lock_then_hrtimer", Callback::Hrtimer, false, false, "{HARDIRQ-ON-W} -> {IN-HARDIRQ-W}"},
		StateCase{"irq_handler_then_spin_lock", Callback::Irq, false, true, "{IN-HARDIRQ-W} -> {HARDIRQ-ON-W}"},
		StateCase{"timer_then_spin_lock", Callback::Timer, false, true, "{IN-SOFTIRQ-W} -> {SOFTIRQ-ON-W}"},
		StateCase{"spin_lock_then_timer", Callback::Timer, false, false, "{SOFTIRQ-ON-W} -> {IN-SOFTIRQ-W}"},
		StateCase{"hrtimer_and_irqsave", Callback::Hrtimer, true, true, nullptr},
		StateCase{"irq_handler_and_irqsave", Callback::Irq, true, false, nullptr},
		StateCase{"timer_and_irqsave", Callback::Timer, true, true, nullptr},
		StateCase{"irq_thread_and_spin_lock", Callback::IrqThread, false, true, nullptr},
		StateCase{"work_and_spin_lock", Callback::Work, false, true, nullptr}),
	[](const auto &info) { return std::string(info.param.name); });

// Waiting for a callback while holding a lock it takes: a cycle through the
// callback's own map, whether or not it is running at the time.
struct WaitCase {
	const char *name;
	Callback cb;
	// Whether the callback runs before the cancel, or the cancel comes first with nothing pending.
	bool callback_first;
	const char *map; // how the report names the callback
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
	*os << c.name;
}

class WaitUnderLock : public LockCheck, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitUnderLock, IsACircularDependency)
{
	const WaitCase &c = GetParam();
	// Only work may wait under a mutex. Timer cancels wait under the spinlock, taken irqsave so
	// that no lock-state report mixes in.
	const bool sleeps = c.cb == Callback::Work || c.cb == Callback::DelayedWork;
	g.work_takes_mutex = sleeps;
	auto process = [&] {
		unsigned long flags;
		if (sleeps) {
			mutex_lock(&g.mutex);
			// Waiting here records held mutex before work, and the work body records work before
			// mutex. Together they make the cycle the report names.
			cancel(c.cb);
			mutex_unlock(&g.mutex);
		} else {
			spin_lock_irqsave(&g.lock, flags);
			cancel(c.cb);
			spin_unlock_irqrestore(&g.lock, flags);
		}
	};
	// When the cancel comes first nothing is pending, yet the wait is still recorded; the later
	// run closes the cycle.
	if (!c.callback_first)
		process();
	run(c.cb);
	if (c.callback_first)
		process();
	auto bugs = take_bugs("lock-order");
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_TRUE(has(bugs[0], "possible circular locking dependency detected")) << bugs[0].text;
	EXPECT_TRUE(has(bugs[0], c.map)) << bugs[0].text;
	// The report names the lock held across the wait.
	EXPECT_TRUE(has(bugs[0], sleeps ? "&d.mutex" : "&d.lock")) << bugs[0].text;
	EXPECT_NE(bugs[0].where.find("lock_checks_test.cpp:"), std::string::npos) << bugs[0].where;
}

// The same callbacks and cancels with no lock held give no report of any kind. The timer's
// spinlock use does not clash with the work's mutex.
TEST_F(LockCheck, WaitOutsideTheLockIsQuiet)
{
	g.work_takes_mutex = true;
	for (Callback cb : {Callback::Work, Callback::DelayedWork, Callback::Timer}) {
		run(cb);
		cancel(cb);
	}
	EXPECT_TRUE(kernel().bugs().empty());
}

// The hrtimer case only runs with the callback first.
INSTANTIATE_TEST_SUITE_P(
	Kernel, WaitUnderLock,
	::testing::Values(WaitCase{"cancel_work_sync_after_work", Callback::Work, true, "(work_completion)(anonymous namespace)::gadget_work("},
			  WaitCase{"cancel_work_sync_before_work", Callback::Work, false, "(work_completion)(anonymous namespace)::gadget_work("},
			  WaitCase{"cancel_delayed_work_sync", Callback::DelayedWork, true, "(work_completion)(anonymous namespace)::gadget_work("},
			  WaitCase{"timer_delete_sync", Callback::Timer, true, "timer (anonymous namespace)::gadget_timer("},
			  WaitCase{"timer_delete_sync_before_timer", Callback::Timer, false, "timer (anonymous namespace)::gadget_timer("},
			  WaitCase{"hrtimer_cancel", Callback::Hrtimer, true, "hrtimer (anonymous namespace)::gadget_hrtimer("}),
	[](const auto &info) { return std::string(info.param.name); });

// A callback or a system call that leaves a lock held or the preempt count
// changed when it returns.
struct LeakCase {
	const char *name;
	Callback cb;
	Misdeed misdeed;
	const char *text;
};

void PrintTo(const LeakCase &c, std::ostream *os)
{
	*os << c.name;
}

class LeftHeld : public LockCheck, public ::testing::WithParamInterface<LeakCase> {};

TEST_P(LeftHeld, IsReportedWhenTheCallbackReturns)
{
	const LeakCase &c = GetParam();
	// Set before run() so that this one callback misbehaves.
	g.misdeed = c.misdeed;
	run(c.cb);
	// Reported once, when the callback or the system call returns.
	auto bugs = take_bugs("lock-held-at-exit");
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_TRUE(has(bugs[0], c.text)) << bugs[0].text;
	if (c.misdeed == Misdeed::KeepLock) {
		EXPECT_TRUE(has(bugs[0], "&d.lock held (taken at")) << bugs[0].text;
		EXPECT_NE(bugs[0].where.find("lock_checks_test.cpp:"), std::string::npos) << bugs[0].where;
	} else {
		// Accepts either the change from 0 to 1 or the raised count on its own.
		EXPECT_TRUE(has(bugs[0], "preempt count 0 -> 1") || has(bugs[0], "preempt count 1")) << bugs[0].text;
	}
	g.lock.locked = false; /* let the teardown go on */
	g.misdeed = Misdeed::None;
}

// Timer and hrtimer reports start with "BUG: "; the interrupt cases name the handler or the
// thread.
INSTANTIATE_TEST_SUITE_P(
	Kernel, LeftHeld,
	::testing::Values(
		LeakCase{"irq_handler_lock", Callback::Irq, Misdeed::KeepLock, "handler (anonymous namespace)::gadget_irq("},
		LeakCase{"irq_handler_preempt", Callback::Irq, Misdeed::KeepPreempt, "handler (anonymous namespace)::gadget_irq("},
		LeakCase{"irq_thread_lock", Callback::IrqThread, Misdeed::KeepLock, "thread (anonymous namespace)::gadget_irq_thread("},
		LeakCase{"timer_lock", Callback::Timer, Misdeed::KeepLock, "BUG: timer (anonymous namespace)::gadget_timer("},
		LeakCase{"timer_preempt", Callback::Timer, Misdeed::KeepPreempt, "BUG: timer (anonymous namespace)::gadget_timer("},
		LeakCase{"hrtimer_lock", Callback::Hrtimer, Misdeed::KeepLock, "BUG: hrtimer (anonymous namespace)::gadget_hrtimer("}),
	[](const auto &info) { return std::string(info.param.name); });

// Releasing a lock the caller does not hold.
struct UnlockCase {
	const char *name;
	bool spin;
	bool other_task; // held, but by another task
	const char *text;
};

void PrintTo(const UnlockCase &c, std::ostream *os)
{
	*os << c.name;
}

class BadUnlock : public LockCheck, public ::testing::WithParamInterface<UnlockCase> {};

// Global completions, since the kthread function is a captureless lambda and takes no context.
DECLARE_COMPLETION(taken);
DECLARE_COMPLETION(released);

TEST_P(BadUnlock, IsReportedAtTheUnlock)
{
	const UnlockCase &c = GetParam();
	// Both persist across the parameterized runs and must be rearmed. Otherwise a completion left
	// from an earlier run would let a wait return at once.
	reinit_completion(&taken);
	reinit_completion(&released);
	if (c.other_task) {
		// The holder takes the mutex, signals, and blocks until released. The unlock that follows
		// therefore meets a mutex owned by another task.
		kthread_run(
			[](void *) {
				mutex_lock(&the_gadget->mutex);
				complete(&taken);
				wait_for_completion(&released);
				return 0;
			},
			nullptr, "holder");
		wait_for_completion(&taken);
	}
	// This task holds neither lock here. In the other-task case, the expected text names this task
	// init and the owner holder.
	if (c.spin)
		spin_unlock(&g.lock);
	else
		mutex_unlock(&g.mutex);
	// Lets the holder return; the msleep gives it time to finish.
	complete(&released);
	msleep(1);
	auto bugs = take_bugs("lock-unbalanced");
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_TRUE(has(bugs[0], "bad unlock balance detected: ")) << bugs[0].text;
	EXPECT_TRUE(has(bugs[0], c.text)) << bugs[0].text;
	EXPECT_NE(bugs[0].where.find("lock_checks_test.cpp:"), std::string::npos) << bugs[0].where;
	// In every case the mutex ends with no owner, including the case whose holder returned without
	// unlocking.
	EXPECT_EQ(g.mutex.owner, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
	Kernel, BadUnlock,
	::testing::Values(UnlockCase{"mutex_not_held", false, false, "mutex &d.mutex released at"},
			  UnlockCase{"mutex_of_another_task", false, true, "by init, but holder holds it"},
			  UnlockCase{"spinlock_not_held", true, false, "spinlock &d.lock released at"}),
	[](const auto &info) { return std::string(info.param.name); });

// Locks of one class (one init site, two gadgets) nested, and two classes
// taken in both orders by different gadgets.
struct NestCase {
	const char *name;
	unsigned int second_subclass; // 0: plain mutex_lock
	bool swap_classes;            // the second gadget takes the other order
	const char *kind;             // nullptr: legal
	const char *text;
};

void PrintTo(const NestCase &c, std::ostream *os)
{
	*os << c.name;
}

class Nesting : public LockCheck, public ::testing::WithParamInterface<NestCase> {};

TEST_P(Nesting, IsCheckedByClass)
{
	const NestCase &c = GetParam();
	// Set up by the same init, so its locks fall in the same classes as g's.
	Gadget other;
	init(other);
	// Different objects taken in opposite orders still make a cycle, because order is checked
	// between classes.
	if (c.swap_classes) {
		mutex_lock(&g.mutex);
		mutex_lock(&g.other);
		mutex_unlock(&g.other);
		mutex_unlock(&g.mutex);
		mutex_lock(&other.other);
		mutex_lock(&other.mutex);
		mutex_unlock(&other.mutex);
		mutex_unlock(&other.other);
	} else {
		// Two distinct mutexes of one class, nested. This is reported as recursion unless the
		// inner one has a subclass.
		mutex_lock(&g.mutex);
		if (c.second_subclass)
			mutex_lock_nested(&other.mutex, c.second_subclass);
		else
			mutex_lock(&other.mutex);
		mutex_unlock(&other.mutex);
		mutex_unlock(&g.mutex);
	}
	// A legal case leaves no report of any kind.
	if (!c.kind) {
		EXPECT_TRUE(kernel().bugs().empty());
		return;
	}
	auto bugs = take_bugs(c.kind);
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_TRUE(has(bugs[0], c.text)) << bugs[0].text;
	EXPECT_NE(bugs[0].where.find("lock_checks_test.cpp:"), std::string::npos) << bugs[0].where;
}

// SINGLE_DEPTH_NESTING puts the inner lock in a subclass, which makes the same nesting legal.
INSTANTIATE_TEST_SUITE_P(
	Kernel, Nesting,
	::testing::Values(NestCase{"same_class_nested", 0, false, "lock-recursion",
				   "possible recursive locking detected: &d.mutex taken at"},
			  NestCase{"same_class_with_subclass", SINGLE_DEPTH_NESTING, false, nullptr, nullptr},
			  NestCase{"two_classes_both_orders", 0, true, "lock-order",
				   "possible circular locking dependency detected: &d.mutex taken at"}),
	[](const auto &info) { return std::string(info.param.name); });

// Deleting or cancelling waits for a callback that is running: one that
// slept (itself reported) and is still under way on another task's time.
struct RunningCase {
	const char *name;
	Callback cb;
	bool atomic; // the callback runs atomic: its sleep is a bug of its own
};

void PrintTo(const RunningCase &c, std::ostream *os)
{
	*os << c.name;
}

class CancelRunning : public LockCheck, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(CancelRunning, WaitsForTheCallback)
{
	const RunningCase &c = GetParam();
	// The callback sleeps 10 ms, long enough to be caught mid-run.
	g.misdeed = Misdeed::Sleep;
	// Another task sleeps past the expiry, so the callback runs on its time.
	kthread_run(
		[](void *) {
			msleep(30);
			return 0;
		},
		nullptr, "bystander");
	// Started directly rather than through run(), which would wait for the callback to finish.
	switch (c.cb) {
	case Callback::Timer:
		mod_timer(&g.timer, jiffies + 1);
		break;
	case Callback::Hrtimer:
		hrtimer_start(&g.hrtimer, ms_to_ktime(1), HRTIMER_MODE_REL_HARD);
		break;
	default:
		schedule_work(&g.work);
		break;
	}
	// Past the expiry but inside the callback's 10 ms sleep, so done must still be false.
	msleep(5);
	ASSERT_FALSE(g.done) << "the callback is not under way";
	// The _sync cancel must not return until the body has set done.
	cancel(c.cb);
	EXPECT_TRUE(g.done);
	// A sleep in an atomic callback is reported once; a work item sleeps legally.
	EXPECT_EQ(take_bugs("sleep-in-atomic").size(), c.atomic ? 1u : 0u);
}

// The one case is work, which runs in process context, so no sleep-in-atomic report is expected.
INSTANTIATE_TEST_SUITE_P(Kernel, CancelRunning,
			 ::testing::Values(RunningCase{"cancel_work_sync", Callback::Work, false}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
