// Character device numbers, cdevs, misc devices and their /dev nodes.
#include "chrdev.h"

#include "hooks.h"
#include "node.h"
#include "sysfs.h"

#include "core/boot_hooks.h"

#include <linux/cdev.h>
#include <linux/errno.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/sched.h>

#include <map>
#include <string>
#include <vector>

namespace vesk::fs {

namespace {

// A registered range of count device numbers starting at first.
struct Region {
	dev_t first;
	unsigned int count;
	std::string name;
};

struct ChrdevArea : Area {
	std::vector<Region> regions;
	std::vector<struct cdev *> cdevs;
	// Misc devices keyed by minor.
	std::map<int, struct miscdevice *> misc;
};

ChrdevArea &chr()
{
	return Kernel::get().area<ChrdevArea>();
}

bool overlaps(dev_t a, unsigned int na, dev_t b, unsigned int nb)
{
	// The ranges [a, a+na) and [b, b+nb) overlap when each starts before the other ends: 10 with 5
	// and 14 with 3 overlap; 10 with 5 and 15 with 3 do not.
	return a < b + nb && b < a + na;
}

bool get_owner(struct module *owner)
{
	// No owner, or no module_get hook installed, always succeeds.
	return !owner || !hooks().module_get || hooks().module_get(owner);
}

int misc_open(struct inode *inode, struct file *file)
{
	auto &misc = chr().misc;
	auto it = misc.find((int)iminor(inode));
	// A minor not in the table, or one without file operations, gives -ENODEV.
	if (it == misc.end() || !it->second->fops)
		return -ENODEV;
	struct miscdevice *c = it->second;
	if (!get_owner(c->fops->owner))
		return -ENODEV;
	file->private_data = c;
	// The file switches to the misc device's own operations before their open runs.
	file->f_op = c->fops;
	return c->fops->open ? c->fops->open(inode, file) : 0;
}

// Reserves every minor of the misc major as one region, so no other region can overlap it.
BootHook misc_major(20, [] { register_chrdev_region(MKDEV(MISC_MAJOR, 0), 1U << MINORBITS, "misc"); });

} // namespace

int chrdev_open(struct inode *inode, struct file *file)
{
	dev_t rdev = inode->i_rdev;
	// Misc numbers go through the misc table by minor; other numbers search the cdevs for one
	// whose range holds rdev.
	if (MAJOR(rdev) == MISC_MAJOR)
		return misc_open(inode, file);
	for (struct cdev *c : chr().cdevs) {
		if (rdev < c->dev || rdev >= c->dev + c->count)
			continue;
		if (!get_owner(c->ops->owner))
			return -ENXIO;
		inode->i_cdev = c;
		file->f_op = c->ops;
		return c->ops->open ? c->ops->open(inode, file) : 0;
	}
	return -ENXIO;
}

int devtmpfs_create_node(std::string_view name, dev_t devt, umode_t mode)
{
	std::string path(name);
	size_t slash = path.rfind('/');
	// Parent directories in the name are created under /dev: input/event0 makes /dev/input and a
	// node named event0.
	Node *dir = mkdir_p(slash == std::string::npos ? "/dev" : "/dev/" + path.substr(0, slash), Tree::Dev);
	std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
	// A mode of 0 defaults to 0600.
	auto n = std::make_shared<Node>(leaf, Kind::CharDev, Tree::Dev, mode ? mode : 0600);
	n->inode.i_rdev = devt;
	return add(dir, n);
}

void devtmpfs_delete_node(std::string_view name)
{
	NodePtr n = lookup("/dev/" + std::string(name), false);
	// Only character device nodes are removed.
	if (n && n->kind == Kind::CharDev)
		remove(n.get());
}

} // namespace vesk::fs

using namespace vesk::fs;

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
	// Any overlap with a registered region fails with -EBUSY.
	for (const auto &r : chr().regions)
		if (overlaps(from, count, r.first, r.count))
			return -EBUSY;
	chr().regions.push_back({from, count, name});
	return 0;
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	// Dynamic majors as the kernel hands them out: 254 downwards, then 511 downwards.
	static const std::pair<unsigned int, unsigned int> ranges[] = {{234, 254}, {384, 511}};
	// Takes the highest major that no region uses, so with 254 taken it picks 253. Only when 234
	// to 254 are all in use does it try 511 down to 384.
	for (auto [lo, hi] : ranges)
		for (unsigned int major = hi; major >= lo; major--) {
			bool used = false;
			for (const auto &r : chr().regions)
				used |= MAJOR(r.first) == major;
			if (!used) {
				*dev = MKDEV(major, baseminor);
				return register_chrdev_region(*dev, count, name);
			}
		}
	return -EBUSY;
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	auto &regions = chr().regions;
	// Removes only a region registered with exactly this start and count.
	std::erase_if(regions, [&](const auto &r) { return r.first == from && r.count == count; });
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	*cdev = {};
	cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count)
{
	for (struct cdev *c : chr().cdevs)
		if (overlaps(dev, count, c->dev, c->count))
			return -EBUSY;
	cdev->dev = dev;
	cdev->count = count;
	chr().cdevs.push_back(cdev);
	return 0;
}

void cdev_del(struct cdev *cdev)
{
	std::erase(chr().cdevs, cdev);
}

int misc_register(struct miscdevice *misc)
{
	might_sleep();
	auto &table = chr().misc;
	bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	if (dynamic) {
		// Dynamic minors start above the static range.
		int minor = MISC_DYNAMIC_MINOR + 1;
		// Takes the lowest free minor above MISC_DYNAMIC_MINOR.
		while (table.count(minor))
			minor++;
		misc->minor = minor;
	} else if (table.count(misc->minor) || misc->minor < 0) {
		return -EBUSY;
	}
	const char *node = misc->nodename ? misc->nodename : misc->name;
	int ret = vesk::fs::devtmpfs_create_node(node, MKDEV(MISC_MAJOR, misc->minor), misc->mode);
	// The class device's directory is where the kernel finds the name taken.
	if (ret == -EEXIST)
		vesk::sysfs::warn_duplicate(std::string("/devices/virtual/misc/") + misc->name);
	if (ret == 0 && vesk::fs::hooks().misc_device_add) {
		ret = vesk::fs::hooks().misc_device_add(misc);
		// If the hook fails, the /dev node just made is removed again.
		if (ret)
			vesk::fs::devtmpfs_delete_node(node);
	}
	if (ret) {
		// A failed dynamic registration gives its minor back, so the device can be registered
		// again.
		if (dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		return ret;
	}
	table[misc->minor] = misc;
	return 0;
}

void misc_deregister(struct miscdevice *misc)
{
	auto &table = chr().misc;
	auto it = table.find(misc->minor);
	// Ignores a device that is not the one registered at its minor.
	if (it == table.end() || it->second != misc)
		return;
	table.erase(it);
	if (vesk::fs::hooks().misc_device_del)
		vesk::fs::hooks().misc_device_del(misc);
	vesk::fs::devtmpfs_delete_node(misc->nodename ? misc->nodename : misc->name);
	// Resets a dynamic minor so that a later misc_register allocates afresh.
	if (misc->minor > MISC_DYNAMIC_MINOR)
		misc->minor = MISC_DYNAMIC_MINOR;
}
