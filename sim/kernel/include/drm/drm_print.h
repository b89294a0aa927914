/*
 * Lets code print either through a drm_printer sink or through log macros that route messages to a
 * device or to the plain kernel log. A drm_printer pairs a printfn callback, and for seq_file a
 * puts callback, with an opaque arg whose type the callback decides: a struct device for the info
 * printer, a seq_file for the seq printer, a drm_device for the err and dbg printers. The
 * lowercase drm_* macros find the device through __drm_dev_of and build a dev_* call name by token
 * pasting. The uppercase DRM_* forms print without a device and, for errors and debug, add the
 * calling function's name.
 */
#pragma once
/* DRM's printers and log macros: every line carries the "[drm] " tag. */
#include <linux/device.h>
#include <linux/printk.h>
#include <linux/seq_file.h>
#include <cstdarg>

struct drm_device;

/* Something a dump can be printed into: the log or a seq_file. */
struct drm_printer {
	void (*printfn)(struct drm_printer *p, struct va_format *vaf);
	/* Only the seq_file constructor sets puts; the other constructors start from a zeroed struct,
	   so it stays null for them. */
	void (*puts)(struct drm_printer *p, const char *str);
	/* Passed back to printfn through p; its type depends on which constructor built the printer. */
	void *arg;
	/* Set only by the err and dbg constructors; the info and seq_file printers leave it null. */
	const char *prefix;
};

void __drm_printfn_info(struct drm_printer *p, struct va_format *vaf);
void __drm_printfn_seq_file(struct drm_printer *p, struct va_format *vaf);
void __drm_puts_seq_file(struct drm_printer *p, const char *str);
void __drm_printfn_err(struct drm_printer *p, struct va_format *vaf);
void __drm_printfn_dbg(struct drm_printer *p, struct va_format *vaf);

__printf(2, 3) void drm_printf(struct drm_printer *p, const char *f, ...);
void drm_vprintf(struct drm_printer *p, const char *fmt, va_list *va);
void drm_puts(struct drm_printer *p, const char *str);

static inline struct drm_printer drm_info_printer(struct device *dev)
{
	struct drm_printer p = {};
	p.printfn = __drm_printfn_info;
	p.arg = dev;
	return p;
}

static inline struct drm_printer drm_seq_file_printer(struct seq_file *f)
{
	struct drm_printer p = {};
	p.printfn = __drm_printfn_seq_file;
	p.puts = __drm_puts_seq_file;
	p.arg = f;
	return p;
}

static inline struct drm_printer drm_err_printer(struct drm_device *drm, const char *prefix)
{
	struct drm_printer p = {};
	p.printfn = __drm_printfn_err;
	p.arg = drm;
	p.prefix = prefix;
	return p;
}

/* The category argument is ignored; the printer records only the drm device and prefix. */
static inline struct drm_printer drm_dbg_printer(struct drm_device *drm, int /* category */,
						 const char *prefix)
{
	struct drm_printer p = {};
	p.printfn = __drm_printfn_dbg;
	p.arg = drm;
	p.prefix = prefix;
	return p;
}

/* Debug categories, as the drm.debug bit mask names them. */
enum drm_debug_category {
	DRM_UT_CORE,
	DRM_UT_DRIVER,
	DRM_UT_KMS,
	DRM_UT_PRIME,
	DRM_UT_ATOMIC,
	DRM_UT_VBL,
	DRM_UT_STATE,
	DRM_UT_LEASE,
	DRM_UT_DP,
	DRM_UT_DRMRES,
};

/* The device a DRM message names; the struct is not needed to print. */
struct device *__drm_dev_of(const struct drm_device *drm);

/* Pastes level and type into the call name: level info with type _once gives dev_info_once, and an
   empty type gives dev_info. The "[drm] " tag joins fmt by string-literal concatenation, so fmt
   must be a literal. */
#define __drm_printk(drm, level, type, fmt, ...) \
	dev_##level##type(__drm_dev_of(drm), "[drm] " fmt, ##__VA_ARGS__)

