// Wakeup sources and the wakeup event count behind /sys/power/wakeup_count.
#include <linux/device.h>
#include <linux/kernel.h>
#include <linux/pm_wakeup.h>
#include <linux/pm_wakeirq.h>
#include <linux/slab.h>
#include <linux/suspend.h>
#include <linux/timekeeping.h>

#include "../core/sched.h"
#include "power.h"

#include <algorithm>

namespace vesk::pm {

// Frees every wakeup source still registered when the area goes away, with its duplicated name.
PmArea::~PmArea()
{
	for (auto *ws : sources) {
		kfree_const(ws->name);
		kfree(ws);
	}
}

PmArea &area()
{
	return Kernel::get().area<PmArea>();
}

// One function-local instance is shared by every kernel. Its hooks may be null, and every caller
// checks before calling.
IrqHooks &irq_hooks()
{
	static IrqHooks hooks;
	return hooks;
}

// Only the addresses of these two are used, as wait channels; their values never matter.
static const char wakeup_count_chan = 0;
static const char s2idle_chan = 0;

// Callers must check active first, since each activation adds one to in_progress.
static void ws_activate(struct wakeup_source *ws)
{
	PmArea &a = area();
	ws->active = true;
	ws->active_count++;
	ws->last_time_ns = ktime_get();
	a.in_progress++;
}

// Inactive sources are skipped, so a repeated relax neither underflows in_progress nor counts a
// second event. Each real deactivation registers one event, and the last one in progress wakes
// wakeup_count readers.
static void ws_deactivate(struct wakeup_source *ws)
{
	PmArea &a = area();
	if (!ws->active)
		return;
	ws->active = false;
	ws->relax_count++;
	ws->total_time_ns += ktime_get() - ws->last_time_ns;
	ws->last_time_ns = ktime_get();
	if (ws->timer_event) {
		sched().cancel_event(ws->timer_event);
		ws->timer_event = 0;
	}
	ws->timer_expires = 0;
	a.in_progress--;
	a.registered_events++;
	if (!a.in_progress)
		sched().wake_chan(&wakeup_count_chan, 0);
}

// event_count always rises; wakeup_count rises only while userspace has armed the wakeup_count
// check.
static void ws_report_event(struct wakeup_source *ws)
{
	ws->event_count++;
	if (area().events_check_enabled)
		ws->wakeup_count++;
	if (!ws->active)
		ws_activate(ws);
}

void wakeup_sources_shutdown()
{
	for (auto *ws : area().sources)
		if (ws->timer_event) {
			sched().cancel_event(ws->timer_event);
			ws->timer_event = 0;
		}
}

void wake_s2idle()
{
	sched().wake_chan(&s2idle_chan, 0);
}

const void *s2idle_channel()
{
	return &s2idle_chan;
}

const void *wakeup_count_channel()
{
	return &wakeup_count_chan;
}

} // namespace vesk::pm

using vesk::pm::area;

// The source starts zeroed and unlisted; wakeup_source_register adds it to area().sources. A null
// name is stored as "deleted".
struct wakeup_source *wakeup_source_create(const char *name)
{
	auto *ws = static_cast<struct wakeup_source *>(kzalloc(sizeof(struct wakeup_source), GFP_KERNEL));
	if (!ws)
		return nullptr;
	ws->name = kstrdup_const(name ? name : "deleted", GFP_KERNEL);
	ws->id = area().next_ws_id++;
	return ws;
}

// Relaxes first so an active source gives back its in_progress count and cancels its timer before
// being freed.
void wakeup_source_destroy(struct wakeup_source *ws)
{
	if (!ws)
		return;
	__pm_relax(ws);
	kfree_const(ws->name);
	kfree(ws);
}

struct wakeup_source *wakeup_source_register(struct device *dev, const char *name)
{
	struct wakeup_source *ws = wakeup_source_create(name);
	if (!ws)
		return nullptr;
	ws->dev = dev;
	area().sources.push_back(ws);
	return ws;
}

void wakeup_source_unregister(struct wakeup_source *ws)
{
	if (!ws)
		return;
	auto &list = area().sources;
	list.erase(std::remove(list.begin(), list.end(), ws), list.end());
	wakeup_source_destroy(ws);
}

// Cancels any timeout, so the source stays active until __pm_relax.
void __pm_stay_awake(struct wakeup_source *ws)
{
	if (!ws)
		return;
	vesk::pm::ws_report_event(ws);
	if (ws->timer_event) {
		vesk::sched().cancel_event(ws->timer_event);
		ws->timer_event = 0;
		ws->timer_expires = 0;
	}
}

void __pm_relax(struct wakeup_source *ws)
{
	if (ws)
		vesk::pm::ws_deactivate(ws);
}

// msec 0 counts a complete event at once by activating then deactivating. Otherwise the timeout
// only ever moves later. E.g. at 1 s with 500 ms it expires at 1.5 s; a call at 1.2 s with 100 ms
// (1.3 s) leaves 1.5 s in place.
void pm_wakeup_ws_event(struct wakeup_source *ws, unsigned int msec, bool hard)
{
	if (!ws)
		return;
	vesk::pm::ws_report_event(ws);
	if (!msec) {
		vesk::pm::ws_deactivate(ws);
	} else {
		uint64_t expires = vesk::sched().now() + (uint64_t)msec * NSEC_PER_MSEC;
		if (!ws->timer_expires || expires > ws->timer_expires) {
			if (ws->timer_event)
				vesk::sched().cancel_event(ws->timer_event);
			ws->timer_expires = expires;
			ws->timer_event = vesk::sched().add_event(expires, vesk::EventClass::Kernel, [ws] {
				ws->timer_event = 0;
				if (ws->active) {
					ws->expire_count++;
					vesk::pm::ws_deactivate(ws);
				}
			});
		}
	}
	// A hard event also aborts a suspend in progress and wakes the s2idle sleep.
	if (hard)
		pm_system_wakeup();
}

