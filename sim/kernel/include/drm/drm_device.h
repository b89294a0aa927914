#pragma once
#include <drm/drm_mode_config.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/types.h>

struct device;
struct drm_driver;
struct drm_minor;
struct drm_vblank_crtc;
struct drm_fb_helper;
struct dentry;

namespace vesk::drm {
struct DeviceState;
}

/* One DRM device, embedded in the driver's own record (devm_drm_dev_alloc). */
struct drm_device {
	struct device *dev;
	const struct drm_driver *driver;
	void *dev_private;
	/* The card's minor: card0 is index 0. */
	struct drm_minor *primary;

	bool registered;
	bool unplugged;

	struct drm_mode_config mode_config;

	/* Vblank bookkeeping, one entry per CRTC after drm_vblank_init(). */
	unsigned int num_crtcs;
	struct drm_vblank_crtc *vblank;
	/* Turn vblank interrupts off as soon as the last reference goes. */
	bool vblank_disable_immediate;

	/* Guards pending vblank events and the files' event queues. */
	spinlock_t event_lock;
	/* Guards the vblank reference counts and enable state. */
	spinlock_t vbl_lock;

	struct mutex filelist_mutex;
	struct drm_fb_helper *fb_helper;
	struct dentry *debugfs_root;

	/* The stand-in's own bookkeeping (objects, files, managed actions). */
	vesk::drm::DeviceState *vesk;
};
