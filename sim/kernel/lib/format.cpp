// The kernel's bounded formatting helpers. All formatting goes through
// vesk::kvsnprintf, the one place that knows the kernel's format extensions.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <asm/page.h>

#include <cstdio>

#include "mm/kmemleak.h"
#include "printk/vsprintf.h"


int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (!size)
		return 0;
	int n = vesk::kvsnprintf(buf, size, fmt, args);
	if (n < 0)
		return 0;
	return (size_t)n < size ? n : (int)size - 1;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	VESK_ALLOC_CALLER();
	va_list copy;
	va_copy(copy, ap);
	int len = vesk::kvsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (len < 0)
		return nullptr;
	char *p = (char *)kmalloc((size_t)len + 1, gfp);
	if (p)
		vesk::kvsnprintf(p, (size_t)len + 1, fmt, ap);
	return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	VESK_ALLOC_CALLER();
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

// sysfs buffers are one page, page-aligned in the kernel; an offset past
// the page or a buffer that is no show() buffer is a bug of the caller.
int sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!buf, "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, PAGE_SIZE, fmt, ap);
	va_end(ap);
	return n;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || at < 0 || (size_t)at >= PAGE_SIZE, "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf + at, PAGE_SIZE - (size_t)at, fmt, ap);
	va_end(ap);
	return n;
}