void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec)
{
	pm_wakeup_ws_event(ws, msec, false);
}

void pm_stay_awake(struct device *dev)
{
	if (dev)
		__pm_stay_awake(dev->power.wakeup);
}

void pm_relax(struct device *dev)
{
	if (dev)
		__pm_relax(dev->power.wakeup);
}

void pm_wakeup_dev_event(struct device *dev, unsigned int msec, bool hard)
{
	if (dev)
		pm_wakeup_ws_event(dev->power.wakeup, msec, hard);
}

// abort_suspend keeps pm_wakeup_pending true until pm_wakeup_clear(0) resets it.
void pm_system_wakeup(void)
{
	area().abort_suspend++;
	vesk::pm::wake_s2idle();
}

// A nonzero IRQ clears only a matching recorded IRQ. Zero clears both the IRQ and abort_suspend.
void pm_wakeup_clear(unsigned int irq_number)
{
	if (irq_number && area().wakeup_irq == irq_number)
		area().wakeup_irq = 0;
	else if (!irq_number) {
		area().abort_suspend = 0;
		area().wakeup_irq = 0;
	}
}

// Only the first IRQ since the last clear is recorded, but every call aborts the suspend.
void pm_system_irq_wakeup(unsigned int irq_number)
{
	if (!area().wakeup_irq) {
		area().wakeup_irq = irq_number;
		printk(KERN_INFO "PM: Wakeup pending, IRQ %u\n", irq_number);
	}
	pm_system_wakeup();
}

// An armed check fires once: e.g. saved 7 and registered 8 returns true and disarms. Later calls
// then depend only on abort_suspend.
bool pm_wakeup_pending(void)
{
	auto &a = area();
	bool ret = false;
	if (a.events_check_enabled) {
		ret = a.registered_events != a.saved_count || a.in_progress > 0;
		a.events_check_enabled = !ret;
	}
	if (ret) {
		for (auto *ws : a.sources)
			if (ws->active)
				printk(KERN_INFO "PM: active wakeup source: %s\n", ws->name);
	}
	return ret || a.abort_suspend > 0;
}

// The device must be wakeup capable, and gets one source named after it.
int device_wakeup_enable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	if (dev->power.wakeup)
		return -EEXIST;
	dev->power.wakeup = wakeup_source_register(dev, dev_name(dev));
	return dev->power.wakeup ? 0 : -ENOMEM;
}

// Clearing the pointer before unregistering means a null source is passed through harmlessly when
// none was enabled.
int device_wakeup_disable(struct device *dev)
{
	if (!dev || !dev->power.can_wakeup)
		return -EINVAL;
	struct wakeup_source *ws = dev->power.wakeup;
	dev->power.wakeup = nullptr;
	wakeup_source_unregister(ws);
	return 0;
}

void device_set_wakeup_capable(struct device *dev, bool capable)
{
	if (dev->power.can_wakeup == capable)
		return;
	dev->power.can_wakeup = capable;
	if (!capable)
		device_wakeup_disable(dev);
}

int device_set_wakeup_enable(struct device *dev, bool enable)
{
	return enable ? device_wakeup_enable(dev) : device_wakeup_disable(dev);
}

int device_init_wakeup(struct device *dev, bool enable)
{
	if (!dev)
		return -EINVAL;
	if (enable) {
		device_set_wakeup_capable(dev, true);
		return device_wakeup_enable(dev);
	}
	// Disable runs before the capability is cleared, because device_wakeup_disable refuses a
	// device that is not capable.
	device_wakeup_disable(dev);
	device_set_wakeup_capable(dev, false);
	return 0;
}

static void devm_wakeup_release(void *data)
{
	device_init_wakeup(static_cast<struct device *>(data), false);
}

// The wakeup source is released when the device's managed resources are.
int devm_device_init_wakeup(struct device *dev)
{
	int ret = device_init_wakeup(dev, true);
	if (ret)
		return ret;
	return devm_add_action_or_reset(dev, devm_wakeup_release, dev);
}

bool device_can_wakeup(struct device *dev)
{
	return dev->power.can_wakeup;
}

// Needs both the capability and an enabled source.
bool device_may_wakeup(struct device *dev)
{
	return dev->power.can_wakeup && dev->power.wakeup;
}

// A nonzero wakeirq means one is set; a second call fails with -EEXIST until
// dev_pm_clear_wake_irq.
int dev_pm_set_wake_irq(struct device *dev, int irq)
{
	if (irq < 0)
		return -EINVAL;
	if (dev->power.wakeirq)
		return -EEXIST;
	dev->power.wakeirq = irq;
	return 0;
}

int dev_pm_set_dedicated_wake_irq(struct device *dev, int irq)
{
	return dev_pm_set_wake_irq(dev, irq);
}

void dev_pm_clear_wake_irq(struct device *dev)
{
	dev->power.wakeirq = 0;
}

static void devm_clear_wake_irq(void *data)
{
	dev_pm_clear_wake_irq(static_cast<struct device *>(data));
}

int devm_pm_set_wake_irq(struct device *dev, int irq)
{
	int ret = dev_pm_set_wake_irq(dev, irq);
	if (ret)
		return ret;
	return devm_add_action_or_reset(dev, devm_clear_wake_irq, dev);
}
