// Device resources: released in reverse order of their creation when the
// driver unbinds or its probe fails.
#include <linux/device.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "base.h"
#include "mm/kmemleak.h"
#include "core/debugobjects.h"
#include "printk/vsprintf.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace vesk::base {

namespace {

// Recovers the node from the data pointer given to callers by subtracting the offset of the
// trailing data member. It only holds for pointers returned by __devres_alloc_node.
Devres *node_of(void *res)
{
	return reinterpret_cast<Devres *>(static_cast<unsigned char *>(res) - offsetof(Devres, data));
}

// Searches newest first, so when entries are duplicated the most recently added one wins. release
// must be equal; a null match accepts any node with that release. A device with no private part
// finds nothing.
Devres *find_node(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	device_private *p = priv_if_any(dev);
	if (!p)
		return nullptr;
	for (auto it = p->devres.rbegin(); it != p->devres.rend(); ++it) {
		Devres *dr = *it;
		if (dr->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

// Takes the node off the list without freeing it; erase-remove drops every occurrence.
void unlink(device *dev, Devres *dr)
{
	auto &list = priv(dev)->devres;
	list.erase(std::remove(list.begin(), list.end(), dr), list.end());
}

// A node goes with its data, which leak tracking and object debugging see freed.
void free_node(Devres *dr)
{
	vesk::mm::note_free(dr);
	vesk::debug_check_no_obj_freed(dr, sizeof(*dr) + dr->size);
	free(dr);
}

} // namespace

// Empties the list from the back, so resources go in reverse order of devres_add. Each node is
// popped before its release runs, so the callback sees the list without it. A node with a null
// release is only freed.
void devres_release_all(device *dev)
{
	device_private *p = priv_if_any(dev);
	if (!p)
		return;
	while (!p->devres.empty()) {
		Devres *dr = p->devres.back();
		p->devres.pop_back();
		if (dr->release)
			dr->release(dev, dr->data);
		free_node(dr);
	}
}

// Frees every node without running any release callback.
void devres_free_memory(device_private *p)
{
	for (Devres *dr : p->devres)
		free_node(dr);
	p->devres.clear();
}

} // namespace vesk::base

using namespace vesk::base;

// calloc zeroes both header and data, so added starts false and new data reads as zero. The int
// argument is unused. Returns the data part, not the header.
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char *name)
{
	if (gfp & GFP_KERNEL)
		might_sleep();
	auto *dr = static_cast<Devres *>(calloc(1, sizeof(Devres) + size));
	if (!dr)
		return nullptr;
	dr->release = release;
	dr->name = name;
	dr->size = size;
	return dr->data;
}

void devres_free(void *res)
{
	if (!res)
		return;
	Devres *dr = node_of(res);
	// Freeing a node that is still on a device's list is reported. devres_remove clears added
	// first, so the destroy and release paths don't trigger the report.
	if (dr->added)
		vesk::report_bug("warning", std::string("devres_free of a resource still on a device: ") + dr->name);
	vesk::base::free_node(dr);
}

void devres_add(struct device *dev, void *res)
{
	Devres *dr = node_of(res);
	dr->added = true;
	// Appending keeps creation order, which devres_release_all then undoes from the back.
	priv(dev)->devres.push_back(dr);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	Devres *dr = find_node(dev, release, match, match_data);
	return dr ? dr->data : nullptr;
}

// If a node with new_res's release already matches, new_res is freed and the existing data is
// returned. The caller must therefore use only the return value.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	Devres *nw = node_of(new_res);
	Devres *dr = find_node(dev, nw->release, match, match_data);
	if (dr) {
		devres_free(new_res);
		return dr->data;
	}
	devres_add(dev, new_res);
	return new_res;
}

// The node leaves the list but stays allocated. The caller now owns it and frees it with
// devres_free.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	Devres *dr = find_node(dev, release, match, match_data);
	if (!dr)
		return nullptr;
	unlink(dev, dr);
	dr->added = false;
	return dr->data;
}

// Drops the resource without running its release; returns -ENOENT when nothing matched.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

// Same lookup as devres_destroy, but runs release on the data before freeing it.
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

/* Actions. */

struct action_devres {
	// A match needs both action and data to be equal, so the same action registered with two data
	// pointers makes two separate entries.
	void *data;
	void (*action)(void *);
};

static void devm_action_release(struct device *, void *res)
{
	auto *a = static_cast<action_devres *>(res);
	a->action(a->data);
}

