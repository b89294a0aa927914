// Runtime PM: usage counts, idle and suspend requests (autosuspend on the
// virtual clock), callbacks that never run concurrently for one device.
#include <linux/device.h>
#include <linux/kernel.h>
#include <linux/pm_runtime.h>
#include <linux/timekeeping.h>
#include <linux/workqueue.h>

#include "../core/boot_hooks.h"
#include "../core/sched.h"
#include "power.h"

// Workqueue for queued idle and suspend requests, created by the boot hook below; it is freezable.
struct workqueue_struct *pm_wq;

namespace {

vesk::BootHook pm_wq_hook(11, [] { pm_wq = alloc_workqueue("pm", WQ_FREEZABLE | WQ_UNBOUND, 0); });

using Callback = int (*)(struct device *);

// The bus's callback wins when it is set; otherwise the driver's is used, which may be null, and
// null means no callback.
Callback rpm_cb(struct device *dev, int (*dev_pm_ops::*member)(struct device *))
{
	if (dev->bus && dev->bus->pm && dev->bus->pm->*member)
		return dev->bus->pm->*member;
	if (dev->driver && dev->driver->pm)
		return dev->driver->pm->*member;
	return nullptr;
}

void rpm_init(struct device *dev);
int rpm_suspend(struct device *dev, int flags);
int rpm_resume(struct device *dev, int flags);
int rpm_idle(struct device *dev, int flags);

void rpm_work_fn(struct work_struct *work)
{
	struct dev_pm_info *info = container_of(work, struct dev_pm_info, work);
	struct device *dev = container_of(info, struct device, power);
	// A queued suspend is taken before a queued idle; each flag is cleared before its request
	// runs, so the work can be queued again.
	if (info->suspend_queued) {
		info->suspend_queued = false;
		rpm_suspend(dev, RPM_AUTO);
	} else if (info->idle_queued) {
		info->idle_queued = false;
		rpm_idle(dev, 0);
	}
}

// Every entry point calls this first, so a device is set up on first use: disabled once,
// suspended, with no autosuspend delay.
void rpm_init(struct device *dev)
{
	struct dev_pm_info *p = &dev->power;
	if (p->initialised)
		return;
	p->initialised = true;
	p->disable_depth = 1;
	p->runtime_status = RPM_SUSPENDED;
	p->last_status = RPM_INVALID;
	p->autosuspend_delay = 0;
	INIT_WORK(&p->work, rpm_work_fn);
	p->work.owner_module = nullptr;
}

/* Waits while another task runs a callback of this device. */
void rpm_wait_settled(struct device *dev)
{
	// Sleeps on the device's power info until rpm_set_status wakes it with a settled status.
	while (dev->power.runtime_status == RPM_RESUMING || dev->power.runtime_status == RPM_SUSPENDING)
		vesk::sched().block(&dev->power, -1, false);
}

void rpm_set_status(struct device *dev, enum rpm_status s)
{
	// The previous status is kept in last_status.
	dev->power.last_status = dev->power.runtime_status;
	dev->power.runtime_status = s;
	// Wakes every task waiting in rpm_wait_settled for this device.
	vesk::sched().wake_chan(&dev->power, 0);
}

void cancel_autosuspend_timer(struct device *dev)
{
	if (dev->power.suspend_event) {
		vesk::sched().cancel_event(dev->power.suspend_event);
		dev->power.suspend_event = 0;
	}
}

// The checks run in this order, so a disabled device with users reports -EACCES, not -EAGAIN.
int rpm_check_suspend_allowed(struct device *dev)
{
	struct dev_pm_info *p = &dev->power;
	if (p->runtime_error)
		return -EINVAL;
	if (p->disable_depth > 0)
		return -EACCES;
	if (p->usage_count > 0)
		return -EAGAIN;
	if (!p->ignore_children && p->child_count)
		return -EBUSY;
	return 0;
}

int rpm_suspend(struct device *dev, int flags)
{
	rpm_init(dev);
	struct dev_pm_info *p = &dev->power;
	// Waits out a callback that is already running before any check.
	rpm_wait_settled(dev);
	int ret = rpm_check_suspend_allowed(dev);
	if (ret)
		return ret;
	// 1 tells the caller the device was already suspended.
	if (p->runtime_status == RPM_SUSPENDED)
		return 1;
	// Autosuspend waits until last_busy plus the delay. With last_busy at 1 000 000 000 ns and a
	// delay of 100 ms, the deadline is 1 100 000 000; at 1 050 000 000 a timer is set 50 ms ahead
	// on the scheduler's clock.
	if ((flags & RPM_AUTO) && p->use_autosuspend && p->autosuspend_delay >= 0) {
		u64 expires = p->last_busy + (u64)p->autosuspend_delay * NSEC_PER_MSEC;
		u64 now = (u64)ktime_get();
		if (expires > now) {
			// Only one timer is pending per device; a later request keeps the earlier deadline.
			if (!p->suspend_event) {
				/* The monotonic clock stands still in system sleep, as this timer does. */
				p->suspend_event = vesk::sched().add_event(
					vesk::sched().now() + (expires - now), vesk::EventClass::Kernel, [dev] {
						dev->power.suspend_event = 0;
						dev->power.suspend_queued = true;
						queue_work(pm_wq, &dev->power.work);
					});
			}
			return 0;
		}
	} else if ((flags & RPM_AUTO) && p->use_autosuspend && p->autosuspend_delay < 0) {
		return -EAGAIN;
	}
	// A pending timer is dropped before an immediate or queued suspend, so it cannot queue a
	// second one.
	cancel_autosuspend_timer(dev);
	if (flags & RPM_ASYNC) {
		p->suspend_queued = true;
		queue_work(pm_wq, &p->work);
		return 0;
	}
	Callback cb = rpm_cb(dev, &dev_pm_ops::runtime_suspend);
	// SUSPENDING makes other callers wait in rpm_wait_settled until the callback returns.
	rpm_set_status(dev, RPM_SUSPENDING);
	ret = cb && !p->no_callbacks ? cb(dev) : 0;
	if (ret) {
		// -EAGAIN and -EBUSY leave the device usable. Any other failure is kept in runtime_error,
		// and every later suspend, idle and resume returns -EINVAL until pm_runtime_set_active or
		// pm_runtime_set_suspended clears it.
		if (ret != -EAGAIN && ret != -EBUSY)
			p->runtime_error = ret;
		rpm_set_status(dev, RPM_ACTIVE);
		return ret;
	}
	rpm_set_status(dev, RPM_SUSPENDED);
	struct device *parent = dev->parent;
	// A suspended child no longer holds its parent active, so the parent's idle check is queued.
	if (parent && !p->ignore_children && parent->power.initialised) {
		parent->power.child_count--;
		rpm_idle(parent, RPM_ASYNC);
	}
	return 0;
}

int rpm_resume(struct device *dev, int flags)
{
	rpm_init(dev);
	struct dev_pm_info *p = &dev->power;
	if (p->runtime_error)
		return -EINVAL;
	// A disabled device only reports: 1 if it is already active, else -EACCES.
	if (p->disable_depth > 0)
		return p->runtime_status == RPM_ACTIVE ? 1 : -EACCES;
	rpm_wait_settled(dev);
	cancel_autosuspend_timer(dev);
	// A resume withdraws any queued suspend.
	p->suspend_queued = false;
	if (p->runtime_status == RPM_ACTIVE)
		return 1;
	if (flags & RPM_ASYNC) {
		/* Resume in the caller anyway: nothing here needs it deferred. */
	}
	struct device *parent = dev->parent;
	// The parent is resumed first, recursively up the tree; a failure is ignored only when the
	// parent's runtime PM is disabled.
	if (parent && parent->power.initialised && !p->ignore_children) {
		int pr = rpm_resume(parent, 0);
		if (pr < 0 && parent->power.disable_depth == 0)
			return pr;
		// Counted before this device's callback runs; the failure path below takes it back.
		parent->power.child_count++;
	}
	Callback cb = rpm_cb(dev, &dev_pm_ops::runtime_resume);
	rpm_set_status(dev, RPM_RESUMING);
	int ret = cb && !p->no_callbacks ? cb(dev) : 0;
	if (ret) {
		if (ret != -EAGAIN && ret != -EBUSY)
			p->runtime_error = ret;
		rpm_set_status(dev, RPM_SUSPENDED);
		if (parent && parent->power.initialised && !p->ignore_children) {
			parent->power.child_count--;
			rpm_idle(parent, RPM_ASYNC);
		}
		return ret;
	}
	rpm_set_status(dev, RPM_ACTIVE);
	return 0;
}

int rpm_idle(struct device *dev, int flags)
{
	rpm_init(dev);
	struct dev_pm_info *p = &dev->power;
	int ret = rpm_check_suspend_allowed(dev);
	if (ret)
		return ret;
	// Only an active device can go idle.
	if (p->runtime_status != RPM_ACTIVE)
		return -EAGAIN;
	if (flags & RPM_ASYNC) {
		p->idle_queued = true;
		queue_work(pm_wq, &p->work);
		return 0;
	}
	Callback cb = rpm_cb(dev, &dev_pm_ops::runtime_idle);
	if (cb && !p->no_callbacks) {
		ret = cb(dev);
		if (ret)
			return ret;
	}
	// An idle callback that returns zero, or no callback at all, leads to an autosuspend request.
	return rpm_suspend(dev, RPM_AUTO);
}

void usage_put(struct device *dev)
{
	// A put at zero is reported, and the count stays at zero.
	if (dev->power.usage_count <= 0) {
		dev_warn(dev, "Runtime PM usage count underflow!\n");
		vesk::report_bug("runtime-pm", std::string(dev_name(dev)) + ": usage count underflow");
		dev->power.usage_count = 0;
		return;
	}
	dev->power.usage_count--;
}

} // namespace

