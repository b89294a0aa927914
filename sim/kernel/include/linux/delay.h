#pragma once
#include <linux/types.h>

/* Busy waits advance the virtual clock by their step; sleeps let other tasks run. */
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
void fsleep(unsigned long usecs);
static inline void ssleep(unsigned int secs) { msleep(secs * 1000); }
