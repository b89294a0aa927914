/*
 * ktime_t is a signed count of nanoseconds, so every helper is plain integer arithmetic or
 * comparison, and the unit constants convert between seconds, ms, us and ns.
 */
#pragma once
#include <linux/jiffies.h>
#include <linux/types.h>

typedef s64 ktime_t;

#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define USEC_PER_MSEC 1000L
#define USEC_PER_SEC 1000000L
#define MSEC_PER_SEC 1000L
/* Clears only the top bit of all ones, which gives the largest s64. */
#define KTIME_MAX ((s64)~((u64)1 << 63))

/* ktime_set(2, 500) gives 2 * 1000000000 + 500 = 2000000500 ns. */
static inline ktime_t ktime_set(s64 secs, unsigned long nsecs) { return secs * NSEC_PER_SEC + (s64)nsecs; }
static inline ktime_t ktime_add(ktime_t a, ktime_t b) { return a + b; }
static inline ktime_t ktime_sub(ktime_t a, ktime_t b) { return a - b; }
static inline ktime_t ktime_add_ns(ktime_t a, u64 ns) { return a + (s64)ns; }
static inline ktime_t ktime_add_us(ktime_t a, u64 us) { return a + (s64)us * NSEC_PER_USEC; }
static inline ktime_t ktime_add_ms(ktime_t a, u64 ms) { return a + (s64)ms * NSEC_PER_MSEC; }
static inline ktime_t ktime_sub_ns(ktime_t a, u64 ns) { return a - (s64)ns; }
static inline s64 ktime_to_ns(ktime_t t) { return t; }
/* Conversions to coarser units divide with truncation toward zero: 1999 ns gives 1 us, and -1999
   ns gives -1 us. */
static inline s64 ktime_to_us(ktime_t t) { return t / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(ktime_t t) { return t / NSEC_PER_MSEC; }
static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline ktime_t ms_to_ktime(u64 ms) { return (ktime_t)ms * NSEC_PER_MSEC; }
static inline ktime_t us_to_ktime(u64 us) { return (ktime_t)us * NSEC_PER_USEC; }
/* The difference is taken in nanoseconds before converting, so 1500 ns minus 600 ns gives 0 us,
   since 900 ns truncates to 0. */
static inline s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return ktime_to_us(later - earlier); }
static inline s64 ktime_ms_delta(ktime_t later, ktime_t earlier) { return ktime_to_ms(later - earlier); }
static inline int ktime_compare(ktime_t a, ktime_t b) { return a < b ? -1 : a > b ? 1 : 0; }
static inline bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
static inline bool ktime_before(ktime_t a, ktime_t b) { return a < b; }
static inline s64 ktime_divns(ktime_t kt, s64 div) { return kt / div; }
