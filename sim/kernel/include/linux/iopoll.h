/*
 * Polling loops that read a value with op(args) until a condition over it holds or a timeout
 * passes, in a sleeping and a busy-waiting form; the readx and readl wrappers fix op to a read of
 * one address. The deadline is fixed once, timeout_us after entry, and a timeout_us of 0 means no
 * deadline, so the loop runs until cond holds. With sleep_us of 0 there is no sleep and no
 * might_sleep call, so the sleeping form becomes a busy loop. With sleep_us = 100, each wait lasts
 * 26 to 100 us. The atomic form waits with udelay(delay_us) and never sleeps. After the loop cond
 * is tested again, so a value that met it on the final read gives 0. Because cond and op(args) are
 * pasted text, they are evaluated anew on every pass, and cond must read val to see each new
 * value.
 */
#pragma once
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/sched.h>
#include <linux/timekeeping.h>

/*
 * Polls val = op(args) until cond holds, sleeping (sleep_us >> 2) + 1 to
 * sleep_us between reads. Past the deadline the value is read once more, so
 * that a wait that was itself delayed still sees a late change. Gives 0 or
 * -ETIMEDOUT; val holds the last value read.
 */
#define read_poll_timeout(op, val, cond, sleep_us, timeout_us, sleep_before_read, args...)  \
	({                                                                                   \
		u64 __timeout_us = (timeout_us);                                             \
		unsigned long __sleep_us = (sleep_us);                                       \
		ktime_t __timeout = ktime_add_us(ktime_get(), __timeout_us);                 \
		if (__sleep_us)                                                              \
			might_sleep();                                                       \
		if ((sleep_before_read) && __sleep_us)                                       \
			usleep_range((__sleep_us >> 2) + 1, __sleep_us);                     \
		for (;;) {                                                                   \
			(val) = op(args);                                                    \
			if (cond)                                                            \
				break;                                                       \
			if (__timeout_us && ktime_compare(ktime_get(), __timeout) > 0) {     \
				(val) = op(args);                                            \
				break;                                                       \
			}                                                                    \
			if (__sleep_us)                                                      \
				usleep_range((__sleep_us >> 2) + 1, __sleep_us);             \
		}                                                                            \
		(cond) ? 0 : -ETIMEDOUT;                                                     \
	})

/* The same with busy waits of delay_us, for atomic context. */
#define read_poll_timeout_atomic(op, val, cond, delay_us, timeout_us, delay_before_read, args...) \
	({                                                                                        \
		u64 __timeout_us = (timeout_us);                                                  \
		unsigned long __delay_us = (delay_us);                                            \
		ktime_t __timeout = ktime_add_us(ktime_get(), __timeout_us);                      \
		if ((delay_before_read) && __delay_us)                                            \
			udelay(__delay_us);                                                       \
		for (;;) {                                                                        \
			(val) = op(args);                                                         \
			if (cond)                                                                 \
				break;                                                            \
			if (__timeout_us && ktime_compare(ktime_get(), __timeout) > 0) {          \
				(val) = op(args);                                                 \
				break;                                                            \
			}                                                                         \
			if (__delay_us)                                                           \
				udelay(__delay_us);                                               \
		}                                                                                 \
		(cond) ? 0 : -ETIMEDOUT;                                                          \
	})

/* The readx forms pass addr as op's only argument and never wait before the first read. The
   sleeping and atomic choice carries through unchanged. */
#define readx_poll_timeout(op, addr, val, cond, sleep_us, timeout_us) \
	read_poll_timeout(op, val, cond, sleep_us, timeout_us, false, addr)
#define readx_poll_timeout_atomic(op, addr, val, cond, delay_us, timeout_us) \
	read_poll_timeout_atomic(op, val, cond, delay_us, timeout_us, false, addr)

/* Polls a 32-bit register with readl, which orders after each read. Use it from process context,
   since it may sleep whenever sleep_us is nonzero. */
#define readl_poll_timeout(addr, val, cond, sleep_us, timeout_us) \
	readx_poll_timeout(readl, addr, val, cond, sleep_us, timeout_us)
#define readl_poll_timeout_atomic(addr, val, cond, delay_us, timeout_us) \
	readx_poll_timeout_atomic(readl, addr, val, cond, delay_us, timeout_us)
/* The relaxed forms read with readl_relaxed, which has no barrier after the read. The other poll
   rules are unchanged. */
#define readl_relaxed_poll_timeout(addr, val, cond, sleep_us, timeout_us) \
	readx_poll_timeout(readl_relaxed, addr, val, cond, sleep_us, timeout_us)
#define readl_relaxed_poll_timeout_atomic(addr, val, cond, delay_us, timeout_us) \
	readx_poll_timeout_atomic(readl_relaxed, addr, val, cond, delay_us, timeout_us)
