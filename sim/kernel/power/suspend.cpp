// System sleep as the kernel runs it: notifiers, freezer, the device phases
// in PM order, the IRQ suspend, the wait for a wakeup, and the way back.
#include <linux/device.h>
#include <linux/freezer.h>
#include <linux/kernel.h>
#include <linux/pm_runtime.h>
#include <linux/suspend.h>

#include "../core/sched.h"
#include "../core/workqueue_internal.h"
#include "base/base.h"
#include "power.h"

#include <algorithm>
#include <type_traits>
#include <cstring>

unsigned int pm_suspend_global_flags;
suspend_state_t pm_suspend_target_state;

namespace vesk {
extern bool pm_freezing;
void thaw_tasks();
} // namespace vesk

namespace vesk::pm {

void wake_s2idle();
const void *s2idle_channel();
const void *wakeup_count_channel();

namespace {

enum class Phase { Prepare, Suspend, Late, Noirq };

using Callback = int (*)(struct device *);

// The device type's operations when it has them, else the bus's; the
// driver's callback when that gives none.
template <typename Member> auto pick(struct device *dev, Member member) -> std::remove_cvref_t<decltype(dev->driver->pm->*member)>
{
	// The device type's table, when present, shuts out the bus entirely: a type with a pm table
	// but no suspend member falls to the driver's suspend, never the bus's.
	const struct dev_pm_ops *first = dev->type && dev->type->pm ? dev->type->pm : dev->bus ? dev->bus->pm : nullptr;
	const struct dev_pm_ops *drv = dev->driver ? dev->driver->pm : nullptr;
	if (first && first->*member)
		return first->*member;
	// A null result means the phase does nothing for this device, but the callers still set its
	// done flag.
	return drv ? drv->*member : nullptr;
}

Callback suspend_cb(struct device *dev, Phase phase)
{
	switch (phase) {
	case Phase::Prepare:
		return pick(dev, &dev_pm_ops::prepare);
	case Phase::Suspend:
		return pick(dev, &dev_pm_ops::suspend);
	case Phase::Late:
		return pick(dev, &dev_pm_ops::suspend_late);
	case Phase::Noirq:
		return pick(dev, &dev_pm_ops::suspend_noirq);
	}
	return nullptr;
}

// Prepare maps to no resume callback; resume_phase undoes it with complete_cb and the runtime put
// instead.
Callback resume_cb(struct device *dev, Phase phase)
{
	switch (phase) {
	case Phase::Suspend:
		return pick(dev, &dev_pm_ops::resume);
	case Phase::Late:
		return pick(dev, &dev_pm_ops::resume_early);
	case Phase::Noirq:
		return pick(dev, &dev_pm_ops::resume_noirq);
	default:
		return nullptr;
	}
}

void complete_cb(struct device *dev)
{
	if (auto cb = pick(dev, &dev_pm_ops::complete))
		cb(dev);
}

const char *phase_name(Phase p)
{
	switch (p) {
	case Phase::Prepare:
		return "prepare";
	case Phase::Suspend:
		return "suspend";
	case Phase::Late:
		return "suspend late";
	case Phase::Noirq:
		return "suspend noirq";
	}
	return "?";
}

// The per-device flag for each phase is set only after that phase succeeds. resume_phase then
// undoes just the devices that got that far.
bool *done_flag(struct device *dev, Phase p)
{
	switch (p) {
	case Phase::Prepare:
		return &dev->power.is_prepared;
	case Phase::Suspend:
		return &dev->power.is_suspended;
	case Phase::Late:
		return &dev->power.is_late_suspended;
	case Phase::Noirq:
		return &dev->power.is_noirq_suspended;
	}
	return nullptr;
}

// Rebuilds the ordered list on each call, so every phase costs the device count squared.
bool still_listed(struct device *dev)
{
	auto now = base::devices_in_order();
	return std::find(now.begin(), now.end(), dev) != now.end();
}

void resume_phase(Phase p)
{
	// Resume parents first; complete children first, as the kernel does.
	auto list = base::devices_in_order();
	// The list puts parents first. Prepare is undone walking it backwards; the other phases walk
	// it forwards.
	if (p == Phase::Prepare)
		std::reverse(list.begin(), list.end());
	for (struct device *dev : list) {
		// A device removed inside the phase (a driver's re-probe) is gone;
		// one added inside it has no phase done and is left alone.
		if (!still_listed(dev))
			continue;
		bool *done = done_flag(dev, p);
		if (!*done)
			continue;
		*done = false;
		if (p == Phase::Prepare) {
			complete_cb(dev);
			pm_runtime_put(dev);
			continue;
		}
		if (Callback cb = resume_cb(dev, p)) {
			int err = cb(dev);
			// A resume error is logged and the walk goes on. It never reaches the caller.
			if (err)
				dev_err(dev, "failed to %s: error %d\n",
					p == Phase::Suspend ? "resume" : p == Phase::Late ? "resume early" : "resume noirq",
					err);
		}
		// Undoes the __pm_runtime_disable from the Late suspend, whether or not the device has a
		// resume_early.
		if (p == Phase::Late)
			pm_runtime_enable(dev);
	}
}

// Prepare walks parents first and the other phases children first. The walk stops at the first
// failure. Devices already done keep their flags so the matching resume_phase can undo them; the
// failing device's flag stays clear.
int suspend_phase(Phase p)
{
	auto list = base::devices_in_order();
	auto run = [&](struct device *dev) -> int {
		if (!still_listed(dev))
			return 0;
		// A wakeup is checked before each device in every phase but Prepare. This lets an event
		// that arrives mid-phase end the suspend with -EBUSY.
		if (p != Phase::Prepare && pm_wakeup_pending()) {
			printk(KERN_INFO "PM: Some devices failed to %s, or early wake event detected\n",
			       phase_name(p));
			return -EBUSY;
		}
		// The runtime reference taken here is held until resume_phase(Prepare) puts it, or is put
		// at once if prepare fails.
		if (p == Phase::Prepare)
			pm_runtime_get_noresume(dev);
		if (p == Phase::Late)
			__pm_runtime_disable(dev, false);
		int err = 0;
		if (Callback cb = suspend_cb(dev, p))
			err = cb(dev);
		// On failure only this device's own step is rolled back. Earlier devices are left for the
		// caller's resume phases.
		if (err) {
			if (p == Phase::Prepare)
				pm_runtime_put(dev);
			if (p == Phase::Late)
				pm_runtime_enable(dev);
			if (p == Phase::Prepare)
				dev_info(dev, "not prepared for power transition: code %d\n", err);
			else
				dev_err(dev, "failed to %s: error %d\n", phase_name(p), err);
			return err;
		}
		*done_flag(dev, p) = true;
		return 0;
	};
	if (p == Phase::Prepare) {
		for (struct device *dev : list)
			if (int err = run(dev))
				return err;
	} else {
		for (auto it = list.rbegin(); it != list.rend(); ++it)
			if (int err = run(*it))
				return err;
	}
	return 0;
}

// Only devices with a wake IRQ and an enabled wakeup source are armed. Nothing happens when no
// set_wake hook is installed.
void arm_wake_irqs(bool arm)
{
	for (struct device *dev : base::devices_in_order())
		if (dev->power.wakeirq && device_may_wakeup(dev) && irq_hooks().set_wake)
			irq_hooks().set_wake((unsigned int)dev->power.wakeirq, arm);
}

// Tasks still in New or Dead state count as settled. The loop polls once per simulated millisecond
// until every other freezable task is frozen, a wakeup arrives, or 20 seconds pass.
int freeze_tasks()
{
	Scheduler &s = sched();
	pm_freezing = true;
	// Wake freezable sleepers so that they reach try_to_freeze().
	for (auto &t : s.tasks())
		if (t->freezable && t->state == task_struct::State::Blocked && t->interruptible)
			s.wake(t.get());
	uint64_t start = s.now(), deadline = start + 20ULL * NSEC_PER_SEC;
	for (;;) {
		bool busy = false;
		for (auto &t : s.tasks())
			if (t->freezable && !t->frozen && t->state != task_struct::State::Dead &&
			    t->state != task_struct::State::New)
				busy = true;
		if (!busy)
			break;
		// A wakeup event while tasks still run ends the attempt at once.
		bool wakeup = pm_wakeup_pending();
		if (wakeup || s.now() >= deadline) {
			// Elapsed time is printed as seconds and milliseconds; e.g. 20 000 ms gives "20.000".
			uint64_t ms = (s.now() - start) / NSEC_PER_MSEC;
			printk(KERN_ERR "Freezing of tasks %s after %llu.%03llu seconds\n", wakeup ? "aborted" : "failed",
			       (unsigned long long)(ms / 1000), (unsigned long long)(ms % 1000));
			// Tasks that froze before the failure are thawed here, so the caller only needs to run
			// the post-suspend notifiers.
			thaw_tasks();
			return -EBUSY;
		}
		// Sleeps on the pm_freezing address with a 1 ms timeout, then rechecks every task.
		s.block(&pm_freezing, (int64_t)NSEC_PER_MSEC, false);
	}
	printk(KERN_INFO "Freezing remaining freezable tasks completed\n");
	return 0;
}

void thaw()
{
	thaw_tasks();
	thaw_workqueues();
	printk(KERN_INFO "OOM killer enabled.\nRestarting tasks ... done.\n");
}

// Runs the Late and Noirq phases, sleeps until a wakeup is pending, then undoes Noirq and Late. A
// failure after Late still runs both resume phases; a failure in Late returns at once.
int suspend_enter(suspend_state_t state)
{
	int err = suspend_phase(Phase::Late);
	if (err)
		return err;
	// Wake IRQs are armed before device IRQs are suspended and disarmed only after they resume.
	arm_wake_irqs(true);
	if (irq_hooks().suspend_device_irqs)
		irq_hooks().suspend_device_irqs();
	err = suspend_phase(Phase::Noirq);
	// A wakeup that arrived after the last Noirq device skips the sleep but still runs the resume
	// path.
	if (!err && pm_wakeup_pending())
		err = -EBUSY;
	if (!err) {
		Scheduler &s = sched();
		// The SoC is powered down only for suspend-to-RAM, and only when a soc_power hook exists.
		bool soc_off = state == PM_SUSPEND_MEM && area().soc_power;
		s.set_suspended(true);
		printk(KERN_INFO "PM: %s\n", state == PM_SUSPEND_MEM ? "suspend-to-RAM" : "suspend-to-idle");
		if (soc_off)
			area().soc_power(false);
		// A wake on the s2idle channel without a pending wakeup just loops back to sleep.
		while (!pm_wakeup_pending())
			s.block(s2idle_channel(), -1, false);
		if (soc_off)
			area().soc_power(true);
		s.set_suspended(false);
		printk(KERN_INFO "PM: resume from %s\n", state == PM_SUSPEND_MEM ? "suspend-to-RAM" : "suspend-to-idle");
	}
	resume_phase(Phase::Noirq);
	if (irq_hooks().resume_device_irqs)
		irq_hooks().resume_device_irqs();
	arm_wake_irqs(false);
	resume_phase(Phase::Late);
	return err;
}

} // namespace

// Only s2idle and mem are accepted, and only one transition at a time. Each failure point jumps
// past only the steps it never reached. Device-phase failures still run both resume phases and
// thaw, and every path restores the target state and clears transition.
int enter_state(suspend_state_t state)
{
	PmArea &a = area();
	if (state != PM_SUSPEND_TO_IDLE && state != PM_SUSPEND_MEM)
		return -EINVAL;
	if (a.transition)
		return -EBUSY;
	a.transition = true;
	const char *label = state == PM_SUSPEND_MEM ? "deep" : "s2idle";
	printk(KERN_INFO "PM: suspend entry (%s)\n", label);
	pm_suspend_target_state = state;
	pm_suspend_global_flags = 0;
	// Clears abort_suspend and the recorded wakeup IRQ, so a wakeup from before this attempt does
	// not abort it. The wakeup_count check is left as userspace set it.
	pm_wakeup_clear(0);
	// The robust call sends PM_POST_SUSPEND to the notifiers already called when one fails. That
	// is why this path skips to out rather than post.
	int err = blocking_notifier_call_chain_robust(&area().chain, PM_SUSPEND_PREPARE,
						      PM_POST_SUSPEND, nullptr);
	err = notifier_to_errno(err);
	if (err)
		goto out;
	// Only the message is printed; no sync is done.
	printk(KERN_INFO "Filesystems sync: 0.000 seconds\n");
	err = freeze_tasks();
	if (err)
		goto post;
	if (state == PM_SUSPEND_MEM)
		pm_suspend_global_flags |= PM_SUSPEND_FLAG_FW_SUSPEND | PM_SUSPEND_FLAG_FW_RESUME;
	err = suspend_phase(Phase::Prepare);
	if (!err)
		err = suspend_phase(Phase::Suspend);
	if (!err)
		err = suspend_enter(state);
	// Runs even after a failed Prepare or Suspend; the done flags limit it to devices that
	// completed the phase.
	resume_phase(Phase::Suspend);
	resume_phase(Phase::Prepare);
	pm_suspend_global_flags = 0;
	thaw();
post:
	blocking_notifier_call_chain(&area().chain, PM_POST_SUSPEND, nullptr);
out:
	pm_suspend_target_state = PM_SUSPEND_ON;
	printk(KERN_INFO "PM: suspend exit\n");
	a.transition = false;
	return err;
}

std::string state_show()
{
	return "freeze mem\n";
}

// One trailing newline is dropped. "mem" enters whatever mem_sleep selects, so with s2idle chosen
// it is the same as "freeze".
int state_store(const std::string &text)
{
	std::string s = text;
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	if (s == "freeze")
		return enter_state(PM_SUSPEND_TO_IDLE);
	if (s == "mem")
		return enter_state(area().mem_sleep_current);
	return -EINVAL;
}

std::string mem_sleep_show()
{
	return area().mem_sleep_current == PM_SUSPEND_MEM ? "s2idle [deep]\n" : "[s2idle] deep\n";
}

// Only one trailing newline is removed, so "deep\n\n" is rejected.
int mem_sleep_store(const std::string &text)
{
	std::string s = text;
	if (!s.empty() && s.back() == '\n')
		s.pop_back();
	if (s == "s2idle")
		area().mem_sleep_current = PM_SUSPEND_TO_IDLE;
	else if (s == "deep")
		area().mem_sleep_current = PM_SUSPEND_MEM;
	else
		return -EINVAL;
	return 0;
}

// Waits until no wakeup event is in progress; ws_deactivate wakes this channel when the count
// reaches zero. A pending or arriving signal returns -EINTR.
int wakeup_count_show(std::string &out)
{
	PmArea &a = area();
	Scheduler &s = sched();
	while (a.in_progress) {
		if (s.current()->sigpending)
			return -EINTR;
		if (s.block(wakeup_count_channel(), -1, true) == Scheduler::WaitResult::Signal)
			return -EINTR;
	}
	out = std::to_string(a.registered_events) + "\n";
	return 0;
}

// strtoul accepts trailing text after the digits and rejects only input with no digits. A matching
// count with no event in progress arms the check, so pm_wakeup_pending reports any later event.
// Anything else disarms it and logs the active sources.
int wakeup_count_store(const std::string &text)
{
	PmArea &a = area();
	char *end;
	unsigned long val = strtoul(text.c_str(), &end, 10);
	if (end == text.c_str())
		return -EINVAL;
	if (val == a.registered_events && !a.in_progress) {
		a.saved_count = (unsigned int)val;
		a.events_check_enabled = true;
		return 0;
	}
	a.events_check_enabled = false;
	for (auto *ws : a.sources)
		if (ws->active)
			printk(KERN_INFO "PM: active wakeup source: %s\n", ws->name);
	return -EINVAL;
}

// -ENODATA when no wakeup IRQ has been recorded since the last pm_wakeup_clear.
int pm_wakeup_irq_show(std::string &out)
{
	if (!area().wakeup_irq)
		return -ENODATA;
	out = std::to_string(area().wakeup_irq) + "\n";
	return 0;
}

// Drops the device's wakeup source so a removed device does not stay in area().sources.
void device_pm_remove(struct device *dev)
{
	if (dev->power.wakeup)
		device_wakeup_disable(dev);
}

} // namespace vesk::pm

int register_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vesk::pm::area().chain, nb);
}

int unregister_pm_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vesk::pm::area().chain, nb);
}

int pm_suspend(suspend_state_t state)
{
	return vesk::pm::enter_state(state);
}
