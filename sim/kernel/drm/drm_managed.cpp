// Resources tied to the drm_device's life rather than to the parent's binding.
#include <drm/drm_drv.h>
#include <drm/drm_managed.h>
#include <drm/drm_print.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#include "drm_internal.h"

#include <algorithm>
#include <cstdlib>

using vesk::drm::ManagedAction;
using vesk::drm::state;

// Appends to the device's managed list, which release_device drains newest-first. As written this
// never reports failure and returns 0.
int __drmm_add_action(struct drm_device *dev, drmres_release_t action, void *data, const char *name)
{
	state(dev).managed.push_back(ManagedAction{action, data, name, false});
	return 0;
}

int __drmm_add_action_or_reset(struct drm_device *dev, drmres_release_t action, void *data,
			       const char *name)
{
	// If registration fails, the action runs at once so the caller is never left holding a
	// resource that nothing will release.
	int ret = __drmm_add_action(dev, action, data, name);
	if (ret)
		action(dev, data);
	return ret;
}

void drmm_release_action(struct drm_device *dev, drmres_release_t action, void *data)
{
	auto &list = state(dev).managed;
	// Searches newest-first, so with duplicate action/data pairs the most recent one is removed.
	// std::next(it).base() turns the reverse iterator into the forward iterator for the same
	// element.
	for (auto it = list.rbegin(); it != list.rend(); ++it) {
		if (it->release == action && it->data == data) {
			// Copied before the erase because erasing invalidates it; the release then runs from
			// the copy.
			ManagedAction a = *it;
			list.erase(std::next(it).base());
			a.release(dev, a.data);
			return;
		}
	}
	// No matching entry: nothing is released.
	WARN_ON(1);
}

void *drmm_kmalloc(struct drm_device *dev, size_t size, gfp_t gfp)
{
	void *p = kmalloc(size, gfp);
	if (!p)
		return nullptr;
	// A null release with owns_data set marks a plain allocation. release_device kfrees it, and
	// drmm_kfree finds it by pointer.
	state(dev).managed.push_back(ManagedAction{nullptr, p, "kmalloc", true});
	return p;
}

char *drmm_kstrdup(struct drm_device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t n = strlen(s) + 1;
	char *p = (char *)drmm_kmalloc(dev, n, gfp);
	if (p)
		memcpy(p, s, n);
	return p;
}

void drmm_kfree(struct drm_device *dev, void *data)
{
	if (!data)
		return;
	auto &list = state(dev).managed;
	// Only owns_data entries match, so data registered through the add_action calls cannot be
	// freed here.
	auto it = std::find_if(list.begin(), list.end(),
			       [&](const ManagedAction &a) { return a.owns_data && a.data == data; });
	if (WARN_ON(it == list.end()))
		return;
	list.erase(it);
	kfree(data);
}

void __drmm_mutex_release(struct drm_device *, void *res)
{
	mutex_destroy((struct mutex *)res);
}

namespace vesk::drm {

void release_device(drm_device *dev)
{
	// Order: the nodes are unregistered, the driver's release hook runs, managed entries run
	// last-added-first, then the state and its container go.
	DeviceState *st = dev->vesk;
	/* A card still registered when its last reference goes loses its nodes first. */
	if (dev->registered)
		drm_dev_unregister(dev);
	if (dev->driver && dev->driver->release)
		dev->driver->release(dev);
	while (!st->managed.empty()) {
		ManagedAction a = st->managed.back();
		// Popped before its action runs, so the entry is already off the list during the call.
		st->managed.pop_back();
		if (a.release)
			a.release(dev, a.data);
		if (a.owns_data)
			kfree(a.data);
	}
	// Read before the delete because st is where the pointer lives.
	void *container = st->container;
	delete st;
	kfree(container);
}

} // namespace vesk::drm