/* A put drops the usage count first; only the last one goes on. */
static bool put_and_continue(struct device *dev, int rpmflags)
{
	rpm_init(dev);
	// With RPM_GET_PUT the count is dropped first; while other users remain, the request stops and
	// the caller gets 0.
	if (rpmflags & RPM_GET_PUT) {
		usage_put(dev);
		if (dev->power.usage_count)
			return false;
	}
	if (!(rpmflags & RPM_ASYNC))
		might_sleep();
	return true;
}

int __pm_runtime_idle(struct device *dev, int rpmflags)
{
	return put_and_continue(dev, rpmflags) ? rpm_idle(dev, rpmflags) : 0;
}

int __pm_runtime_suspend(struct device *dev, int rpmflags)
{
	return put_and_continue(dev, rpmflags) ? rpm_suspend(dev, rpmflags) : 0;
}

int __pm_runtime_resume(struct device *dev, int rpmflags)
{
	rpm_init(dev);
	if (!(rpmflags & RPM_ASYNC))
		might_sleep();
	// The count rises before the resume and stays raised even if the resume fails.
	if (rpmflags & RPM_GET_PUT)
		dev->power.usage_count++;
	return rpm_resume(dev, rpmflags);
}

// Returns -EINVAL when disabled, 0 when not active, and otherwise 1 with the count raised.
int pm_runtime_get_if_active(struct device *dev)
{
	rpm_init(dev);
	if (dev->power.disable_depth > 0)
		return -EINVAL;
	if (dev->power.runtime_status != RPM_ACTIVE)
		return 0;
	dev->power.usage_count++;
	return 1;
}

