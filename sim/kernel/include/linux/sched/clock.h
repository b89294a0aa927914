#pragma once
#include <linux/timekeeping.h>

/* The scheduler's clock in ns: monotonic, not slewed. */
static inline u64 local_clock(void) { return (u64)ktime_get_raw(); }
