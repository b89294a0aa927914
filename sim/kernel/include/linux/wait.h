/*
 * Each wait_event form expands to one looping macro that tests the condition and calls
 * vesk_wait_on between tests. The forms differ only in timeout, interruptibility and freezability.
 */
#pragma once
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/jiffies.h>

/*
 * A wait queue is a wake-up channel: waiters block on its address. One task
 * runs at a time, so a condition checked just before blocking cannot be
 * missed by a waker.
 */
typedef struct wait_queue_head {
	/* The lock is the head's only state. */
	spinlock_t lock;
} wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock) }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
/* Initialising the lock is all a head needs. */
#define init_waitqueue_head(wq) spin_lock_init(&(wq)->lock)

void __wake_up(wait_queue_head_t *wq, int nr);
/* Every waiter here is non-exclusive, so wake_up() wakes them all, as the kernel does. */
#define wake_up(wq) __wake_up((wq), 0)
#define wake_up_all(wq) __wake_up((wq), 0)
#define wake_up_interruptible(wq) __wake_up((wq), 0)
#define wake_up_interruptible_all(wq) __wake_up((wq), 0)
#define wake_up_interruptible_poll(wq, m) __wake_up((wq), 0)
#define wake_up_poll(wq, m) __wake_up((wq), 0)
bool waitqueue_active(wait_queue_head_t *wq);

enum vesk_wait_result { VESK_WAIT_WOKEN, VESK_WAIT_TIMEOUT, VESK_WAIT_SIGNAL };
/* Blocks the current task on a channel; deadline in jiffies from now, <0 for none. */
enum vesk_wait_result vesk_wait_on(const void *chan, long timeout_jiffies, bool interruptible,
				   bool freezable, const char *file, int line);
long vesk_timeout_left(void);

/* Returns the jiffies left, at least 1, for a timed wait whose condition held. It returns 0 when
   the deadline passed, 0 for an untimed success, and -ERESTARTSYS when an interruptible wait is
   signalled. Example: timeout 10 at jiffies 100 sets the end to 110; true at 104 returns 6, true
   only at 110 returns 1, and still false at 110 returns 0. A timeout of 0 tests once without
   blocking. A timeout result leads back to the test, and cond is re-evaluated after each wake-up,
   so it should have no side effects. */
#define __vesk_wait_event(wq, cond, timeout, intr, frz)                                    \
	({                                                                                 \
		long __tmo = (timeout);                                                    \
		long __ret = 0;                                                            \
		unsigned long __end = jiffies + (unsigned long)__tmo;                      \
		__might_sleep(__FILE__, __LINE__);                                         \
		for (;;) {                                                                 \
			if (cond) {                                                        \
				__ret = __tmo < 0 ? 0 : (long)(__end - jiffies);           \
				if (__tmo >= 0 && __ret < 1)                               \
					__ret = 1;                                         \
				break;                                                     \
			}                                                                  \
			long __left = __tmo < 0 ? -1 : (long)(__end - jiffies);            \
			if (__tmo >= 0 && __left <= 0) {                                   \
				__ret = 0;                                                 \
				break;                                                     \
			}                                                                  \
			enum vesk_wait_result __r =                                        \
				vesk_wait_on((wq), __left, (intr), (frz), __FILE__, __LINE__); \
			if (__r == VESK_WAIT_SIGNAL) {                                     \
				__ret = -ERESTARTSYS;                                      \
				break;                                                     \
			}                                                                  \
		}                                                                          \
		__ret;                                                                     \
	})

/* The untimed non-interruptible form discards the result, which is always 0. */
#define wait_event(wq, cond) ((void)__vesk_wait_event(&(wq), cond, -1, false, false))
#define wait_event_timeout(wq, cond, t) __vesk_wait_event(&(wq), cond, (long)(t), false, false)
#define wait_event_interruptible(wq, cond) ((int)__vesk_wait_event(&(wq), cond, -1, true, false))
#define wait_event_interruptible_timeout(wq, cond, t) __vesk_wait_event(&(wq), cond, (long)(t), true, false)
/* Killable waits map onto the interruptible form. */
#define wait_event_killable(wq, cond) wait_event_interruptible(wq, cond)
/* Freezable forms are interruptible and also pass frz as true. */
#define wait_event_freezable(wq, cond) ((int)__vesk_wait_event(&(wq), cond, -1, true, true))
#define wait_event_freezable_timeout(wq, cond, t) __vesk_wait_event(&(wq), cond, (long)(t), true, true)
/* Idle waits are the plain non-interruptible ones. */
#define wait_event_idle(wq, cond) wait_event(wq, cond)
#define wait_event_idle_timeout(wq, cond, t) wait_event_timeout(wq, cond, t)