int pm_runtime_get_if_in_use(struct device *dev)
{
	rpm_init(dev);
	if (dev->power.disable_depth > 0)
		return -EINVAL;
	// Also returns 0 when nobody holds the device, however active it is.
	if (dev->power.runtime_status != RPM_ACTIVE || !dev->power.usage_count)
		return 0;
	dev->power.usage_count++;
	return 1;
}

void pm_runtime_get_noresume(struct device *dev)
{
	rpm_init(dev);
	dev->power.usage_count++;
}

void pm_runtime_put_noidle(struct device *dev)
{
	rpm_init(dev);
	usage_put(dev);
}

void pm_runtime_enable(struct device *dev)
{
	rpm_init(dev);
	// Each enable undoes one disable; runtime PM is on only at depth zero.
	if (dev->power.disable_depth > 0)
		dev->power.disable_depth--;
	else
		dev_warn(dev, "Unbalanced %s!\n", "pm_runtime_enable");
}

void __pm_runtime_disable(struct device *dev, bool check_resume)
{
	rpm_init(dev);
	// Only the first disable, which takes the depth from 0 to 1, cancels pending work; nested ones
	// just count.
	if (dev->power.disable_depth++ > 0)
		return;
	rpm_wait_settled(dev);
	(void)check_resume;
	cancel_autosuspend_timer(dev);
	dev->power.suspend_queued = false;
	dev->power.idle_queued = false;
	cancel_work(&dev->power.work);
}

void pm_runtime_disable(struct device *dev)
{
	__pm_runtime_disable(dev, true);
}

static void devm_rpm_disable(void *data)
{
	struct device *dev = static_cast<struct device *>(data);
	pm_runtime_disable(dev);
	pm_runtime_dont_use_autosuspend(dev);
}

int devm_pm_runtime_enable(struct device *dev)
{
	pm_runtime_enable(dev);
	// Disabled again, with autosuspend turned off, when the device is unbound.
	return devm_add_action_or_reset(dev, devm_rpm_disable, dev);
}

static int set_status(struct device *dev, enum rpm_status status)
{
	rpm_init(dev);
	// A status can only be set while runtime PM is disabled.
	if (dev->power.disable_depth == 0)
		return -EAGAIN;
	struct device *parent = dev->parent;
	bool was_active = dev->power.runtime_status == RPM_ACTIVE;
	// The parent's child count follows the change: suspended to active adds one, active to
	// suspended removes one, and the same status leaves it as it is.
	if (parent && parent->power.initialised && !dev->power.ignore_children) {
		if (status == RPM_ACTIVE && !was_active)
			parent->power.child_count++;
		else if (status == RPM_SUSPENDED && was_active)
			parent->power.child_count--;
	}
	// Setting a status clears a sticky error.
	dev->power.runtime_error = 0;
	rpm_set_status(dev, status);
	return 0;
}

