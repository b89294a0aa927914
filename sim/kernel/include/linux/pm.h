/*
 * Declares the power-management structures a device carries. dev_pm_ops holds a driver's callbacks
 * for each system sleep phase (normal, late and noirq) and for runtime PM. The macros fill every
 * suspend-side slot of a phase with one function and every resume-side slot with another.
 * dev_pm_info holds the core's per-device state, including runtime counters and the autosuspend
 * timing.
 */
#pragma once
#include <linux/hrtimer.h>
#include <linux/types.h>
#include <linux/workqueue.h>

struct device;
struct wakeup_source;

/* Carries a PM event code. */
typedef struct pm_message {
	int event;
} pm_message_t;

struct dev_pm_ops {
	int (*prepare)(struct device *dev);
	void (*complete)(struct device *dev);
	int (*suspend)(struct device *dev);
	int (*resume)(struct device *dev);
	int (*freeze)(struct device *dev);
	int (*thaw)(struct device *dev);
	int (*poweroff)(struct device *dev);
	int (*restore)(struct device *dev);
	int (*suspend_late)(struct device *dev);
	int (*resume_early)(struct device *dev);
	int (*freeze_late)(struct device *dev);
	int (*thaw_early)(struct device *dev);
	int (*poweroff_late)(struct device *dev);
	int (*restore_early)(struct device *dev);
	int (*suspend_noirq)(struct device *dev);
	int (*resume_noirq)(struct device *dev);
	int (*freeze_noirq)(struct device *dev);
	int (*thaw_noirq)(struct device *dev);
	int (*poweroff_noirq)(struct device *dev);
	int (*restore_noirq)(struct device *dev);
	int (*runtime_suspend)(struct device *dev);
	int (*runtime_resume)(struct device *dev);
	int (*runtime_idle)(struct device *dev);
};

/* Designated initialisers in the order of the structure above. */
#define SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn)                                        \
	.suspend = (suspend_fn), .resume = (resume_fn), .freeze = (suspend_fn),           \
	.thaw = (resume_fn), .poweroff = (suspend_fn), .restore = (resume_fn)
/* suspend_fn fills suspend_late, freeze_late and poweroff_late; resume_fn fills resume_early,
   thaw_early and restore_early. */
#define LATE_SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn)                                   \
	.suspend_late = (suspend_fn), .resume_early = (resume_fn),                        \
	.freeze_late = (suspend_fn), .thaw_early = (resume_fn),                           \
	.poweroff_late = (suspend_fn), .restore_early = (resume_fn)
/* Uses the same pairing for the noirq phase. */
#define NOIRQ_SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn)                                  \
	.suspend_noirq = (suspend_fn), .resume_noirq = (resume_fn),                       \
	.freeze_noirq = (suspend_fn), .thaw_noirq = (resume_fn),                          \
	.poweroff_noirq = (suspend_fn), .restore_noirq = (resume_fn)
#define RUNTIME_PM_OPS(suspend_fn, resume_fn, idle_fn)                                    \
	.runtime_suspend = (suspend_fn), .runtime_resume = (resume_fn),                   \
	.runtime_idle = (idle_fn)
/* The SET_ forms expand to exactly the same initialisers. */
#define SET_SYSTEM_SLEEP_PM_OPS(s, r) SYSTEM_SLEEP_PM_OPS(s, r)
#define SET_LATE_SYSTEM_SLEEP_PM_OPS(s, r) LATE_SYSTEM_SLEEP_PM_OPS(s, r)
#define SET_NOIRQ_SYSTEM_SLEEP_PM_OPS(s, r) NOIRQ_SYSTEM_SLEEP_PM_OPS(s, r)
#define SET_RUNTIME_PM_OPS(s, r, i) RUNTIME_PM_OPS(s, r, i)
/* Sets only the system sleep callbacks; the late, noirq and runtime fields stay NULL. */
#define DEFINE_SIMPLE_DEV_PM_OPS(name, suspend_fn, resume_fn) \
	static const struct dev_pm_ops name = { SYSTEM_SLEEP_PM_OPS(suspend_fn, resume_fn) }
/* System sleep goes through pm_runtime_force_suspend and pm_runtime_force_resume, so one pair of
   runtime callbacks also serves suspend and resume. */
#define DEFINE_RUNTIME_DEV_PM_OPS(name, suspend_fn, resume_fn, idle_fn)                   \
	static const struct dev_pm_ops name = {                                           \
		SYSTEM_SLEEP_PM_OPS(pm_runtime_force_suspend, pm_runtime_force_resume),   \
		RUNTIME_PM_OPS(suspend_fn, resume_fn, idle_fn) }
/* Pass the pointer through unchanged, so the callbacks are always kept. */
#define pm_ptr(p) (p)
#define pm_sleep_ptr(p) (p)

/* RPM_INVALID is -1 and RPM_ACTIVE is 0; the rest follow as 1, 2 and 3. */
enum rpm_status {
	RPM_INVALID = -1,
	RPM_ACTIVE = 0,
	RPM_RESUMING,
	RPM_SUSPENDED,
	RPM_SUSPENDING,
};

/* Power-management state of a device; the PM core owns every field. */
struct dev_pm_info {
	bool can_wakeup;
	bool is_prepared;
	bool is_suspended;
	bool is_late_suspended;
	bool is_noirq_suspended;
	bool wakeup_path;
	bool needs_force_resume;
	struct wakeup_source *wakeup;
	int wakeirq;

	/* runtime PM */
	int disable_depth;
	int runtime_error;
	int usage_count;
	int child_count;
	enum rpm_status runtime_status;
	enum rpm_status last_status;
	bool ignore_children;
	bool no_callbacks;
	bool irq_safe;
	bool use_autosuspend;
	int autosuspend_delay;
	u64 last_busy;
	u64 suspend_event;     /* pending autosuspend timer on the virtual clock */
	bool idle_queued;
	bool suspend_queued;
	struct work_struct work;
	int dpm_index;
	bool initialised;
};

extern struct workqueue_struct *pm_wq;
