/*
 * Adds the kernel's view of open files and inodes on top of the uapi header. struct file carries
 * the operations table, the inode, the position and the mode flags. struct file_operations holds
 * the per-driver callbacks that open, read, seek, ioctl and release dispatch to. The inline
 * helpers pull the inode and its device numbers out of these structs. The declared helpers cover
 * common open and seek policies, copies between a user buffer and a kernel buffer, and reserving
 * character-device number ranges.
 */
#pragma once
/* The uapi part (ioctl numbers, SEEK_*) first. */
#include_next <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/stat.h>
#include <linux/types.h>
#include <linux/wait.h>
#include <fcntl.h>
#include <climits>

struct module;
struct file;
struct inode;
struct cdev;
struct vm_area_struct;
struct poll_table_struct;

typedef unsigned int fmode_t;

#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
#define FMODE_STREAM ((fmode_t)0x200000)

/* INT_MAX is 2147483647, and & ~4095L clears its low 12 bits to give 2147479552. That is the
   largest multiple of 4096 that does not exceed INT_MAX, so a capped count stays page-aligned and
   still fits an int. */
#define MAX_RW_COUNT (INT_MAX & ~4095L)

struct inode {
	umode_t i_mode;
	dev_t i_rdev;
	loff_t i_size;
	void *i_private;
	struct cdev *i_cdev;
};

struct file {
	const struct file_operations *f_op;
	struct inode *f_inode;
	void *private_data;
	loff_t f_pos;
	unsigned int f_flags;
	fmode_t f_mode;
};

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
/* Both helpers split i_rdev with the MINOR and MAJOR macros from linux/kdev_t.h. They only mean
   something for inodes whose i_rdev holds a device number. */
static inline unsigned int iminor(const struct inode *inode) { return MINOR(inode->i_rdev); }
static inline unsigned int imajor(const struct inode *inode) { return MAJOR(inode->i_rdev); }

int simple_open(struct inode *inode, struct file *file);
int nonseekable_open(struct inode *inode, struct file *file);
int stream_open(struct inode *inode, struct file *file);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from,
			       size_t count);

/* Character device numbers. */
int register_chrdev_region(dev_t from, unsigned int count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
