// System sleep through /sys/power and runtime PM, seen from two devices
// (a parent and its child) whose callbacks write a journal.
#include <linux/delay.h>
#include <linux/freezer.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>
#include <linux/pm_runtime.h>
#include <linux/pm_wakeirq.h>
#include <linux/pm_wakeup.h>
#include <linux/suspend.h>

#include "printk/log.h"
#include <linux/timekeeping.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "core/sched.h"
#include "fs/user.h"
#include "irq/gic.h"
#include "kernel_fixture.h"
#include "of/of_tree.h"

#include <string>
#include <vector>

namespace {

// Interrupt line that wake_after raises and child_irq lowers, driven directly on the simulated
// interrupt controller.
constexpr unsigned CHILD_SPI = 41;

// State shared by the fixture and the driver callbacks, which reach it through the global pointer
// script; fail_at and wake_at are compared with the "<phase> <who>" strings that phase builds.
struct Script {
	std::vector<std::string> journal;
	std::string fail_at;   // "suspend child" ...
	// Value returned by the callback whose journal line equals fail_at; with 0 a match changes
	// nothing.
	int fail_errno = 0;
	std::string wake_at;   // a hard wakeup event from this callback
	// Makes t_runtime_resume return -EIO.
	bool fail_runtime_resume = false;
	// Read by probe: the child then gets runtime PM enabled and nothing in this code disables it
	// again.
	bool leave_runtime_enabled = false;
	// Sampled by t_suspend_noirq, so it shows the firmware flag as seen inside the sleep.
	bool saw_fw_suspend = false;
	// Set by probe for the child only; the parent leaves both fields untouched.
	int child_irq = 0;
	struct device *child = nullptr;
	// Queued by the child's suspend callback on the freezable workqueue; initialised in SetUp.
	struct work_struct freezable_work;
};
// The callbacks get no context pointing at the fixture, so they use this; it is valid only after
// SetUp has pointed it at the running test's Script.
Script *script;

// Any node that is not compatible with "vesk,pm-child" counts as the parent.
const char *who(struct device *dev)
{
	return of_device_is_compatible(dev->of_node, "vesk,pm-child") ? "child" : "parent";
}

// Appends a line such as "suspend child". If the line equals wake_at, it reports a hard wakeup
// event on dev, which aborts the sleep. It then returns fail_errno if the line equals fail_at,
// otherwise 0. Both checks can fire for the same line.
int phase(struct device *dev, const char *name)
{
	std::string line = std::string(name) + " " + who(dev);
	script->journal.push_back(line);
	if (line == script->wake_at)
		pm_wakeup_dev_event(dev, 0, true);
	return line == script->fail_at ? script->fail_errno : 0;
}

int t_prepare(struct device *d) { return phase(d, "prepare"); }
void t_complete(struct device *d) { phase(d, "complete"); }
// The child queues its freezable work before journaling. By then tasks are frozen, so the work can
// run only after the thaw.
int t_suspend(struct device *d)
{
	if (std::string(who(d)) == "child")
		queue_work(system_freezable_wq, &script->freezable_work);
	return phase(d, "suspend");
}
int t_resume(struct device *d) { return phase(d, "resume"); }
int t_suspend_late(struct device *d) { return phase(d, "suspend_late"); }
int t_resume_early(struct device *d) { return phase(d, "resume_early"); }
// pm_suspend_via_firmware is read here because the deep test expects it true only while the noirq
// phase runs.
int t_suspend_noirq(struct device *d)
{
	script->saw_fw_suspend = pm_suspend_via_firmware();
	return phase(d, "suspend_noirq");
}
int t_resume_noirq(struct device *d) { return phase(d, "resume_noirq"); }
// Runtime callbacks bypass phase, so fail_at and wake_at never apply to them; the "@ms" stamp lets
// the autosuspend test check deadlines.
int t_runtime_suspend(struct device *d)
{
	script->journal.push_back("runtime_suspend " + std::string(who(d)) + " @" +
				  std::to_string(ktime_to_ms(ktime_get())));
	return 0;
}
// Returning -EIO makes the PM core latch a runtime error on the device.
int t_runtime_resume(struct device *d)
{
	script->journal.push_back("runtime_resume " + std::string(who(d)) + " @" +
				  std::to_string(ktime_to_ms(ktime_get())));
	return script->fail_runtime_resume ? -EIO : 0;
}

// Both devices share these ops, so the parent-versus-child order of every phase shows up in the
// journal; there is no runtime idle callback.
const struct dev_pm_ops test_pm_ops = {
	.prepare = t_prepare,
	.complete = t_complete,
	SYSTEM_SLEEP_PM_OPS(t_suspend, t_resume),
	LATE_SYSTEM_SLEEP_PM_OPS(t_suspend_late, t_resume_early),
	NOIRQ_SYSTEM_SLEEP_PM_OPS(t_suspend_noirq, t_resume_noirq),
	RUNTIME_PM_OPS(t_runtime_suspend, t_runtime_resume, nullptr),
};

// Lowers the line that wake_after raised so it does not stay asserted; the journal entry shows
// where in the resume order the handler ran.
irqreturn_t child_irq(int, void *)
{
	vesk::irq::set_line(CHILD_SPI, false);
	script->journal.push_back("irq child");
	return IRQ_HANDLED;
}

// The parent probes with nothing to do. The child requests its interrupt and then records it. If
// the interrupt lookup or request fails, script->child stays null and boot's ASSERT_NE stops the
// test. Making the irq the wake irq is what lets the raised line end a sleep.
int t_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	if (std::string(who(dev)) != "child")
		return 0;
	int irq = platform_get_irq(pdev, 0);
	if (irq < 0)
		return irq;
	int err = devm_request_irq(dev, irq, child_irq, 0, "pm-child", script);
	if (err)
		return err;
	script->child_irq = irq;
	script->child = dev;
	if (script->leave_runtime_enabled)
		pm_runtime_enable(dev);
	err = devm_device_init_wakeup(dev);
	if (err)
		return err;
	return devm_pm_set_wake_irq(dev, irq);
}

