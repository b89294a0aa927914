// The PM core's state: the device list in PM order, wakeup counting, the
// suspend sequence, and the hooks the IRQ core and sysfs plug into.
#pragma once

#include <linux/notifier.h>
#include <linux/pm.h>
#include <linux/pm_wakeup.h>
#include <linux/suspend.h>

#include "../core/kernel.h"

#include <functional>
#include <string>
#include <vector>

namespace vesk::pm {

struct PmArea : Area {
	PmArea() { BLOCKING_INIT_NOTIFIER_HEAD(&chain); }
	// Sources of devices still bound when the machine stops.
	~PmArea() override;
	struct blocking_notifier_head chain;
	std::vector<struct wakeup_source *> sources;
	int next_ws_id = 0;

	// Wakeup counting as the kernel's combined counter: events that ended,
	// and events in progress.
	unsigned int registered_events = 0;
	unsigned int in_progress = 0;
	unsigned int saved_count = 0;
	bool events_check_enabled = false;
	int abort_suspend = 0;
	unsigned int wakeup_irq = 0;

	suspend_state_t mem_sleep_current = PM_SUSPEND_TO_IDLE;
	bool transition = false;
	// The platform's power switch for a suspend-to-RAM: off after the no-IRQ
	// phase, on again before the no-IRQ resume (the machine tells its models).
	std::function<void(bool on)> soc_power;
};

PmArea &area();

// Hooks the IRQ core fills: disable every non-wake IRQ, and bring them back.
struct IrqHooks {
	std::function<void()> suspend_device_irqs;
	std::function<void()> resume_device_irqs;
	std::function<int(unsigned int irq, bool on)> set_wake;
};
IrqHooks &irq_hooks();

// A device going away takes its wakeup source with it.
void device_pm_remove(struct device *dev);
// After a driver is unbound: runtime PM left enabled is reported.
void device_pm_check_unbound(struct device *dev);

// The files under /sys/power, as functions.
std::string state_show();
int state_store(const std::string &text);
std::string mem_sleep_show();
int mem_sleep_store(const std::string &text);
// wakeup_count: a read waits while an event is in progress; -EINTR when interrupted.
int wakeup_count_show(std::string &out);
int wakeup_count_store(const std::string &text);
int pm_wakeup_irq_show(std::string &out);

// Enters a sleep state as a write of "freeze" or "mem" does.
int enter_state(suspend_state_t state);

void wakeup_sources_shutdown();

} // namespace vesk::pm
