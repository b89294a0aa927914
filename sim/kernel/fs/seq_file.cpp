// Sequence files: records generated into a buffer that grows until one
// record fits, and handed out across as many reads as the reader makes.
#include "printk/vsprintf.h"
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <asm/page.h>

#include <algorithm>


namespace {

// Marks the buffer full, which seq_has_overflowed reports as a record that did not fit; seq_fill
// relies on this to retry or defer that record.
void seq_set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

// Generates the next batch of records into an empty buffer. Returns the
// error of start or show; an empty buffer afterwards means the end.
int seq_fill(struct seq_file *m, size_t want)
{
	// Callers refill only once count is 0, so from and count restart at the buffer's start.
	m->from = 0;
	m->count = 0;
	if (!m->buf) {
		m->size = PAGE_SIZE;
		m->buf = (char *)kvmalloc(m->size, GFP_KERNEL);
		if (!m->buf)
			return -ENOMEM;
	}
	// start resumes at m->index, which next advances per record, so a batch picks up where the
	// previous one stopped.
	void *p = m->op->start(m, &m->index);
	int err = 0;
	while (p) {
		if (IS_ERR(p)) {
			err = (int)PTR_ERR(p);
			break;
		}
		// before lets a skipped or overflowing record be taken back without touching the records
		// already in this batch.
		size_t before = m->count;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (err > 0)
			m->count = before; /* SEQ_SKIP */
		err = 0;
		if (seq_has_overflowed(m)) {
			m->count = before;
			if (before)
				break; /* the record comes first in the next batch */
			/* A single record larger than the buffer: grow and redo it. */
			m->op->stop(m, p);
			kvfree(m->buf);
			// Sizes double from PAGE_SIZE, e.g. 4096, 8192, 16384, until the single record fits;
			// start then runs again at the same index.
			m->size <<= 1;
			m->buf = (char *)kvmalloc(m->size, GFP_KERNEL);
			if (!m->buf)
				return -ENOMEM;
			p = m->op->start(m, &m->index);
			continue;
		}
		p = m->op->next(m, p, &m->index);
		// want is what the reader still needs; stopping once it is met keeps show calls near what
		// one read can take, though the last record may go past it.
		if (m->count >= want)
			break;
	}
	// Runs on every way out of the loop, including when start or next returned an error pointer.
	m->op->stop(m, p);
	return err;
}

void seq_reset(struct seq_file *m)
{
	// Back to the first record, so the next fill calls start at position 0.
	m->index = 0;
	m->count = 0;
	m->from = 0;
	m->read_pos = 0;
}

// Moves the stream forward by n bytes without copying them out.
int seq_skip(struct seq_file *m, loff_t n)
{
	// Used when a read or seek lands elsewhere than read_pos: records are generated from the first
	// and dropped until n bytes are passed. Reaching the end early returns 0 with read_pos short
	// of the target.
	while (n > 0) {
		if (!m->count) {
			int err = seq_fill(m, (size_t)n);
			if (err)
				return err;
			if (!m->count)
				return 0;
		}
		size_t k = std::min(m->count, (size_t)n);
		m->from += k;
		m->count -= k;
		m->read_pos += (loff_t)k;
		n -= (loff_t)k;
	}
	return 0;
}

} // namespace

