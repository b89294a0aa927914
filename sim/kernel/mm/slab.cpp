// Kernel allocations are host allocations: ASan checks them for us.
#include <linux/slab.h>
#include <linux/kernel.h>
#include <linux/sched.h>

#include "failslab.h"

#include <cstdlib>
#include <cstring>

namespace {
std::function<bool(size_t)> failslab;
} // namespace

void vesk::mm::set_failslab(std::function<bool(size_t size)> pred)
{
	failslab = std::move(pred);
}

void *kmalloc(size_t size, gfp_t flags)
{
	if (flags & GFP_KERNEL)
		might_sleep();
	if (failslab && failslab(size))
		return nullptr;
	return (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags | __GFP_ZERO);
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return kzalloc(n * size, flags);
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return kmalloc(n * size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (flags & GFP_KERNEL)
		might_sleep();
	return realloc(const_cast<void *>(p), new_size ? new_size : 1);
}

void kfree(const void *p)
{
	free(const_cast<void *>(p));
}

void kvfree(const void *p)
{
	kfree(p);
}

void *kvzalloc(size_t size, gfp_t flags)
{
	return kzalloc(size, flags);
}

void *kvmalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags);
}

void *vmalloc(unsigned long size)
{
	return kmalloc(size, GFP_KERNEL);
}

void *vzalloc(unsigned long size)
{
	return kzalloc(size, GFP_KERNEL);
}

void vfree(const void *p)
{
	kfree(p);
}

char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return (char *)kmemdup(s, strlen(s) + 1, gfp);
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
	kfree(p);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char *p = (char *)kmalloc(len + 1, gfp);
	if (p) {
		memcpy(p, s, len);
		p[len] = 0;
	}
	return p;
}
