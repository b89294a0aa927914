// The system calls on open files: permissions, the table of operations and
// what a file does once its entry has been removed.
#include "file.h"

#include "chrdev.h"
#include "hooks.h"

#include <linux/errno.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/stat.h>

#include <algorithm>
#include <optional>

namespace vesk::fs {

namespace {

// Entries of sysfs, debugfs and procfs stop working once removed; device
// files keep the driver's operations until closed.
bool severable(const Node *n)
{
	// Device nodes are never severed: hold_active takes no active reference for them, so calls on
	// an open device file still reach the driver after the node is removed.
	return n->tree != Tree::Dev;
}

// Sysfs and plain entries report -ENODEV once removed; every other severable tree reports -EIO.
int severed_errno(const Node *n)
{
	return n->tree == Tree::Sysfs || n->tree == Tree::Plain ? -ENODEV : -EIO;
}

// Keeps a severable entry active for the length of one call; false once
// the entry has been removed.
bool hold_active(OpenFile *of, std::optional<ActiveRef> &active)
{
	if (!severable(of->node.get()))
		return true;
	// The reference lives in the caller's optional, so it lasts until the caller returns and
	// covers the whole driver call; its bool value says whether the entry was still active when
	// taken.
	active.emplace(of->node.get());
	return static_cast<bool>(*active);
}

// One read or write at the file position (none for streams); the position
// moves on only when the call succeeds.
template <typename Transfer>
ssize_t transfer_at_pos(OpenFile *of, size_t count, Transfer transfer)
{
	struct file *f = &of->file;
	std::optional<ActiveRef> active;
	if (!hold_active(of, active))
		return severed_errno(of->node.get());
	// One call never asks the driver for more than MAX_RW_COUNT bytes, so the result may be
	// shorter than count.
	count = std::min<size_t>(count, MAX_RW_COUNT);
	loff_t pos = f->f_pos;
	// Streams pass a null position, so the driver keeps no offset of its own; other files work on
	// a copy of f_pos.
	loff_t *ppos = (f->f_mode & FMODE_STREAM) ? nullptr : &pos;
	ssize_t ret = transfer(f, count, ppos);
	// A failed transfer leaves f_pos where it was, even if the driver moved the copy.
	if (ret >= 0 && ppos)
		f->f_pos = pos;
	return ret;
}

fmode_t mode_of(int flags)
{
	// Any access mode other than O_RDONLY or O_WRONLY, O_RDWR included, opens for both reading and
	// writing.
	switch (flags & O_ACCMODE) {
	case O_RDONLY:
		return FMODE_READ;
	case O_WRONLY:
		return FMODE_WRITE;
	default:
		return FMODE_READ | FMODE_WRITE;
	}
}

} // namespace

int vfs_open(const NodePtr &node, int flags, OpenFile **out)
{
	if (node->kind == Kind::Dir)
		return -EISDIR;
	// Every failure path below deletes the OpenFile before returning, so *out is set only on
	// success.
	auto *of = new OpenFile;
	of->node = node;
	struct file *f = &of->file;
	f->f_inode = &node->inode;
	f->f_flags = (unsigned int)flags;
	f->f_mode = mode_of(flags);
	umode_t perm = node->perm();
	// Any one read bit allows a read open and any one write bit a write open; for example, mode
	// 0200 opened O_RDONLY fails with -EACCES.
	if (node->tree != Tree::Dev) {
		// User space has no override for the modes of kernel-made files.
		if (((f->f_mode & FMODE_READ) && !(perm & S_IRUGO)) ||
		    ((f->f_mode & FMODE_WRITE) && !(perm & S_IWUGO))) {
			delete of;
			return -EACCES;
		}
	}
	int ret = 0;
	if (node->kind == Kind::CharDev) {
		// The driver's open may take seeking away (nonseekable_open).
		f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
		ret = chrdev_open(f->f_inode, f);
		if (ret) {
			delete of;
			return ret;
		}
	} else {
		// The active reference covers only the open; an entry already removed gives -ENOENT.
		ActiveRef active(node.get());
		if (!active) {
			delete of;
			return -ENOENT;
		}
		f->f_op = node->fops;
		if (!f->f_op) {
			delete of;
			return -ENXIO;
		}
		struct module *owner = f->f_op->owner;
		// The module reference is taken before open and dropped again if open fails; on success it
		// is held until fput.
		if (owner && hooks().module_get && !hooks().module_get(owner)) {
			delete of;
			return -ENODEV;
		}
		if (f->f_op->llseek)
			f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
		if (f->f_op->open)
			ret = f->f_op->open(f->f_inode, f);
		if (ret) {
			if (owner && hooks().module_put)
				hooks().module_put(owner);
			delete of;
			return ret;
		}
	}
	*out = of;
	return 0;
}

OpenFile *anon_file(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	auto *of = new OpenFile;
	of->node = std::make_shared<Node>(std::string("anon_inode:") + name, Kind::Regular, Tree::Dev, 0600);
	struct file *f = &of->file;
	f->f_inode = &of->node->inode;
	f->f_op = fops;
	f->f_flags = (unsigned int)flags;
	f->f_mode = mode_of(flags);
	f->private_data = priv;
	return of;
}

void fput(OpenFile *of)
{
	// Only the last reference releases the file; release runs before the module reference is
	// dropped, so the driver's code is still loaded while release runs.
	if (--of->refs > 0)
		return;
	struct file *f = &of->file;
	if (f->f_op && f->f_op->release)
		f->f_op->release(f->f_inode, f);
	if (f->f_op && f->f_op->owner && hooks().module_put)
		hooks().module_put(f->f_op->owner);
	delete of;
}

ssize_t vfs_read(OpenFile *of, void *buf, size_t count)
{
	struct file *f = &of->file;
	if (!(f->f_mode & FMODE_READ))
		return -EBADF;
	if (!f->f_op->read)
		return -EINVAL;
	return transfer_at_pos(of, count, [buf](struct file *file, size_t n, loff_t *ppos) {
		return file->f_op->read(file, (char *)buf, n, ppos);
	});
}

ssize_t vfs_write(OpenFile *of, const void *buf, size_t count)
{
	struct file *f = &of->file;
	if (!(f->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!f->f_op->write)
		return -EINVAL;
	return transfer_at_pos(of, count, [buf](struct file *file, size_t n, loff_t *ppos) {
		return file->f_op->write(file, (const char *)buf, n, ppos);
	});
}

loff_t vfs_llseek(OpenFile *of, loff_t offset, int whence)
{
	struct file *f = &of->file;
	// Seeking needs both the mode bit, which a driver's open may have cleared, and an llseek
	// operation; otherwise the call returns -ESPIPE.
	if (!(f->f_mode & FMODE_LSEEK) || !f->f_op->llseek)
		return -ESPIPE;
	std::optional<ActiveRef> active;
	if (!hold_active(of, active))
		return severed_errno(of->node.get());
	return f->f_op->llseek(f, offset, whence);
}

long vfs_ioctl(OpenFile *of, unsigned int cmd, unsigned long arg)
{
	struct file *f = &of->file;
	if (!f->f_op->unlocked_ioctl)
		return -ENOTTY;
	std::optional<ActiveRef> active;
	if (!hold_active(of, active))
		return severed_errno(of->node.get());
	long ret = f->f_op->unlocked_ioctl(f, cmd, arg);
	// A driver's -ENOIOCTLCMD reaches user space as -ENOTTY.
	return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
}

__poll_t vfs_poll(OpenFile *of, poll_table *pt)
{
	struct file *f = &of->file;
	// A file without poll is always reported ready; a removed entry also reports EPOLLERR and
	// EPOLLHUP, so pollers wake up instead of waiting on it.
	if (!f->f_op->poll)
		return DEFAULT_POLLMASK;
	std::optional<ActiveRef> active;
	if (!hold_active(of, active))
		return DEFAULT_POLLMASK | EPOLLERR | EPOLLHUP;
	return f->f_op->poll(f, pt);
}

int vfs_mmap(OpenFile *of, struct vm_area_struct *vma)
{
	struct file *f = &of->file;
	if (!f->f_op->mmap)
		return -ENODEV;
	// A readable mapping needs read access, but a writable one needs write access only when
	// shared, because private writes never reach the file.
	if (((vma->vm_flags & VM_READ) && !(f->f_mode & FMODE_READ)) ||
	    ((vma->vm_flags & VM_WRITE) && (vma->vm_flags & VM_SHARED) && !(f->f_mode & FMODE_WRITE)))
		return -EACCES;
	std::optional<ActiveRef> active;
	if (!hold_active(of, active))
		return severed_errno(of->node.get());
	return f->f_op->mmap(f, vma);
}

} // namespace vesk::fs
