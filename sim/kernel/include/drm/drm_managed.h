/*
 * Declares device-managed release actions and allocations tied to a drm_device. The wrapper macros
 * record the action's name as a string, and drmm_mutex_init registers the mutex's release right
 * after initialising it.
 */
#pragma once
/* Resources that live as long as the drm_device, released in reverse order. */
#include <linux/gfp.h>
#include <linux/mutex.h>
#include <linux/types.h>

struct drm_device;
typedef void (*drmres_release_t)(struct drm_device *dev, void *res);

int __drmm_add_action(struct drm_device *dev, drmres_release_t action, void *data, const char *name);
int __drmm_add_action_or_reset(struct drm_device *dev, drmres_release_t action, void *data,
			       const char *name);
#define drmm_add_action(dev, action, data) __drmm_add_action(dev, action, data, #action)
#define drmm_add_action_or_reset(dev, action, data) \
	__drmm_add_action_or_reset(dev, action, data, #action)
void drmm_release_action(struct drm_device *dev, drmres_release_t action, void *data);

void *drmm_kmalloc(struct drm_device *dev, size_t size, gfp_t gfp);
static inline void *drmm_kzalloc(struct drm_device *dev, size_t size, gfp_t gfp)
{
	return drmm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
static inline void *drmm_kcalloc(struct drm_device *dev, size_t n, size_t size, gfp_t flags)
{
	/* Guards the multiplication: with size 16, any n above SIZE_MAX / 16 would wrap, so nullptr is
	   returned instead. A zero size skips the check and requests zero bytes. */
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return drmm_kzalloc(dev, n * size, flags);
}
char *drmm_kstrdup(struct drm_device *dev, const char *s, gfp_t gfp);
void drmm_kfree(struct drm_device *dev, void *data);

#define drmm_mutex_init(dev, lock) ({ mutex_init(lock); drmm_add_action_or_reset(dev, __drmm_mutex_release, lock); })
void __drmm_mutex_release(struct drm_device *dev, void *res);
