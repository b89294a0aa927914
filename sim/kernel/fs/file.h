// Open files and the system calls on them, as user space reaches them.
#pragma once

#include "node.h"

#include <linux/fs.h>
#include <linux/mm_types.h>
#include <linux/poll.h>

#include <memory>

namespace vesk::fs {

struct OpenFile {
	struct file file = {};
	NodePtr node;
	int refs = 1;
};

// Opens a node: permissions, the char-device table, fops->open.
int vfs_open(const NodePtr &node, int flags, OpenFile **out);
// Drops a reference; the last one runs fops->release.
void fput(OpenFile *of);
ssize_t vfs_read(OpenFile *of, void *buf, size_t count);
ssize_t vfs_write(OpenFile *of, const void *buf, size_t count);
loff_t vfs_llseek(OpenFile *of, loff_t offset, int whence);
long vfs_ioctl(OpenFile *of, unsigned int cmd, unsigned long arg);
__poll_t vfs_poll(OpenFile *of, poll_table *pt);
int vfs_mmap(OpenFile *of, struct vm_area_struct *vma);

// A file without a name in any tree (a dma-buf): its operations and private data.
OpenFile *anon_file(const char *name, const struct file_operations *fops, void *priv, int flags);
// The descriptor table of the process whose system call is running: a new
// descriptor for of (taking over its reference), or -EBADF outside a call.
int fd_install_current(OpenFile *of);
// The open file behind a descriptor of that process, with a new reference.
OpenFile *fget_current(int fd);

} // namespace vesk::fs
