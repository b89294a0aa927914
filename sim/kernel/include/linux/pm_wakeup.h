/*
 * Declares wakeup sources, each a named record of counters, times and an optional pending timeout,
 * plus the calls that activate and relax them. It also declares the device-level wakeup switches
 * built on top of them. The per-device calls take a struct device, while the __pm_* calls act on a
 * source directly.
 */
#pragma once
#include <linux/types.h>

struct device;

/* A source of wakeup events; "active" holds the system awake. */
struct wakeup_source {
	const char *name;
	int id;
	bool active;
	u64 timer_expires; /* virtual ns, 0 when no timeout is pending */
	u64 timer_event;
	unsigned long event_count;
	unsigned long active_count;
	unsigned long relax_count;
	unsigned long expire_count;
	unsigned long wakeup_count;
	s64 total_time_ns;
	s64 last_time_ns;
	struct device *dev;
	bool autosleep_enabled;
};

/* Create/destroy and register/unregister are declared as pairs; register takes the device as an
   extra argument that create lacks. */
struct wakeup_source *wakeup_source_create(const char *name);
void wakeup_source_destroy(struct wakeup_source *ws);
struct wakeup_source *wakeup_source_register(struct device *dev, const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
void pm_wakeup_ws_event(struct wakeup_source *ws, unsigned int msec, bool hard);
void pm_stay_awake(struct device *dev);
void pm_relax(struct device *dev);
void pm_wakeup_dev_event(struct device *dev, unsigned int msec, bool hard);
/* Both inline forms call pm_wakeup_dev_event: this one passes the caller's timeout with hard
   false, and the next passes a 0 ms timeout with hard true. */
static inline void pm_wakeup_event(struct device *dev, unsigned int msec) { pm_wakeup_dev_event(dev, msec, false); }
static inline void pm_wakeup_hard_event(struct device *dev) { pm_wakeup_dev_event(dev, 0, true); }

int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
void device_set_wakeup_capable(struct device *dev, bool capable);
int device_set_wakeup_enable(struct device *dev, bool enable);
int device_init_wakeup(struct device *dev, bool enable);
int devm_device_init_wakeup(struct device *dev);
bool device_can_wakeup(struct device *dev);
bool device_may_wakeup(struct device *dev);
