/*
 * Provides device-tagged logging. Each level macro runs the format through dev_fmt and calls the
 * matching _dev_ function with the device, so output can name it. Debug output is gated per call
 * site by dynamic-debug metadata. The once and ratelimited wrappers keep a static flag or limiter
 * inside each expansion, so their state belongs to the source line, not to the device.
 */
#pragma once
#include <linux/printk.h>
#include <linux/ratelimit.h>

struct device;

__printf(3, 4) void _dev_printk(const char *level, const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_emerg(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_alert(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_crit(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_err(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const struct device *dev, const char *fmt, ...);
int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);

/* Unlike the named levels, dev_printk does not pass fmt through dev_fmt, so a file's own prefix is
   not added. */
#define dev_printk(level, dev, fmt, ...) _dev_printk(level, dev, fmt, ##__VA_ARGS__)
#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, dev_fmt(fmt), ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) _dev_alert(dev, dev_fmt(fmt), ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) _dev_crit(dev, dev_fmt(fmt), ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, dev_fmt(fmt), ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, dev_fmt(fmt), ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, dev_fmt(fmt), ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, dev_fmt(fmt), ##__VA_ARGS__)

#ifndef dev_fmt
/* A file that defines dev_fmt before its first include of this header gets that prefix on every
   level macro. Otherwise the format passes through unchanged. */
#define dev_fmt(fmt) fmt
#endif

/* The metadata is defined inside each expansion, so every call site has its own switch. The
   arguments are evaluated only when __dynamic_debug_enabled returns true. */
#define dev_dbg(dev, fmt, ...)                                                   \
	do {                                                                     \
		DEFINE_DYNAMIC_DEBUG_METADATA(__dd, fmt);                        \
		if (__dynamic_debug_enabled(&__dd))                              \
			_dev_printk(KERN_DEBUG, dev, dev_fmt(fmt), ##__VA_ARGS__); \
	} while (0)
/* Expands to an empty statement, so its arguments are never evaluated and any side effects in them
   are lost. */
#define dev_vdbg(dev, fmt, ...) do { } while (0)

/* The static flag is one per expansion. For example, two devices logging through the same
   dev_err_once line print only the first message, while a second such line elsewhere prints once
   on its own. */
#define dev_level_once(dev_level, dev, fmt, ...)                                 \
	do {                                                                     \
		static bool __print_once;                                        \
		if (!__print_once) {                                             \
			__print_once = true;                                     \
			dev_level(dev, fmt, ##__VA_ARGS__);                      \
		}                                                                \
	} while (0)
#define dev_emerg_once(dev, fmt, ...) dev_level_once(dev_emerg, dev, fmt, ##__VA_ARGS__)
#define dev_alert_once(dev, fmt, ...) dev_level_once(dev_alert, dev, fmt, ##__VA_ARGS__)
#define dev_crit_once(dev, fmt, ...) dev_level_once(dev_crit, dev, fmt, ##__VA_ARGS__)
#define dev_err_once(dev, fmt, ...) dev_level_once(dev_err, dev, fmt, ##__VA_ARGS__)
#define dev_warn_once(dev, fmt, ...) dev_level_once(dev_warn, dev, fmt, ##__VA_ARGS__)
#define dev_notice_once(dev, fmt, ...) dev_level_once(dev_notice, dev, fmt, ##__VA_ARGS__)
#define dev_info_once(dev, fmt, ...) dev_level_once(dev_info, dev, fmt, ##__VA_ARGS__)
/* The flag is set before dev_dbg tests dynamic debug, so a message that is disabled on its first
   pass never prints later. */
#define dev_dbg_once(dev, fmt, ...) dev_level_once(dev_dbg, dev, fmt, ##__VA_ARGS__)

/* One limiter per call site, the kernel's default 10 messages in 5 s. */
#define dev_level_ratelimited(dev_level, dev, fmt, ...)                          \
	do {                                                                     \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,   \
					      DEFAULT_RATELIMIT_BURST);          \
		if (__ratelimit(&_rs))                                           \
			dev_level(dev, fmt, ##__VA_ARGS__);                      \
	} while (0)
#define dev_emerg_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_emerg, dev, fmt, ##__VA_ARGS__)
#define dev_alert_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_alert, dev, fmt, ##__VA_ARGS__)
#define dev_crit_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_crit, dev, fmt, ##__VA_ARGS__)
#define dev_err_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_err, dev, fmt, ##__VA_ARGS__)
#define dev_warn_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_warn, dev, fmt, ##__VA_ARGS__)
#define dev_notice_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_notice, dev, fmt, ##__VA_ARGS__)
#define dev_info_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_info, dev, fmt, ##__VA_ARGS__)
/* Dynamic debug is tested first and && short-circuits, so a disabled call site does not use up the
   limiter's budget. */
#define dev_dbg_ratelimited(dev, fmt, ...)                                       \
	do {                                                                     \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,   \
					      DEFAULT_RATELIMIT_BURST);          \
		DEFINE_DYNAMIC_DEBUG_METADATA(__dd, fmt);                        \
		if (__dynamic_debug_enabled(&__dd) && __ratelimit(&_rs))         \
			_dev_printk(KERN_DEBUG, dev, dev_fmt(fmt), ##__VA_ARGS__); \
	} while (0)

/* Format checking applies to arguments 3 and up. dev_err_ptr_probe wraps the int result in ERR_PTR
   for probes that return pointers. */
__printf(3, 4) int dev_err_probe(const struct device *dev, int err, const char *fmt, ...);
__printf(3, 4) int dev_warn_probe(const struct device *dev, int err, const char *fmt, ...);
#define dev_err_ptr_probe(dev, err, fmt, ...) ERR_PTR(dev_err_probe(dev, err, fmt, ##__VA_ARGS__))