int pm_runtime_set_active(struct device *dev)
{
	return set_status(dev, RPM_ACTIVE);
}

void pm_runtime_set_suspended(struct device *dev)
{
	set_status(dev, RPM_SUSPENDED);
}

void pm_runtime_set_autosuspend_delay(struct device *dev, int delay)
{
	rpm_init(dev);
	dev->power.autosuspend_delay = delay;
}

void __pm_runtime_use_autosuspend(struct device *dev, bool use)
{
	rpm_init(dev);
	dev->power.use_autosuspend = use;
	if (!use)
		cancel_autosuspend_timer(dev);
}

// Allow and forbid only set up the device.
void pm_runtime_allow(struct device *dev)
{
	rpm_init(dev);
}

void pm_runtime_forbid(struct device *dev)
{
	rpm_init(dev);
}

void pm_runtime_no_callbacks(struct device *dev)
{
	rpm_init(dev);
	dev->power.no_callbacks = true;
}

void pm_runtime_irq_safe(struct device *dev)
{
	rpm_init(dev);
	dev->power.irq_safe = true;
}

int pm_runtime_force_suspend(struct device *dev)
{
	rpm_init(dev);
	// Disables first so no runtime request runs meanwhile, then calls the suspend callback
	// directly, ignoring usage and child counts.
	pm_runtime_disable(dev);
	if (dev->power.runtime_status == RPM_SUSPENDED)
		return 0;
	Callback cb = rpm_cb(dev, &dev_pm_ops::runtime_suspend);
	int ret = cb ? cb(dev) : 0;
	if (ret) {
		// On failure the disable is undone, and the device stays as it was.
		pm_runtime_enable(dev);
		return ret;
	}
	rpm_set_status(dev, RPM_SUSPENDED);
	// Marks that force_resume must call the resume callback.
	dev->power.needs_force_resume = true;
	return 0;
}

int pm_runtime_force_resume(struct device *dev)
{
	rpm_init(dev);
	int ret = 0;
	// A device that force_suspend did not suspend is only re-enabled.
	if (dev->power.needs_force_resume) {
		Callback cb = rpm_cb(dev, &dev_pm_ops::runtime_resume);
		ret = cb ? cb(dev) : 0;
		if (!ret)
			rpm_set_status(dev, RPM_ACTIVE);
		else
			dev->power.runtime_error = ret;
	}
	dev->power.needs_force_resume = false;
	// Balances force_suspend's disable whether or not the resume worked.
	pm_runtime_enable(dev);
	return ret;
}

bool pm_runtime_enabled(struct device *dev)
{
	rpm_init(dev);
	return dev->power.disable_depth == 0;
}

bool pm_runtime_active(struct device *dev)
{
	rpm_init(dev);
	// A disabled device counts as active whatever its status.
	return dev->power.runtime_status == RPM_ACTIVE || dev->power.disable_depth;
}

bool pm_runtime_suspended(struct device *dev)
{
	rpm_init(dev);
	return dev->power.runtime_status == RPM_SUSPENDED && !dev->power.disable_depth;
}

bool pm_runtime_status_suspended(struct device *dev)
{
	rpm_init(dev);
	return dev->power.runtime_status == RPM_SUSPENDED;
}

void pm_runtime_mark_last_busy(struct device *dev)
{
	rpm_init(dev);
	// The same clock that rpm_suspend compares the autosuspend deadline with.
	dev->power.last_busy = (u64)ktime_get();
}

int pm_runtime_barrier(struct device *dev)
{
	rpm_init(dev);
	rpm_wait_settled(dev);
	// Waits for a running callback, then for queued work to finish.
	flush_work(&dev->power.work);
	return 0;
}

namespace vesk::pm {
void device_pm_check_unbound(struct device *dev)
{
	// A device that never touched runtime PM has nothing to check.
	if (!dev->power.initialised)
		return;
	if (dev->power.disable_depth == 0) {
		std::string text = std::string(dev_name(dev)) +
				   ": runtime PM still enabled after the driver was unbound";
		printk(KERN_ERR "%s\n", text.c_str());
		report_bug("runtime-pm", text);
		// Disabling here also cancels its queued work and timer.
		pm_runtime_disable(dev);
	}
	// The timer and work are cancelled even when runtime PM was already disabled.
	cancel_autosuspend_timer(dev);
	cancel_work(&dev->power.work);
}
} // namespace vesk::pm