// Both compatibles bind this one driver; the empty entry ends the table.
const struct of_device_id t_match[] = {
	{.compatible = "vesk,pm-parent"},
	{.compatible = "vesk,pm-child"},
	{},
};

struct platform_driver t_driver = {
	.probe = t_probe,
	.driver = {.name = "pm-test", .of_match_table = t_match, .pm = &test_pm_ops},
};

// Logs only the prepare and post-suspend actions, which bracket every device callback in the
// expected journals.
int notify(struct notifier_block *, unsigned long action, void *)
{
	if (action == PM_SUSPEND_PREPARE)
		script->journal.push_back("notify prepare");
	else if (action == PM_POST_SUSPEND)
		script->journal.push_back("notify post");
	return NOTIFY_OK;
}
struct notifier_block t_nb = {.notifier_call = notify};

// SetUp loads the board tree but binds nothing. A test sets Script fields that probe reads, such
// as leave_runtime_enabled, and then calls boot.
class Sleep : public vesk::test::KernelTest {
protected:
	Script s;
	vesk::User user;

	void SetUp() override
	{
		KernelTest::SetUp();
		// Must be set before boot, since probe and every callback dereference it.
		script = &s;
		// A capture-less lambda converts to the work function pointer; it reaches the journal
		// through the global.
		INIT_WORK(&s.freezable_work,
			  [](struct work_struct *) { script->journal.push_back("freezable work"); });
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/pm-board.dtb"), 0);
	}
	void boot()
	{
		ASSERT_EQ(platform_driver_register(&t_driver), 0);
		// Populating after the driver is registered makes both devices probe here, so s.child is
		// known by the next check.
		ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
		ASSERT_NE(s.child, nullptr);
		ASSERT_EQ(register_pm_notifier(&t_nb), 0);
	}
	void TearDown() override
	{
		unregister_pm_notifier(&t_nb);
		platform_driver_unregister(&t_driver);
		KernelTest::TearDown();
	}
	// The child's interrupt line rises after `ms` of virtual time.
	void wake_after(unsigned ms)
	{
		// Milliseconds become nanoseconds of scheduler time; for example, 1000 ms becomes
		// 1,000,000,000 ns.
		vesk::sched().add_event(vesk::sched().now() + ms * 1000000ull, vesk::EventClass::Hardware,
					[] { vesk::irq::set_line(CHILD_SPI, true); });
	}
	// Drops the freezable-work entry, whose timing is checked on its own against the end of the
	// journal.
	std::vector<std::string> phases() const
	{
		std::vector<std::string> out;
		for (const auto &l : s.journal)
			if (l != "freezable work")
				out.push_back(l);
		return out;
	}
};

