/*
 * Declares high-resolution timers. A struct hrtimer holds a callback, expiry time, clock and mode;
 * it is prepared with hrtimer_setup or hrtimer_init and armed with hrtimer_start. The callback's
 * return value decides whether the timer runs again. Returning HRTIMER_RESTART after moving the
 * expiry with hrtimer_forward keeps a periodic timer going.
 */
#pragma once
#include <linux/ktime.h>
#include <linux/types.h>

enum hrtimer_restart { HRTIMER_NORESTART, HRTIMER_RESTART };
/* The mode is a bit set: REL 0x01 makes the time relative, and PINNED 0x02, SOFT 0x04 and HARD
   0x08 add to it. So REL_PINNED is 0x01 | 0x02 = 0x03, and each ABS form is just its extra bit,
   since ABS is 0. */
enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,
	HRTIMER_MODE_ABS_PINNED = 0x02,
	HRTIMER_MODE_REL_PINNED = 0x03,
	HRTIMER_MODE_ABS_HARD = 0x08,
	HRTIMER_MODE_REL_HARD = 0x09,
	HRTIMER_MODE_REL_SOFT = 0x05,
	HRTIMER_MODE_ABS_SOFT = 0x04,
};
typedef int clockid_t;
#ifndef CLOCK_MONOTONIC
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME 7
#endif

struct hrtimer {
	enum hrtimer_restart (*function)(struct hrtimer *);
	ktime_t expires;
	clockid_t clock;
	enum hrtimer_mode mode;
	u64 event;      /* pending clock event, 0 when not queued */
	bool running;   /* callback in progress */
	const void *owner_module;
};

void hrtimer_setup(struct hrtimer *timer, enum hrtimer_restart (*function)(struct hrtimer *),
		   clockid_t clock, enum hrtimer_mode mode);
void hrtimer_init(struct hrtimer *timer, clockid_t clock, enum hrtimer_mode mode);
void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 slack, enum hrtimer_mode mode);
/* Also waits for a callback that is running. */
int __hrtimer_cancel(struct hrtimer *timer, const char *file, int line);
#define hrtimer_cancel(t) __hrtimer_cancel((t), __FILE__, __LINE__)
int hrtimer_try_to_cancel(struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval);
bool hrtimer_active(const struct hrtimer *timer);
bool hrtimer_is_queued(const struct hrtimer *timer);
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->expires; }
static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t t) { timer->expires = t; }
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
ktime_t hrtimer_cb_get_time(const struct hrtimer *timer);
