// User memory is host memory here; a null pointer stands for a bad address.
#include <linux/errno.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/sched.h>

void vesk_user_access_check(void)
{
	might_sleep();
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	might_sleep();
	if (!n)
		return 0;
	// A null destination copies nothing and reports all n bytes as not copied.
	if (!to)
		return n;
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	might_sleep();
	if (!n)
		return 0;
	if (!from) {
		// The destination is zeroed, so callers never see stale bytes on failure.
		memset(to, 0, n);
		return n;
	}
	memcpy(to, from, n);
	return 0;
}

void *memdup_user(const void __user *src, size_t len)
{
	void *p = kmalloc(len, GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *memdup_user_nul(const void __user *src, size_t len)
{
	// One extra byte holds the terminating NUL, so store callbacks can treat the text as a C
	// string.
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	might_sleep();
	if (count <= 0)
		return 0;
	if (!src)
		return -EFAULT;
	long i = 0;
	for (; i < count; i++) {
		dst[i] = src[i];
		// Returns the length without the NUL when one is found; a result of count means none came
		// within count bytes.
		if (!src[i])
			return i;
	}
	return count;
}
