/*
 * Declares clock readers that return ktime_t or seconds, with timespec64 and helpers that convert
 * between it and nanoseconds.
 */
#pragma once
#include <linux/ktime.h>

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

/* Monotonic time stops while the system is suspended; boot time does not. */
ktime_t ktime_get(void);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_real(void);
static inline u64 ktime_get_ns(void) { return (u64)ktime_get(); }
static inline u64 ktime_get_boottime_ns(void) { return (u64)ktime_get_boottime(); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
/* The fast monotonic read is the ordinary ktime_get here. */
static inline u64 ktime_get_mono_fast_ns(void) { return (u64)ktime_get(); }
time64_t ktime_get_seconds(void);
time64_t ktime_get_boottime_seconds(void);
time64_t ktime_get_real_seconds(void);
void ktime_get_real_ts64(struct timespec64 *ts);
int do_settimeofday64(const struct timespec64 *ts);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_boottime_ts64(struct timespec64 *ts);
/* Example: {1, 5} gives 1 * NSEC_PER_SEC + 5 = 1000000005 ns. */
static inline s64 timespec64_to_ns(const struct timespec64 *ts) { return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec; }
/* Division truncates toward zero, so a negative count keeps a negative tv_nsec: -1 gives {0, -1}. */
static inline struct timespec64 ns_to_timespec64(s64 ns) { return {ns / NSEC_PER_SEC, (long)(ns % NSEC_PER_SEC)}; }
