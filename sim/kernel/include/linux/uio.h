#pragma once
/* One-segment iterators over user or kernel memory, as the PCM copy hooks get them. */
#include <linux/types.h>
#include <linux/uaccess.h>

#define ITER_SOURCE 1 /* data is read from the iterator (a write call) */
#define ITER_DEST 0   /* data is written into the iterator (a read call) */

struct iov_iter {
	unsigned char data_source;
	bool user;
	char *base;
	size_t count;
};

static inline void iov_iter_ubuf(struct iov_iter *i, unsigned int direction, void __user *buf, size_t count)
{
	*i = {(unsigned char)direction, true, (char *)buf, count};
}
static inline void iov_iter_kbuf(struct iov_iter *i, unsigned int direction, void *buf, size_t count)
{
	*i = {(unsigned char)direction, false, (char *)buf, count};
}
static inline int import_ubuf(int rw, void __user *buf, size_t len, struct iov_iter *i)
{
	iov_iter_ubuf(i, rw, buf, len);
	return 0;
}
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
	if (bytes > i->count)
		bytes = i->count;
	i->base += bytes;
	i->count -= bytes;
}
/* Both return the bytes copied; a short count means the iterator ran out. */
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
