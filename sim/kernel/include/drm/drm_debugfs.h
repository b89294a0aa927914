/*
 * Lets a DRM device add debugfs files, each printed through a seq_file show callback with optional
 * data.
 */
#pragma once
#include <linux/seq_file.h>
#include <linux/types.h>

struct drm_device;

struct drm_debugfs_info {
	const char *name;
	int (*show)(struct seq_file *, void *);
	u32 driver_features;
	void *data;
};

/* The seq_file's private_data while a DRM debugfs file is shown. */
struct drm_debugfs_entry {
	struct drm_device *dev;
	struct drm_debugfs_info file;
};

void drm_debugfs_add_file(struct drm_device *dev, const char *name,
			  int (*show)(struct seq_file *, void *), void *data);
/* Adds count entries read from the files array. */
void drm_debugfs_add_files(struct drm_device *dev, const struct drm_debugfs_info *files, int count);