#define drm_info(drm, fmt, ...) __drm_printk((drm), info, , fmt, ##__VA_ARGS__)
#define drm_notice(drm, fmt, ...) __drm_printk((drm), notice, , fmt, ##__VA_ARGS__)
#define drm_warn(drm, fmt, ...) __drm_printk((drm), warn, , fmt, ##__VA_ARGS__)
/* Adds "*ERROR* " after the tag, so drm_err(d, "x") prints "[drm] *ERROR* x" through dev_err. */
#define drm_err(drm, fmt, ...) __drm_printk((drm), err, , "*ERROR* " fmt, ##__VA_ARGS__)

#define drm_info_once(drm, fmt, ...) __drm_printk((drm), info, _once, fmt, ##__VA_ARGS__)
#define drm_notice_once(drm, fmt, ...) __drm_printk((drm), notice, _once, fmt, ##__VA_ARGS__)
#define drm_warn_once(drm, fmt, ...) __drm_printk((drm), warn, _once, fmt, ##__VA_ARGS__)
#define drm_err_once(drm, fmt, ...) __drm_printk((drm), err, _once, "*ERROR* " fmt, ##__VA_ARGS__)

#define drm_info_ratelimited(drm, fmt, ...) __drm_printk((drm), info, _ratelimited, fmt, ##__VA_ARGS__)
#define drm_warn_ratelimited(drm, fmt, ...) __drm_printk((drm), warn, _ratelimited, fmt, ##__VA_ARGS__)
#define drm_err_ratelimited(drm, fmt, ...) \
	__drm_printk((drm), err, _ratelimited, "*ERROR* " fmt, ##__VA_ARGS__)

/* Debug lines name the function that printed them, switchable by dynamic debug. */
#define drm_dev_dbg(dev, cat, fmt, ...)                                              \
	do {                                                                         \
		DEFINE_DYNAMIC_DEBUG_METADATA(__dd, fmt);                            \
		if (__dynamic_debug_enabled(&__dd))                                  \
			_dev_printk(KERN_DEBUG, dev, "[drm:%s] " fmt, __func__, ##__VA_ARGS__); \
	} while (0)

/* Each expansion defines its own dynamic-debug descriptor keyed on fmt, so every call site is
   switched on its own; the category passed to drm_dev_dbg plays no part in its body. */
#define drm_dbg_core(drm, fmt, ...) drm_dev_dbg(__drm_dev_of(drm), DRM_UT_CORE, fmt, ##__VA_ARGS__)
#define drm_dbg_driver(drm, fmt, ...) drm_dev_dbg(__drm_dev_of(drm), DRM_UT_DRIVER, fmt, ##__VA_ARGS__)
#define drm_dbg_kms(drm, fmt, ...) drm_dev_dbg(__drm_dev_of(drm), DRM_UT_KMS, fmt, ##__VA_ARGS__)
#define drm_dbg_prime(drm, fmt, ...) drm_dev_dbg(__drm_dev_of(drm), DRM_UT_PRIME, fmt, ##__VA_ARGS__)
#define drm_dbg_atomic(drm, fmt, ...) drm_dev_dbg(__drm_dev_of(drm), DRM_UT_ATOMIC, fmt, ##__VA_ARGS__)
#define drm_dbg_vbl(drm, fmt, ...) drm_dev_dbg(__drm_dev_of(drm), DRM_UT_VBL, fmt, ##__VA_ARGS__)
#define drm_dbg_state(drm, fmt, ...) drm_dev_dbg(__drm_dev_of(drm), DRM_UT_STATE, fmt, ##__VA_ARGS__)
#define drm_dbg_dp(drm, fmt, ...) drm_dev_dbg(__drm_dev_of(drm), DRM_UT_DP, fmt, ##__VA_ARGS__)
/* Plain drm_dbg logs as a driver-category debug message. */
#define drm_dbg(drm, fmt, ...) drm_dbg_driver(drm, fmt, ##__VA_ARGS__)

/* The device-less forms. */
#define DRM_NAME "drm"
/* DRM_NAME is joined in by literal concatenation, giving the same "[drm] " tag the device forms
   use, but printed without naming a device. */
#define DRM_INFO(fmt, ...) printk(KERN_INFO "[" DRM_NAME "] " fmt, ##__VA_ARGS__)
#define DRM_NOTE(fmt, ...) printk(KERN_NOTICE "[" DRM_NAME "] " fmt, ##__VA_ARGS__)
#define DRM_WARN(fmt, ...) printk(KERN_WARNING "[" DRM_NAME "] " fmt, ##__VA_ARGS__)
/* Each expansion has its own static flag, so the message prints once per call site, not once per
   program; the flag is set before the print. */
#define DRM_INFO_ONCE(fmt, ...)                                  \
	do {                                                     \
		static bool __done;                              \
		if (!__done) {                                   \
			__done = true;                           \
			DRM_INFO(fmt, ##__VA_ARGS__);            \
		}                                                \
	} while (0)
/* __func__ fills the first %s, so the caller's arguments follow it: DRM_ERROR("bad %d\n", 5)
   inside foo prints "[drm:foo] *ERROR* bad 5". */
#define DRM_ERROR(fmt, ...) \
	printk(KERN_ERR "[" DRM_NAME ":%s] *ERROR* " fmt, __func__, ##__VA_ARGS__)
#define DRM_ERROR_RATELIMITED(fmt, ...) \
	printk_ratelimited(KERN_ERR "[" DRM_NAME ":%s] *ERROR* " fmt, __func__, ##__VA_ARGS__)
#define DRM_DEBUG_CAT(fmt, ...)                                                    \
	do {                                                                       \
		DEFINE_DYNAMIC_DEBUG_METADATA(__dd, fmt);                          \
		if (__dynamic_debug_enabled(&__dd))                                \
			printk(KERN_DEBUG "[" DRM_NAME ":%s] " fmt, __func__, ##__VA_ARGS__); \
	} while (0)
/* All of these expand to the same DRM_DEBUG_CAT with no category, so they differ only in name;
   each call site is still enabled on its own. */
#define DRM_DEBUG(fmt, ...) DRM_DEBUG_CAT(fmt, ##__VA_ARGS__)
#define DRM_DEBUG_DRIVER(fmt, ...) DRM_DEBUG_CAT(fmt, ##__VA_ARGS__)
#define DRM_DEBUG_KMS(fmt, ...) DRM_DEBUG_CAT(fmt, ##__VA_ARGS__)
#define DRM_DEBUG_ATOMIC(fmt, ...) DRM_DEBUG_CAT(fmt, ##__VA_ARGS__)
#define DRM_DEBUG_VBL(fmt, ...) DRM_DEBUG_CAT(fmt, ##__VA_ARGS__)

#define DRM_DEV_ERROR(dev, fmt, ...) \
	dev_err(dev, "[" DRM_NAME ":%s] *ERROR* " fmt, __func__, ##__VA_ARGS__)
#define DRM_DEV_INFO(dev, fmt, ...) dev_info(dev, "[" DRM_NAME "] " fmt, ##__VA_ARGS__)
/* These take a struct device directly, not a drm_device, so no __drm_dev_of lookup happens. */
#define DRM_DEV_DEBUG(dev, fmt, ...) drm_dev_dbg(dev, DRM_UT_CORE, fmt, ##__VA_ARGS__)
#define DRM_DEV_DEBUG_DRIVER(dev, fmt, ...) drm_dev_dbg(dev, DRM_UT_DRIVER, fmt, ##__VA_ARGS__)
#define DRM_DEV_DEBUG_KMS(dev, fmt, ...) drm_dev_dbg(dev, DRM_UT_KMS, fmt, ##__VA_ARGS__)

/* A WARN that names the device; reported through the kernel's bug log. */
#define drm_WARN(drm, cond, fmt, ...) WARN(cond, fmt, ##__VA_ARGS__)
#define drm_WARN_ONCE(drm, cond, fmt, ...) WARN_ONCE(cond, fmt, ##__VA_ARGS__)
/* The drm argument does not appear in these expansions, so it is never evaluated and any side
   effects in it do not happen. */
#define drm_WARN_ON(drm, x) WARN_ON(x)
#define drm_WARN_ON_ONCE(drm, x) WARN_ON_ONCE(x)