TEST_F(Sleep, PhasesRunInDeviceOrderAndAWakeIrqEndsTheSleep)
{
	boot();
	std::string before;
	// No wakeup interrupt has been recorded yet, so the read fails with -ENODATA.
	EXPECT_EQ(user.read_file("/sys/power/pm_wakeup_irq", &before), -ENODATA);
	EXPECT_EQ(user.read_file("/sys/power/state"), "freeze mem\n");
	wake_after(1000);
	// The write blocks through the sleep and returns only after the line rises at 1000 ms.
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), 0);
	// Prepare and resume run parent first, while suspend and complete run child first. "irq child"
	// comes after resume_noirq, once device interrupts are back on.
	EXPECT_EQ(phases(), (std::vector<std::string>{
				    "notify prepare", "prepare parent", "prepare child", "suspend child",
				    "suspend parent", "suspend_late child", "suspend_late parent",
				    "suspend_noirq child", "suspend_noirq parent", "resume_noirq parent",
				    "resume_noirq child", "irq child", "resume_early parent",
				    "resume_early child", "resume parent", "resume child", "complete child",
				    "complete parent", "notify post"}));
	EXPECT_EQ(user.read_file("/sys/power/pm_wakeup_irq"), std::to_string(s.child_irq) + "\n");
	EXPECT_FALSE(s.saw_fw_suspend);
	// Boot time includes the 1000 ms spent asleep, while monotonic time does not.
	EXPECT_EQ(ktime_get_boottime() / 1000000, 1000);
	EXPECT_LT(ktime_get() / 1000000, 10); // monotonic time stood still
	// Gives the thawed workqueue a chance to run the queued work.
	msleep(1);
	EXPECT_EQ(s.journal.back(), "freezable work"); // ran only after the thaw
	EXPECT_TRUE(log_has("PM: suspend entry (s2idle)"));
	EXPECT_TRUE(log_has("PM: suspend exit"));
	// what the wake interrupt logs while asleep is stamped with the stopped clock
	uint64_t last = 0;
	// Log timestamps must never go backwards, even for records made while asleep.
	for (const auto &r : vesk::log().records) {
		EXPECT_GE(r.ts_ns, last) << r.text;
		last = r.ts_ns;
	}
	EXPECT_LT(last / 1000000, 10);
}

TEST_F(Sleep, DeepSleepIsAFirmwareSuspend)
{
	boot();
	// The bracketed entry is the mode used for "mem"; s2idle is the default.
	EXPECT_EQ(user.read_file("/sys/power/mem_sleep"), "[s2idle] deep\n");
	EXPECT_EQ(user.write_file("/sys/power/mem_sleep", "deep"), 0);
	EXPECT_EQ(user.read_file("/sys/power/mem_sleep"), "s2idle [deep]\n");
	// "hibernate" is not a mem_sleep mode and is refused.
	EXPECT_EQ(user.write_file("/sys/power/mem_sleep", "hibernate"), -EINVAL);
	wake_after(10);
	EXPECT_EQ(user.write_file("/sys/power/state", "mem"), 0);
	EXPECT_TRUE(s.saw_fw_suspend);
	// Outside the sleep the firmware flag reads false again.
	EXPECT_FALSE(pm_suspend_via_firmware());
	EXPECT_TRUE(log_has("PM: suspend entry (deep)"));
}

// One way a freeze stops early: either a callback that fails with err, or a callback that reports
// a wakeup. journal is the expected unwinding.
struct AbortCase {
	const char *name;
	const char *fail_at;
	int err;
	const char *wake_at;
	std::vector<std::string> journal;
};

// Lets gtest print a case by its name.
void PrintTo(const AbortCase &c, std::ostream *os)
{
	*os << c.name;
}

class SleepAbort : public Sleep, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(SleepAbort, UnwindsWhatWasDoneAndFailsTheWrite)
{
	const AbortCase &c = GetParam();
	s.fail_at = c.fail_at;
	s.fail_errno = c.err;
	s.wake_at = c.wake_at;
	boot();
	// With err 0 the abort comes from the wakeup event, and the write then fails with -EBUSY.
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), c.err ? c.err : -EBUSY);
	EXPECT_EQ(phases(), c.journal);
}

