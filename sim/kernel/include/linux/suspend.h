/*
 * Holds the suspend states, notifier event codes and global suspend flags, with inline tests that
 * each read one bit of pm_suspend_global_flags.
 */
#pragma once
#include <linux/notifier.h>
#include <linux/types.h>

typedef int suspend_state_t;
#define PM_SUSPEND_ON 0
#define PM_SUSPEND_TO_IDLE 1
#define PM_SUSPEND_STANDBY 2
#define PM_SUSPEND_MEM 3
/* PM_SUSPEND_MAX is one past the last state, a bound for range checks. */
#define PM_SUSPEND_MAX 4

/* Events come in prepare and post pairs, one pair each for hibernation, suspend and restore. */
#define PM_HIBERNATION_PREPARE 0x0001
#define PM_POST_HIBERNATION 0x0002
#define PM_SUSPEND_PREPARE 0x0003
#define PM_POST_SUSPEND 0x0004
#define PM_RESTORE_PREPARE 0x0005
#define PM_POST_RESTORE 0x0006

#define PM_SUSPEND_FLAG_FW_SUSPEND (1 << 0)
#define PM_SUSPEND_FLAG_FW_RESUME (1 << 1)
#define PM_SUSPEND_FLAG_NO_PLATFORM (1 << 2)

extern unsigned int pm_suspend_global_flags;
extern suspend_state_t pm_suspend_target_state;

/* The masked bit converts to bool, so the result is true or false rather than the flag's value. */
static inline bool pm_suspend_via_firmware(void)
{
	return pm_suspend_global_flags & PM_SUSPEND_FLAG_FW_SUSPEND;
}
static inline bool pm_resume_via_firmware(void)
{
	return pm_suspend_global_flags & PM_SUSPEND_FLAG_FW_RESUME;
}
static inline bool pm_suspend_no_platform(void)
{
	return pm_suspend_global_flags & PM_SUSPEND_FLAG_NO_PLATFORM;
}

int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
int pm_suspend(suspend_state_t state);
void pm_system_wakeup(void);
void pm_wakeup_clear(unsigned int irq_number);
void pm_system_irq_wakeup(unsigned int irq_number);
bool pm_wakeup_pending(void);
