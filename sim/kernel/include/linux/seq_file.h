/*
 * Declares the machinery that turns a start/next/show/stop iterator into a readable file. seq_open
 * attaches a seq_file to the file, seq_read fills buf by driving the seq_operations, and show
 * callbacks append text with seq_printf and related calls. single_open covers files that need one
 * show call. The two DEFINE_* macros generate the open function and the file_operations for either
 * style.
 */
#pragma once
#include <linux/fs.h>
#include <linux/mutex.h>
#include <linux/types.h>
#include <cstdarg>

struct seq_file;

/* start and next return the element to show, or nullptr to finish; pos carries the position
   between calls. */
struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	size_t count;
	loff_t index;
	loff_t read_pos;
	struct mutex lock;
	const struct seq_operations *op;
	struct file *file;
	/* The kernel's 'private', a C++ keyword here. */
	void *private_data;
};

/* The positive value a show callback returns to drop what it wrote for that element. */
#define SEQ_SKIP 1
/* Pointer value 1, which start can return as a marker distinct from nullptr. */
#define SEQ_START_TOKEN ((void *)1)

/* Overflow is signalled by count reaching size, so a buffer filled exactly to its end also reads
   as overflowed. */
static inline bool seq_has_overflowed(struct seq_file *m) { return m->count == m->size; }

int seq_open(struct file *file, const struct seq_operations *op);
int seq_release(struct inode *inode, struct file *file);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_release_private(struct inode *inode, struct file *file);

/* data is handed to the show callback through the seq_file. */
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size);
int single_release(struct inode *inode, struct file *file);

void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
void seq_puts(struct seq_file *m, const char *s);
void seq_putc(struct seq_file *m, char c);
void seq_write(struct seq_file *m, const void *data, size_t len);

/* Expects a function named __name##_show to exist before expansion; the open passes
   inode->i_private as its data. */
#define DEFINE_SHOW_ATTRIBUTE(__name)                                           \
	static int __name##_open(struct inode *inode, struct file *file)        \
	{                                                                       \
		return single_open(file, __name##_show, inode->i_private);      \
	}                                                                       \
	static const struct file_operations __name##_fops = {                   \
		.owner = THIS_MODULE,                                           \
		.llseek = seq_lseek,                                            \
		.read = seq_read,                                               \
		.open = __name##_open,                                          \
		.release = single_release,                                      \
	}

/* Expects __name##_sops to be defined first; after a successful seq_open, file->private_data holds
   the seq_file, and inode->i_private is copied into it only when non-null. */
#define DEFINE_SEQ_ATTRIBUTE(__name)                                            \
	static int __name##_open(struct inode *inode, struct file *file)        \
	{                                                                       \
		int ret = seq_open(file, &__name##_sops);                       \
		if (!ret && inode->i_private) {                                 \
			struct seq_file *seq_f = (struct seq_file *)file->private_data; \
			seq_f->private_data = inode->i_private;                      \
		}                                                               \
		return ret;                                                     \
	}                                                                       \
	static const struct file_operations __name##_fops = {                   \
		.owner = THIS_MODULE,                                           \
		.llseek = seq_lseek,                                            \
		.read = seq_read,                                               \
		.open = __name##_open,                                          \
		.release = seq_release,                                         \
	}