// A device whose step failed does not get the matching undo. For example, noirq_fails journals
// resume_noirq for the child but not for the parent, and prepare_refused completes only the
// parent.
INSTANTIATE_TEST_SUITE_P(
	Pm, SleepAbort,
	::testing::Values(
		AbortCase{"prepare_refused", "prepare child", -EBUSY, "",
			  {"notify prepare", "prepare parent", "prepare child", "complete parent",
			   "notify post"}},
		AbortCase{"suspend_fails", "suspend child", -EIO, "",
			  {"notify prepare", "prepare parent", "prepare child", "suspend child",
			   "complete child", "complete parent", "notify post"}},
		AbortCase{"noirq_fails", "suspend_noirq parent", -EAGAIN, "",
			  {"notify prepare", "prepare parent", "prepare child", "suspend child",
			   "suspend parent", "suspend_late child", "suspend_late parent",
			   "suspend_noirq child", "suspend_noirq parent", "resume_noirq child",
			   "resume_early parent", "resume_early child", "resume parent", "resume child",
			   "complete child", "complete parent", "notify post"}},
		AbortCase{"wakeup_event_in_suspend", "", 0, "suspend child",
			  {"notify prepare", "prepare parent", "prepare child", "suspend child",
			   "resume child", "complete child", "complete parent", "notify post"}}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Sleep, WakeupCountWaitsForEventsAndRefusesStaleCounts)
{
	boot();
	// Static so the capture-less kthread lambda can reach it.
	static struct wakeup_source *ws;
	ws = wakeup_source_register(nullptr, "test-ws");
	// No wakeup events have been counted yet.
	EXPECT_EQ(user.read_file("/sys/power/wakeup_count"), "0\n");
	__pm_stay_awake(ws);
	kthread_run(
		[](void *) {
			msleep(500);
			__pm_relax(ws);
			return 0;
		},
		nullptr, "relaxer");
	// The read blocks while an event is in progress, so it returns only after the relax at 500 ms,
	// with the count at 1.
	EXPECT_EQ(user.read_file("/sys/power/wakeup_count"), "1\n");
	EXPECT_EQ(ktime_get() / 1000000, 500);
	// A stale count is refused; writing the current count arms the check against later events.
	EXPECT_EQ(user.write_file("/sys/power/wakeup_count", "0"), -EINVAL);
	EXPECT_EQ(user.write_file("/sys/power/wakeup_count", "1"), 0);
	pm_wakeup_ws_event(ws, 0, false); // an event after the count was written
	// The event counted after the write makes the freeze fail with -EBUSY.
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), -EBUSY);
	wakeup_source_unregister(ws);
}

TEST_F(Sleep, AWakeupEventAbortsTheFreezerWhileATaskRefusesToFreeze)
{
	boot();
	// Static so the event lambda can reach it without capturing.
	static struct wakeup_source *ws;
	ws = wakeup_source_register(nullptr, "late-event");
	kthread_run(
		[](void *) {
			set_freezable();
			msleep(5000); // uninterruptible: the freezer cannot park it
			return 0;
		},
		nullptr, "busy");
	// Lets the busy thread start its uninterruptible sleep before the freeze begins.
	msleep(1);
	// Writes back the current count, so the event at 10 ms counts as new.
	ASSERT_EQ(user.write_file("/sys/power/wakeup_count", user.read_file("/sys/power/wakeup_count")), 0);
	vesk::sched().add_event(vesk::sched().now() + 10 * 1000000ull, vesk::EventClass::Hardware,
				[] { pm_wakeup_ws_event(ws, 0, false); });
	uint64_t t0 = ktime_get();
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), -EBUSY);
	// The freezer gives up at the event instead of waiting out the thread's 5 s sleep, which
	// matches the logged 0.010 seconds.
	EXPECT_LT(ktime_get() - t0, 20 * 1000000ull);
	EXPECT_TRUE(vesk::log().has("Freezing of tasks aborted after 0.010 seconds"));
	// The abort comes before any device callback, so only the notifiers appear.
	EXPECT_EQ(phases(), (std::vector<std::string>{"notify prepare", "notify post"}));
	// Lets the busy thread finish before the wakeup source is unregistered.
	msleep(5000);
	wakeup_source_unregister(ws);
}

