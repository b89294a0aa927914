/*
 * Declares the ioctl table entry, which binds a command and flags to a handler receiving the
 * device, argument data and file, plus the ioctl entry points.
 */
#pragma once
#include <linux/fs.h>
#include <linux/types.h>

struct drm_device;
struct drm_file;

typedef int drm_ioctl_t(struct drm_device *dev, void *data, struct drm_file *file_priv);

struct drm_ioctl_desc {
	unsigned int cmd;
	int flags;
	drm_ioctl_t *func;
	const char *name;
};

long drm_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long drm_compat_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
