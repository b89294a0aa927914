/*
 * Jiffies count milliseconds (HZ is 1000), so the millisecond conversions return their input
 * unchanged and the microsecond ones scale by 1000.
 */
#pragma once
#include <linux/types.h>

#define HZ 1000
/* Starts five minutes before the wrap, as the kernel does, to shake out overflow bugs. */
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

unsigned long vesk_jiffies(void);
#define jiffies (vesk_jiffies())
u64 get_jiffies_64(void);

/* The difference is cast to long so the test holds across the wrap. With a = 2 just past the wrap
   and b = ULONG_MAX - 1, b - a is ULONG_MAX - 3, which as long is -4, so a counts as after b. */
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)

static inline unsigned long msecs_to_jiffies(unsigned int m) { return m; }
/* Rounds up: 1 us gives 1 jiffy, 1000 gives 1, and 1001 gives 2. */
static inline unsigned long usecs_to_jiffies(unsigned int u) { return (u + 999) / 1000; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
static inline unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * 1000); }
static inline u64 jiffies_to_nsecs(unsigned long j) { return (u64)j * 1000000; }
static inline unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)(n / 1000000); }
