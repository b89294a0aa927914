// Kernel allocations are host allocations: ASan checks them for us.
#include <linux/slab.h>
#include <linux/kernel.h>
#include <linux/sched.h>

#include "failslab.h"
#include "kmemleak.h"
#include "core/debugobjects.h"

#include <cstdlib>
#include <cstring>

namespace {
// The largest slab: order-10 pages of 4 KiB, as on arm64.
constexpr size_t KMALLOC_MAX_SIZE = 1ul << 22;
// Empty until set_failslab installs a predicate. When set, the predicate decides by size whether
// an allocation fails.
std::function<bool(size_t)> failslab;
} // namespace

void vesk::mm::set_failslab(std::function<bool(size_t size)> pred)
{
	failslab = std::move(pred);
}

namespace {

void *alloc(size_t size, gfp_t flags, const void *caller)
{
	// Any flag bit shared with GFP_KERNEL triggers the might_sleep check.
	if (flags & GFP_KERNEL)
		might_sleep();
	// The injected failure comes before the host allocation, so a failed allocation is never
	// noted.
	if (failslab && failslab(size))
		return nullptr;
	// A size of 0 still gets a 1-byte block, so the result is non-null, but note_alloc records
	// size 0.
	void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	vesk::mm::note_alloc(p, size, vesk::mm::alloc_caller(caller));
	return p;
}

// Above the largest slab the page allocator refuses the order, with its warning.
bool too_big(size_t size, gfp_t flags)
{
	// KMALLOC_MAX_SIZE is 4 MiB, and a request of exactly that size is allowed.
	if (size <= KMALLOC_MAX_SIZE)
		return false;
	if (!(flags & __GFP_NOWARN))
		WARN_ON_ONCE(size > KMALLOC_MAX_SIZE);
	return true;
}

void *slab_alloc(size_t size, gfp_t flags, const void *caller)
{
	return too_big(size, flags) ? nullptr : alloc(size, flags, caller);
}

// vmalloc needs a context that may sleep; others get only the slab's try.
void *kv_alloc(size_t size, gfp_t flags, const void *caller)
{
	// Sizes above INT_MAX always fail and warn unless __GFP_NOWARN is given.
	if (size > INT_MAX) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	// __GFP_NOWARN keeps too_big quiet for sizes that the fallback below may still serve.
	void *p = slab_alloc(size, flags | __GFP_NOWARN, caller);
	// Only flags sharing bits with GFP_KERNEL or GFP_NOIO fall back to alloc, which has no size
	// limit. A 5 MiB GFP_KERNEL request fails the slab try and succeeds there.
	if (p || !(flags & (GFP_KERNEL | GFP_NOIO)))
		return p;
	return alloc(size, flags, caller);
}

} // namespace

void *kmalloc(size_t size, gfp_t flags)
{
	// The return address of kmalloc's caller is the site that a leak report names.
	return slab_alloc(size, flags, __builtin_return_address(0));
}

void *kzalloc(size_t size, gfp_t flags)
{
	return slab_alloc(size, flags | __GFP_ZERO, __builtin_return_address(0));
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	// n greater than SIZE_MAX / size means n * size would wrap, so the request fails instead.
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return slab_alloc(n * size, flags | __GFP_ZERO, __builtin_return_address(0));
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return slab_alloc(n * size, flags, __builtin_return_address(0));
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (flags & GFP_KERNEL)
		might_sleep();
	// The limit is checked before realloc, so the old block is left untouched on refusal.
	if (too_big(new_size, flags))
		return nullptr;
	auto old = reinterpret_cast<uintptr_t>(p);
	void *np = realloc(const_cast<void *>(p), new_size ? new_size : 1);
	// When realloc fails, p is still allocated and its entry is still noted.
	if (!np)
		return nullptr;
	// The moved block gets a new sequence number, so reports order it as if it were allocated now.
	vesk::mm::note_realloc(old, np, new_size, vesk::mm::alloc_caller(__builtin_return_address(0)));
	return np;
}

void kfree(const void *p)
{
	// note_free returns the noted size, or 0 for a block it never saw, and that size is passed to
	// debug_check_no_obj_freed.
	vesk::debug_check_no_obj_freed(p, vesk::mm::note_free(p));
	free(const_cast<void *>(p));
}

void kvfree(const void *p)
{
	// Every allocation here comes from the host heap, so the vmalloc variants free the same way.
	kfree(p);
}

void *kvzalloc(size_t size, gfp_t flags)
{
	return kv_alloc(size, flags | __GFP_ZERO, __builtin_return_address(0));
}

void *kvmalloc(size_t size, gfp_t flags)
{
	return kv_alloc(size, flags, __builtin_return_address(0));
}

void *vmalloc(unsigned long size)
{
	// vmalloc skips the slab size limit and always uses GFP_KERNEL.
	return alloc(size, GFP_KERNEL, __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
	return alloc(size, GFP_KERNEL | __GFP_ZERO, __builtin_return_address(0));
}

void vfree(const void *p)
{
	kfree(p);
}

char *kstrdup(const char *s, gfp_t gfp)
{
	// This guard makes the kmalloc inside kmemdup blame kstrdup's caller.
	VESK_ALLOC_CALLER();
	if (!s)
		return nullptr;
	return (char *)kmemdup(s, strlen(s) + 1, gfp);
}

const char *kstrdup_const(const char *s, gfp_t gfp)
{
	VESK_ALLOC_CALLER();
	// kstrdup's own guard is then inner, so the caller of kstrdup_const is the one blamed.
	return kstrdup(s, gfp);
}

void kfree_const(const void *p)
{
	kfree(p);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	VESK_ALLOC_CALLER();
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	VESK_ALLOC_CALLER();
	if (!s)
		return nullptr;
	// strnlen stops at max, so at most max bytes are copied, and a returned string is always
	// terminated.
	size_t len = strnlen(s, max);
	char *p = (char *)kmalloc(len + 1, gfp);
	if (p) {
		memcpy(p, s, len);
		p[len] = 0;
	}
	return p;
}
