// Helpers drivers build their file operations from.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/uaccess.h>

// Copies the inode's private data into the file only when there is some, leaving any value already
// in the file otherwise.
int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

int nonseekable_open(struct inode *, struct file *file)
{
	// Clears the seek and positioned-I/O modes, so the file position is never meaningful.
	file->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

int stream_open(struct inode *, struct file *file)
{
	file->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	// Like nonseekable_open, but also marks the file as a stream.
	file->f_mode |= FMODE_STREAM;
	return 0;
}

loff_t no_llseek(struct file *, loff_t, int)
{
	// Any seek fails with -ESPIPE.
	return -ESPIPE;
}

loff_t noop_llseek(struct file *file, loff_t, int)
{
	// Reports the current position without moving it.
	return file->f_pos;
}

// end is what SEEK_END counts from and max the largest allowed result; both i_size-based seeks
// pass LLONG_MAX.
static loff_t seek_to(struct file *file, loff_t offset, int whence, loff_t end, loff_t max)
{
	switch (whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		// A zero SEEK_CUR returns the position without the range check below.
		if (offset == 0)
			return file->f_pos;
		offset += file->f_pos;
		break;
	case SEEK_END:
		offset += end;
		break;
	default:
		return -EINVAL;
	}
	// The target must lie in 0..max; with fixed_size_llseek on size 100, SEEK_END with offset 1
	// gives 101 and fails with -EINVAL.
	if (offset < 0 || offset > max)
		return -EINVAL;
	file->f_pos = offset;
	return offset;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	return seek_to(file, offset, whence, file->f_inode->i_size, LLONG_MAX);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	return seek_to(file, offset, whence, file->f_inode->i_size, LLONG_MAX);
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	return seek_to(file, offset, whence, size, size);
}

namespace {

// What both buffer copies share: the bounds of the buffer and moving the
// position by what was copied. copy(offset, n) returns the bytes it missed.
template <typename Copy>
ssize_t copy_at_pos(loff_t *ppos, size_t count, size_t available, Copy copy)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	// Reading at or past the end, or asking for zero bytes, returns 0 without touching memory.
	if ((size_t)pos >= available || !count)
		return 0;
	// Trims the request to what remains: available 10, pos 8, count 5 copies 2 bytes and leaves
	// the position at 10.
	count = min(count, available - (size_t)pos);
	size_t left = copy((size_t)pos, count);
	// Only a copy that moved nothing fails; a partial copy returns the bytes it did move and
	// advances the position by that much.
	if (left == count)
		return -EFAULT;
	count -= left;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

} // namespace

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	return copy_at_pos(ppos, count, available, [&](size_t pos, size_t n) {
		return copy_to_user(to, (const char *)from + pos, n);
	});
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from,
			       size_t count)
{
	return copy_at_pos(ppos, count, available, [&](size_t pos, size_t n) {
		return copy_from_user((char *)to + pos, from, n);
	});
}