static int devm_action_match(struct device *, void *res, void *p)
{
	auto *a = static_cast<action_devres *>(res), *b = static_cast<action_devres *>(p);
	return a->action == b->action && a->data == b->data;
}

int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name)
{
	auto *a = static_cast<action_devres *>(
		__devres_alloc_node(devm_action_release, sizeof(action_devres), GFP_KERNEL, -1, name));
	if (!a)
		return -ENOMEM;
	a->data = data;
	a->action = action;
	devres_add(dev, a);
	return 0;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	// A stack key with the same pair finds the node. Removing drops the action without calling it,
	// while devm_release_action calls it; both WARN when nothing matched.
	action_devres a{data, action};
	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &a));
}

void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
	action_devres a{data, action};
	WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &a));
}

/* Memory. */

static void devm_kmalloc_release(struct device *, void *) {}

// Blocks match by pointer identity. Their release does nothing because the memory is the node
// itself and is freed with it.
static int devm_kmalloc_match(struct device *, void *res, void *data)
{
	return res == data;
}

// Zero size gives null. __GFP_ZERO is always added, so every block is zeroed; the node name only
// records whether the caller asked for zeroing. Leak tracking records the node with the caller's
// return address.
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	if (!size)
		return nullptr;
	void *p = __devres_alloc_node(devm_kmalloc_release, size, gfp | __GFP_ZERO, -1, "devm_kzalloc");
	if (!p)
		return nullptr;
	if (!(gfp & __GFP_ZERO))
		node_of(p)->name = "devm_kmalloc";
	vesk::mm::note_alloc(node_of(p), size, vesk::mm::alloc_caller(__builtin_return_address(0)));
	devres_add(dev, p);
	return p;
}

// A null ptr acts as devm_kmalloc; size 0 acts as devm_kfree and returns null. Otherwise a new
// block is made and min(old, size) bytes are copied: going from 16 to 8 copies 8. If allocation
// fails, ptr stays valid and null is returned.
void *devm_krealloc(struct device *dev, void *ptr, size_t size, gfp_t gfp)
{
	VESK_ALLOC_CALLER();
	if (!ptr)
		return devm_kmalloc(dev, size, gfp);
	if (!size) {
		devm_kfree(dev, ptr);
		return nullptr;
	}
	size_t old = node_of(ptr)->size;
	void *nw = devm_kmalloc(dev, size, gfp);
	if (!nw)
		return nullptr;
	memcpy(nw, ptr, std::min(old, size));
	// The new block sits at the list's end, so it is now released before resources that were added
	// after the old one.
	devm_kfree(dev, ptr);
	return nw;
}

void devm_kfree(struct device *dev, const void *p)
{
	if (!p)
		return;
	int ret = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, const_cast<void *>(p));
	// WARN fires when p was not a devm_kmalloc block of dev.
	WARN_ON(ret);
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	VESK_ALLOC_CALLER();
	if (!s)
		return nullptr;
	// Copies strlen + 1 bytes so the terminator comes along; a null s gives null.
	return static_cast<char *>(devm_kmemdup(dev, s, strlen(s) + 1, gfp));
}

const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp)
{
	VESK_ALLOC_CALLER();
	return devm_kstrdup(dev, s, gfp);
}

// Works in two passes. The first measures on a copy, because formatting consumes a va_list; a
// 5-character result then gets 6 bytes.
char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	VESK_ALLOC_CALLER();
	va_list aq;
	va_copy(aq, ap);
	/* The kernel's formatting, with its %p extensions. */
	int len = vesk::kvsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	if (len < 0)
		return nullptr;
	char *p = static_cast<char *>(devm_kmalloc(dev, (size_t)len + 1, gfp));
	if (p)
		vesk::kvsnprintf(p, (size_t)len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	VESK_ALLOC_CALLER();
	va_list ap;
	va_start(ap, fmt);
	char *p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	VESK_ALLOC_CALLER();
	// A len of 0 gives null, as devm_kmalloc does.
	void *p = devm_kmalloc(dev, len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

/* Locks. */

static void devm_mutex_release(void *lock)
{
	mutex_destroy(static_cast<struct mutex *>(lock));
}

int devm_mutex_init_fn(struct device *dev, struct mutex *lock, const char *name, struct lock_class_key *key)
{
	__mutex_init(lock, name, key);
	// The mutex is destroyed when the device's resources are released; devm_add_action_or_reset
	// destroys it at once if registering fails.
	return devm_add_action_or_reset(dev, devm_mutex_release, lock);
}
