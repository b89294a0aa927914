/*
 * Provides the logging front end: level prefixes, the pr_* wrappers over printk, and per-call-site
 * debug, rate-limited and once-only variants. A level is a string literal that concatenation glues
 * onto the front of the format. pr_fmt lets a file prefix every format. pr_debug prints only when
 * its static _ddebug descriptor is enabled, printk_ratelimited keeps a static ratelimit_state for
 * each call site, and printk_once keeps a static flag for each call site.
 */
#pragma once
#include <linux/types.h>
#include <linux/ratelimit_types.h>

/* Prefixes are adjacent literals, so KERN_ERR "x" becomes one string holding the bytes 0x01, '3',
   'x'. */
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"

#ifndef KBUILD_MODNAME
/* Fallback module name that each pr_debug descriptor records when the build defines none. */
#define KBUILD_MODNAME "kernel"
#endif

#ifndef pr_fmt
/* Identity by default; a file that defines pr_fmt before this include prefixes every pr_* format
   except pr_cont's. */
#define pr_fmt(fmt) fmt
#endif

struct va_format {
	const char *fmt;
	va_list *va;
};

int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args);
/* Waits for the consoles to catch up; here they print as messages come, so it returns at once. */
bool pr_flush(int timeout_ms, bool reset_on_progress);

/* One dynamic-debug descriptor per call site, switchable per module. */
struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	unsigned int lineno;
	unsigned long generation; /* of the switches when enabled was worked out */
	bool enabled;
};
bool __dynamic_debug_enabled(struct _ddebug *desc);

/* The initializer is positional, so it must follow the field order of struct _ddebug; generation
   starts at 0 and enabled at false. */
#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt) \
	static struct _ddebug name = {KBUILD_MODNAME, __func__, __FILE__, fmt, __LINE__, 0, false}

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
/* The descriptor is static inside the block, so each call site keeps its own across calls, and the
   arguments are evaluated only when the check passes. */
#define pr_debug(fmt, ...)                                                   \
	do {                                                                 \
		DEFINE_DYNAMIC_DEBUG_METADATA(__dd, fmt);                    \
		if (__dynamic_debug_enabled(&__dd))                          \
			printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__);       \
	} while (0)

/* A statement expression with a static state in each expansion, so every call site is rate-limited
   separately. */
#define printk_ratelimited(fmt, ...)                                         \
	({                                                                   \
		static DEFINE_RATELIMIT_STATE(__rs, DEFAULT_RATELIMIT_INTERVAL, \
					      DEFAULT_RATELIMIT_BURST);      \
		if (__ratelimit(&__rs))                                      \
			printk(fmt, ##__VA_ARGS__);                          \
	})
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)

/* The flag is static in each expansion and is set before printing, so each call site prints once,
   whatever its arguments. */
#define printk_once(fmt, ...)                                                \
	({                                                                   \
		static bool __done;                                          \
		if (!__done) {                                               \
			__done = true;                                       \
			printk(fmt, ##__VA_ARGS__);                          \
		}                                                            \
	})
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