// A freezable thread busy when the freezer starts freezes as soon as it
// begins a freezable wait, not when that wait would have ended.
TEST_F(Sleep, AThreadFreezesAtItsFirstFreezableWaitAfterTheFreezerStarted)
{
	boot();
	// Static for the capture-less thread lambda; its condition is never true, so only the timeout
	// or a freeze ends the wait.
	static wait_queue_head_t wq;
	init_waitqueue_head(&wq);
	kthread_run(
		[](void *) {
			set_freezable();
			msleep(300); // uninterruptible: the freezer waits for it
			// At 300 ms the thread enters this wait and is frozen here instead of sleeping the
			// full 2000 ms.
			wait_event_freezable_timeout(wq, false, msecs_to_jiffies(2000));
			return 0;
		},
		nullptr, "late");
	msleep(1);
	// The wakeup at 1000 ms ends the s2idle sleep that follows the freeze.
	vesk::sched().add_event(vesk::sched().now() + 1000 * 1000000ull, vesk::EventClass::Hardware,
				[] { pm_system_wakeup(); });
	uint64_t t0 = ktime_get();
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), 0);
	// Finishing before 1100 ms shows the freezer did not wait for the 2000 ms timeout.
	EXPECT_LT(ktime_get() - t0, 1100 * 1000000ull);
	EXPECT_TRUE(vesk::log().has("Freezing remaining freezable tasks completed"));
	// Lets the thread end before teardown.
	msleep(2000);
}

TEST_F(Sleep, AnInterruptedWakeupCountReadFailsWithEintr)
{
	boot();
	static struct wakeup_source *ws;
	// The test task is the one that blocks on the read; it is static so the signaller lambda can
	// reach it.
	static task_struct *reader;
	ws = wakeup_source_register(nullptr, "held");
	reader = vesk::sched().current();
	// An event in progress makes the wakeup_count read block until a signal interrupts it.
	__pm_stay_awake(ws);
	kthread_run(
		[](void *) {
			msleep(100);
			// The signal at 100 ms makes the blocked read return -EINTR.
			vesk::sched().signal(reader);
			return 0;
		},
		nullptr, "signaller");
	std::string out;
	EXPECT_EQ(user.read_file("/sys/power/wakeup_count", &out), -EINTR);
	__pm_relax(ws);
	wakeup_source_unregister(ws);
}

TEST_F(Sleep, AutosuspendRunsOnTheVirtualClock)
{
	boot();
	struct device *dev = s.child;
	// Timeline: resumed at 0, then put at 1000 with a deadline of 4000. Marked busy at 3000, the
	// deadline moves to 6000, so the child is suspended by 8000 and journals @6000.
	pm_runtime_set_autosuspend_delay(dev, 3000);
	pm_runtime_use_autosuspend(dev);
	pm_runtime_enable(dev);
	EXPECT_EQ(pm_runtime_resume_and_get(dev), 0);
	msleep(1000);
	pm_runtime_mark_last_busy(dev);
	pm_runtime_put_autosuspend(dev);
	msleep(2000);
	pm_runtime_mark_last_busy(dev); // busy again: the deadline moves
	msleep(5000);
	// A suspended device is not active, so no reference is taken.
	EXPECT_EQ(pm_runtime_get_if_active(dev), 0);
	EXPECT_EQ(phases(), (std::vector<std::string>{"runtime_resume child @0",
						     "runtime_suspend child @6000"}));
	pm_runtime_disable(dev);
}

TEST_F(Sleep, AFailedRuntimeResumeLatchesAnErrorUntilTheStatusIsReset)
{
	boot();
	struct device *dev = s.child;
	pm_runtime_enable(dev);
	s.fail_runtime_resume = true;
	// The failed resume latches an error. resume_and_get drops its usage reference when it fails.
	EXPECT_EQ(pm_runtime_resume_and_get(dev), -EIO);
	s.fail_runtime_resume = false;
	// With the error latched, the next resume fails with -EINVAL even though the callback would
	// now succeed.
	EXPECT_EQ(pm_runtime_resume_and_get(dev), -EINVAL);
	pm_runtime_disable(dev);
	// Setting the status while runtime PM is disabled clears the latched error.
	pm_runtime_set_suspended(dev);
	pm_runtime_enable(dev);
	EXPECT_EQ(pm_runtime_resume_and_get(dev), 0);
	// After the successful get the usage count is 1; the first put brings it to 0 and the second
	// would go below zero.
	pm_runtime_put_noidle(dev);
	pm_runtime_put_noidle(dev); // one too many
	EXPECT_EQ(take_bugs("runtime-pm").size(), 1u);
	pm_runtime_disable(dev);
}

TEST_F(Sleep, RuntimePmLeftEnabledAtUnbindIsReported)
{
	// Set before boot because probe reads it.
	s.leave_runtime_enabled = true;
	boot();
	// Unbinding while runtime PM is still enabled is reported as one runtime-pm bug.
	device_release_driver(s.child);
	auto bugs = take_bugs("runtime-pm");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_NE(bugs[0].text.find("runtime PM still enabled after the driver was unbound"),
		  std::string::npos);
}

} // namespace
