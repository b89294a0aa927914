/*
 * Declares the runtime power-management calls and builds the usual helpers on three core entry
 * points: __pm_runtime_idle, __pm_runtime_suspend and __pm_runtime_resume. Each inline helper
 * differs from the others only in which entry point it calls and which RPM_* bits it passes, so
 * you can read a helper's behaviour from its flag mask. Helpers that pass RPM_GET_PUT come as get
 * and put halves, and a caller pairs them.
 */
#pragma once
#include <linux/pm.h>

struct device;

/* Each flag is its own bit, so the flags combine with OR; pm_runtime_put_autosuspend passes 0x01 |
   0x04 | 0x08 = 0x0D. */
#define RPM_ASYNC 0x01
#define RPM_NOWAIT 0x02
#define RPM_GET_PUT 0x04
#define RPM_AUTO 0x08

void pm_runtime_enable(struct device *dev);
void pm_runtime_disable(struct device *dev);
void __pm_runtime_disable(struct device *dev, bool check_resume);
int devm_pm_runtime_enable(struct device *dev);
int __pm_runtime_idle(struct device *dev, int rpmflags);
int __pm_runtime_suspend(struct device *dev, int rpmflags);
int __pm_runtime_resume(struct device *dev, int rpmflags);
int pm_runtime_get_if_active(struct device *dev);
int pm_runtime_get_if_in_use(struct device *dev);
int pm_runtime_set_active(struct device *dev);
void pm_runtime_set_suspended(struct device *dev);
void pm_runtime_set_autosuspend_delay(struct device *dev, int delay);
void __pm_runtime_use_autosuspend(struct device *dev, bool use);
void pm_runtime_allow(struct device *dev);
void pm_runtime_forbid(struct device *dev);
void pm_runtime_no_callbacks(struct device *dev);
void pm_runtime_irq_safe(struct device *dev);
int pm_runtime_force_suspend(struct device *dev);
int pm_runtime_force_resume(struct device *dev);
bool pm_runtime_enabled(struct device *dev);
bool pm_runtime_active(struct device *dev);
bool pm_runtime_suspended(struct device *dev);
bool pm_runtime_status_suspended(struct device *dev);
void pm_runtime_mark_last_busy(struct device *dev);
int pm_runtime_barrier(struct device *dev);
void pm_runtime_get_noresume(struct device *dev);
void pm_runtime_put_noidle(struct device *dev);

static inline int pm_runtime_get_sync(struct device *dev) { return __pm_runtime_resume(dev, RPM_GET_PUT); }
static inline int pm_runtime_get(struct device *dev) { return __pm_runtime_resume(dev, RPM_GET_PUT | RPM_ASYNC); }
/* Unlike pm_runtime_get_sync, this helper balances a failed resume at once with
   pm_runtime_put_noidle, so after a negative return the caller must not put again. */
static inline int pm_runtime_resume_and_get(struct device *dev)
{
	int ret = __pm_runtime_resume(dev, RPM_GET_PUT);
	if (ret < 0) {
		pm_runtime_put_noidle(dev);
		return ret;
	}
	/* Positive resume results, which pm_runtime_get_sync would pass through, are folded into 0. */
	return 0;
}
/* The plain forms and the request_* forms pass no RPM_GET_PUT, so they are not halves of a get/put
   pair; request_* only adds RPM_ASYNC. */
static inline int pm_runtime_resume(struct device *dev) { return __pm_runtime_resume(dev, 0); }
static inline int pm_runtime_idle(struct device *dev) { return __pm_runtime_idle(dev, 0); }
static inline int pm_runtime_suspend(struct device *dev) { return __pm_runtime_suspend(dev, 0); }
static inline int pm_runtime_autosuspend(struct device *dev) { return __pm_runtime_suspend(dev, RPM_AUTO); }
static inline int pm_request_idle(struct device *dev) { return __pm_runtime_idle(dev, RPM_ASYNC); }
static inline int pm_request_autosuspend(struct device *dev) { return __pm_runtime_suspend(dev, RPM_ASYNC | RPM_AUTO); }
/* The put family splits by entry point: pm_runtime_put and put_sync end in __pm_runtime_idle,
   while the suspend and autosuspend puts end in __pm_runtime_suspend. */
static inline int pm_runtime_put(struct device *dev) { return __pm_runtime_idle(dev, RPM_GET_PUT | RPM_ASYNC); }
static inline int pm_runtime_put_sync(struct device *dev) { return __pm_runtime_idle(dev, RPM_GET_PUT); }
static inline int pm_runtime_put_sync_suspend(struct device *dev) { return __pm_runtime_suspend(dev, RPM_GET_PUT); }
static inline int pm_runtime_put_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_GET_PUT | RPM_ASYNC | RPM_AUTO);
}
static inline int pm_runtime_put_sync_autosuspend(struct device *dev)
{
	return __pm_runtime_suspend(dev, RPM_GET_PUT | RPM_AUTO);
}
static inline void pm_runtime_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, true); }
static inline void pm_runtime_dont_use_autosuspend(struct device *dev) { __pm_runtime_use_autosuspend(dev, false); }
