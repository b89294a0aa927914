// Messages about a device: "DRIVER DEVNAME: text", the driver's name when
// bound, else the bus's.
#include "core/boot_hooks.h"
#include "fs/hooks.h"
#include <linux/device.h>

#include "base.h"
#include "printk/vsprintf.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

const char *errname(int err)
{
	// The switch is on -err, so only negative codes can match a case; any positive value falls to
	// the default and gives null.
	switch (-err) {
#define E(x) case x: return "-" #x
	E(EPERM); E(ENOENT); E(ESRCH); E(EINTR); E(EIO); E(ENXIO); E(E2BIG); E(ENOEXEC); E(EBADF);
	E(ECHILD); E(EAGAIN); E(ENOMEM); E(EACCES); E(EFAULT); E(EBUSY); E(EEXIST); E(EXDEV);
	E(ENODEV); E(ENOTDIR); E(EISDIR); E(EINVAL); E(ENFILE); E(EMFILE); E(ENOTTY); E(EFBIG);
	E(ENOSPC); E(ESPIPE); E(EROFS); E(EMLINK); E(EPIPE); E(EDOM); E(ERANGE); E(EDEADLK);
	E(ENAMETOOLONG); E(ENOSYS); E(ENOTEMPTY); E(ENODATA); E(ETIME); E(EPROTO); E(EBADMSG);
	E(EOVERFLOW); E(EILSEQ); E(EOPNOTSUPP); E(ECONNRESET); E(ENOBUFS); E(ETIMEDOUT);
	E(ECONNREFUSED); E(EHOSTUNREACH); E(EALREADY); E(EINPROGRESS); E(ECANCELED); E(EREMOTEIO);
	E(ENOMSG); E(ENOLINK); E(ENOTCONN); E(EMSGSIZE);
#undef E
	case 517: return "-EPROBE_DEFER";
	case 524: return "-ENOTSUPP";
	case 512: return "-ERESTARTSYS";
	default: return nullptr;
	}
}

// Gives the symbolic name where one is known, e.g. "-EBUSY" for -EBUSY, and otherwise the plain
// decimal number, such as "-9999".
std::string err_text(int err)
{
	const char *n = errname(err);
	return n ? n : std::to_string(err);
}

// The one place the prefix is put together.
void emit(const char *level, const struct device *dev, const char *fmt, va_list args)
{
	// The body is formatted first with the kernel formatter into a fixed 1024-byte buffer, so
	// longer text is cut off there.
	char text[1024];
	vesk::kvsnprintf(text, sizeof(text), fmt, args);
	// The body is passed to printk as a %s argument rather than joined into the format, so a '%'
	// inside it prints as itself.
	std::string f = level;
	// A message about a null device is still printed, with a fixed marker in place of the driver
	// and device names.
	if (!dev) {
		f += "(NULL device *): %s";
		printk(f.c_str(), text);
		return;
	}
	f += "%s %s: %s";
	printk(f.c_str(), dev_driver_string(dev), dev_name(dev), text);
}

} // namespace

// Entry for callers that supply their own level string; it takes the same path as the per-level
// functions below.
void _dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	emit(level, dev, fmt, ap);
	va_end(ap);
}

// Stamps out one function per fixed level; each only gathers its variadic arguments and hands them
// to emit.
#define DEFINE_DEV_LEVEL(fn, level)                                   \
	void fn(const struct device *dev, const char *fmt, ...)       \
	{                                                             \
		va_list ap;                                           \
		va_start(ap, fmt);                                    \
		emit(level, dev, fmt, ap);                            \
		va_end(ap);                                           \
	}
DEFINE_DEV_LEVEL(_dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(_dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(_dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(_dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(_dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(_dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
	// Builds a level string in the KERN_ERR form: the SOH byte, then one digit. A negative level
	// gives '4'; otherwise the last decimal digit is used, so both 3 and 13 give "\0013". Always
	// returns 0.
	char lvl[3] = {'\001', (char)('0' + (level < 0 ? 4 : level % 10)), 0};
	emit(lvl, dev, fmt, args);
	return 0;
}

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = dev_vprintk_emit(level, dev, fmt, ap);
	va_end(ap);
	return r;
}

// Formats the body once, then picks how to report it by error code; err comes back unchanged.
static int probe_report(const struct device *dev, int err, bool warn, const char *fmt, va_list ap)
{
	char text[1024];
	vesk::kvsnprintf(text, sizeof(text), fmt, ap);
	std::string e = err_text(err);
	switch (err) {
	// A deferral is not logged as an error: the text is stored on the device as its deferred
	// reason, replacing any earlier one, and only a debug line is printed.
	case -EPROBE_DEFER: {
		device_private *p = vesk::base::priv(const_cast<struct device *>(dev));
		p->deferred_reason = text;
		dev_dbg(dev, "error %s: %s", e.c_str(), text);
		break;
	}
	case -ENOMEM:
		/* The allocator has said enough. */
		break;
	// Any other code is printed at warning or error level, as the caller chose, e.g. "error -EIO:
	// timeout".
	default:
		if (warn)
			dev_warn(dev, "error %s: %s", e.c_str(), text);
		else
			dev_err(dev, "error %s: %s", e.c_str(), text);
		break;
	}
	return err;
}

// Returns err unchanged, so a probe can end with return dev_err_probe(...).
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	probe_report(dev, err, false, fmt, ap);
	va_end(ap);
	return err;
}

int dev_warn_probe(const struct device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	probe_report(dev, err, true, fmt, ap);
	va_end(ap);
	return err;
}

// Returns an empty string when the device has no private part; otherwise the pointer is into the
// stored reason and stays valid until the next deferral replaces it.
const char *vesk_deferred_probe_reason(const struct device *dev)
{
	auto *p = vesk::base::priv_if_any(dev);
	return p ? p->deferred_reason.c_str() : "";
}

namespace {
// Files of the fs area log through the device prefix too.
vesk::BootHook fs_dev_printk(35, [] {
	// The hook hands over text that is already formatted, so it goes through "%s" to keep any '%'
	// in it literal.
	vesk::fs::hooks().dev_printk = [](const struct device *dev, const char *level, const std::string &text) {
		_dev_printk(level, dev, "%s", text.c_str());
	};
});
} // namespace