int seq_open(struct file *file, const struct seq_operations *op)
{
	// Zeroed, so buf is null and size is 0 until the first fill allocates a page.
	auto *m = (struct seq_file *)kzalloc(sizeof(struct seq_file), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	mutex_init(&m->lock);
	m->op = op;
	m->file = file;
	file->private_data = m;
	return 0;
}

int seq_release(struct inode *, struct file *file)
{
	auto *m = (struct seq_file *)file->private_data;
	// Frees only the seq_file and its buffer; the private data of seq_open_private and the ops of
	// single_open are freed by their own release functions.
	kvfree(m->buf);
	kfree(m);
	return 0;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	auto *m = (struct seq_file *)file->private_data;
	loff_t dummy = 0;
	// Reads without a position use a throwaway, so read_pos alone tracks progress.
	if (!ppos)
		ppos = &dummy;
	mutex_lock(&m->lock);
	ssize_t copied = 0;
	int err = 0;
	// A position other than where the last read stopped, e.g. a read at 0 after a full read,
	// regenerates from the first record and skips forward.
	if (*ppos != m->read_pos) {
		seq_reset(m);
		err = seq_skip(m, *ppos);
		if (err) {
			seq_reset(m);
			goto out;
		}
	}
	while ((size_t)copied < size) {
		if (!m->count) {
			// Each refill asks for the room still left, so one large read can take several records
			// from a batch.
			err = seq_fill(m, size - (size_t)copied);
			if (err || !m->count)
				break;
		}
		size_t n = std::min(m->count, size - (size_t)copied);
		if (copy_to_user(buf + copied, m->buf + m->from, n)) {
			err = -EFAULT;
			break;
		}
		m->from += n;
		m->count -= n;
		m->read_pos += (loff_t)n;
		copied += (ssize_t)n;
	}
out:
	*ppos = m->read_pos;
	mutex_unlock(&m->lock);
	// An error is reported only when nothing was copied; otherwise the copied count wins.
	return copied ? copied : err;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	auto *m = (struct seq_file *)file->private_data;
	// Only SEEK_SET and SEEK_CUR are accepted; SEEK_END and any other whence give -EINVAL.
	if (whence == SEEK_CUR)
		offset += file->f_pos;
	else if (whence != SEEK_SET)
		return -EINVAL;
	if (offset < 0)
		return -EINVAL;
	mutex_lock(&m->lock);
	if (offset != m->read_pos) {
		seq_reset(m);
		int err = seq_skip(m, offset);
		if (err) {
			seq_reset(m);
			// On failure the stream is back at its start and f_pos follows it.
			file->f_pos = 0;
			mutex_unlock(&m->lock);
			return err;
		}
		// Past the end reads give 0 from here on.
		m->read_pos = offset;
	}
	file->f_pos = offset;
	mutex_unlock(&m->lock);
	return offset;
}

void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	// psize zeroed bytes become the seq_file's private_data; seq_release_private frees them.
	void *priv = kzalloc((size_t)psize, GFP_KERNEL);
	if (!priv)
		return nullptr;
	if (seq_open(file, op)) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)file->private_data)->private_data = priv;
	return priv;
}

int seq_open_private(struct file *file, const struct seq_operations *op, int psize)
{
	return __seq_open_private(file, op, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	kfree(((struct seq_file *)file->private_data)->private_data);
	return seq_release(inode, file);
}

namespace {

void *single_start(struct seq_file *, loff_t *pos)
{
	// The single record exists at position 0 only; single_next moves to 1, so the following batch
	// finds nothing.
	return *pos ? nullptr : SEQ_START_TOKEN;
}

void *single_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void single_stop(struct seq_file *, void *)
{
}

} // namespace

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	// One ops table is allocated per open because show differs per caller; single_release frees it
	// after the seq_file.
	auto *op = (struct seq_operations *)kmalloc(sizeof(struct seq_operations), GFP_KERNEL);
	if (!op)
		return -ENOMEM;
	*op = {single_start, single_stop, single_next, show};
	int ret = seq_open(file, op);
	if (ret) {
		kfree(op);
		return ret;
	}
	((struct seq_file *)file->private_data)->private_data = data;
	return 0;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data,
		     size_t size)
{
	int ret = single_open(file, show, data);
	if (ret)
		return ret;
	auto *m = (struct seq_file *)file->private_data;
	// A presized buffer lets a large record fit at the first try, since seq_fill keeps a buffer it
	// finds allocated.
	m->buf = (char *)kvmalloc(size, GFP_KERNEL);
	if (!m->buf) {
		// single_release also frees the ops table single_open made.
		single_release(nullptr, file);
		return -ENOMEM;
	}
	m->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
	int ret = seq_release(inode, file);
	kfree(op);
	return ret;
}

void seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		size_t room = m->size - m->count;
		int len = vesk::kvsnprintf(m->buf + m->count, room, fmt, args);
		// Text that fills the room exactly leaves no space for the terminating NUL and counts as
		// overflow, e.g. room 10 and len 10.
		if (len >= 0 && (size_t)len < room) {
			m->count += (size_t)len;
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	seq_vprintf(m, fmt, ap);
	va_end(ap);
}

void seq_write(struct seq_file *m, const void *data, size_t len)
{
	// At least one byte must stay spare: with size 4096 and count 4090, a 6-byte write marks
	// overflow.
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return;
	}
	seq_set_overflow(m);
}

void seq_puts(struct seq_file *m, const char *s)
{
	seq_write(m, s, strlen(s));
}

void seq_putc(struct seq_file *m, char c)
{
	if (m->count < m->size) {
		m->buf[m->count++] = c;
		return;
	}
}
