// DRM's debugfs files under dri/N, created when the card registers.
#include <drm/drm_debugfs.h>
#include <drm/drm_device.h>
#include <drm/drm_file.h>
#include <drm/drm_managed.h>
#include <linux/debugfs.h>
#include <linux/seq_file.h>

#include "drm_internal.h"

#include <string>

using namespace vesk::drm;

namespace {

// i_private holds the entry, which single_open passes to show as its private data.
int drm_debugfs_entry_open(struct inode *inode, struct file *file)
{
	auto *entry = (struct drm_debugfs_entry *)inode->i_private;
	return single_open(file, entry->file.show, entry);
}

const struct file_operations drm_debugfs_entry_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = drm_debugfs_entry_open,
	.release = single_release,
};

void create_file(struct drm_device *dev, struct drm_debugfs_entry *entry)
{
	debugfs_create_file(entry->file.name, 0444, state(dev).debugfs_dir, entry, &drm_debugfs_entry_fops);
}

} // namespace

// Entries are drm-managed allocations recorded in the device list. The file is created now only if
// the device is registered and its directory exists; otherwise debugfs_register creates it later.
void drm_debugfs_add_file(struct drm_device *dev, const char *name, int (*show)(struct seq_file *, void *),
			  void *data)
{
	auto *entry = (struct drm_debugfs_entry *)drmm_kzalloc(dev, sizeof(struct drm_debugfs_entry), GFP_KERNEL);
	if (!entry)
		return;
	entry->dev = dev;
	entry->file.name = name;
	entry->file.show = show;
	entry->file.data = data;
	state(dev).debugfs_files.push_back(entry);
	// Both conditions are needed, because debugfs_dir stays null when directory creation fails.
	if (dev->registered && state(dev).debugfs_dir)
		create_file(dev, entry);
}

void drm_debugfs_add_files(struct drm_device *dev, const struct drm_debugfs_info *files, int count)
{
	for (int i = 0; i < count; i++)
		drm_debugfs_add_file(dev, files[i].name, files[i].show, files[i].data);
}

namespace vesk::drm {

// Creates dri/<primary index> under a shared dri root, reusing the root if it already exists, then
// creates files for every entry recorded so far. dev->primary must be set.
void debugfs_register(drm_device *dev)
{
	struct dentry *root = debugfs_lookup("dri", nullptr);
	if (!root)
		root = debugfs_create_dir("dri", nullptr);
	if (IS_ERR_OR_NULL(root))
		return;
	std::string name = std::to_string(dev->primary->index);
	DeviceState &st = state(dev);
	st.debugfs_dir = debugfs_create_dir(name.c_str(), root);
	dev->debugfs_root = st.debugfs_dir;
	if (IS_ERR_OR_NULL(st.debugfs_dir)) {
		st.debugfs_dir = nullptr;
		return;
	}
	for (drm_debugfs_entry *entry : st.debugfs_files)
		create_file(dev, entry);
}

void debugfs_unregister(drm_device *dev)
{
	DeviceState &st = state(dev);
	if (st.debugfs_dir)
		debugfs_remove(st.debugfs_dir);
	// Entries stay recorded, so a later register creates their files again.
	st.debugfs_dir = nullptr;
	dev->debugfs_root = nullptr;
}

} // namespace vesk::drm
