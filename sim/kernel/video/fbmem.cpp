// Frame buffer devices: /dev/fbN for each registered fb_info.
#include <linux/cdev.h>
#include <linux/fb.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "core/kernel.h"
#include "fs/chrdev.h"

#include <map>
#include <string>

namespace {

// Character major for every /dev/fbN node. register_framebuffer reserves 32 minors under it.
constexpr unsigned int fb_major = 29;

// fbs maps node number, which is also the minor, to its fb_info. region records that the chrdev
// region and the single shared cdev were set up.
struct FbArea : vesk::Area {
	std::map<int, fb_info *> fbs;
	bool region = false;
	struct cdev cdev = {};
};

FbArea &fb_area()
{
	return vesk::Kernel::get().area<FbArea>();
}

// The minor of the opened inode is the key into fbs. Returns nullptr if that framebuffer has since
// been unregistered, which each file operation turns into -ENODEV.
struct fb_info *info_of(struct file *file)
{
	auto &fbs = fb_area().fbs;
	auto it = fbs.find((int)iminor(file_inode(file)));
	return it == fbs.end() ? nullptr : it->second;
}

int fb_open(struct inode *, struct file *file)
{
	return info_of(file) ? 0 : -ENODEV;
}

// A driver fb_read hook takes precedence. Otherwise the read copies from screen_buffer, bounded by
// screen_size, and advances *ppos.
ssize_t fb_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct fb_info *info = info_of(file);
	if (!info)
		return -ENODEV;
	if (info->fbops && info->fbops->fb_read)
		return info->fbops->fb_read(info, buf, count, ppos);
	return simple_read_from_buffer(buf, count, ppos, info->screen_buffer, info->screen_size);
}

ssize_t fb_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct fb_info *info = info_of(file);
	if (!info)
		return -ENODEV;
	if (info->fbops && info->fbops->fb_write)
		return info->fbops->fb_write(info, buf, count, ppos);
	return simple_write_to_buffer(info->screen_buffer, info->screen_size, ppos, buf, count);
}

long fb_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fb_info *info = info_of(file);
	if (!info)
		return -ENODEV;
	// Only the two screen-info queries are handled, each copying the whole struct. Every other
	// command gives -ENOTTY.
	switch (cmd) {
	case FBIOGET_VSCREENINFO:
		return copy_to_user((void __user *)arg, &info->var, sizeof(info->var)) ? -EFAULT : 0;
	case FBIOGET_FSCREENINFO:
		return copy_to_user((void __user *)arg, &info->fix, sizeof(info->fix)) ? -EFAULT : 0;
	}
	return -ENOTTY;
}

const struct file_operations fb_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = fb_read,
	.write = fb_write,
	.unlocked_ioctl = fb_ioctl,
	.open = fb_open,
};

} // namespace

int register_framebuffer(struct fb_info *info)
{
	FbArea &a = fb_area();
	// The region and cdev are set up lazily on the first registration. region is set only after
	// both steps succeed.
	if (!a.region) {
		int ret = register_chrdev_region(MKDEV(fb_major, 0), 32, "fb");
		if (ret)
			return ret;
		cdev_init(&a.cdev, &fb_fops);
		ret = cdev_add(&a.cdev, MKDEV(fb_major, 0), 32);
		if (ret)
			return ret;
		a.region = true;
	}
	// Picks the lowest free node. For example, with nodes 0 and 2 taken, the new framebuffer gets
	// node 1.
	int node = 0;
	while (a.fbs.count(node))
		node++;
	// Only 32 minors were reserved, so nodes are limited to 0 through 31.
	if (node >= 32)
		return -ENXIO;
	info->node = node;
	a.fbs[node] = info;
	return vesk::fs::devtmpfs_create_node("fb" + std::to_string(node), MKDEV(fb_major, node), 0660);
}

void unregister_framebuffer(struct fb_info *info)
{
	FbArea &a = fb_area();
	auto it = a.fbs.find(info->node);
	// Returns quietly unless the node still maps to this very info, so a stale fb_info cannot
	// remove another framebuffer's node.
	if (it == a.fbs.end() || it->second != info)
		return;
	vesk::fs::devtmpfs_delete_node("fb" + std::to_string(info->node));
	a.fbs.erase(it);
}
