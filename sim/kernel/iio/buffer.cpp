// IIO buffers: scan elements, enabling in the kernel's order, the FIFO of
// whole scans and /dev/iio:deviceN that reads them.
#include "iio_core.h"

#include <linux/kernel.h>
#include <linux/poll.h>
#include <linux/uaccess.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"
#include "fs/chrdev.h"
#include "fs/sysfs.h"

#include <cstring>
#include <map>

namespace vesk::iio {

namespace {

// One chardev region serves all IIO devices and is allocated on the first chrdev_add. by_minor
// maps each minor, which is the device id, to its device for open.
struct ChrdevArea : Area {
	dev_t base = 0;
	bool region = false;
	std::map<unsigned int, Opaque *> by_minor;
};

ChrdevArea &chr()
{
	return Kernel::get().area<ChrdevArea>();
}

// Rounds v up to a multiple of a, and an a of 0 leaves v unchanged. For example, align_up(5, 4) is
// 8.
unsigned int align_up(unsigned int v, unsigned int a)
{
	return a ? (v + a - 1) / a * a : v;
}

// Bytes of one scan of the enabled elements, each aligned to its own size.
unsigned int scan_bytes(struct iio_dev *indio_dev)
{
	struct iio_buffer *b = indio_dev->buffer;
	unsigned int bytes = 0, largest = 0;
	std::vector<const struct iio_chan_spec *> order;
	// Enabled elements are laid out by scan_index, not by their position in the channel array.
	for (int c = 0; c < indio_dev->num_channels; c++)
		if (indio_dev->channels[c].scan_index >= 0 && b->scan_mask[(size_t)c])
			order.push_back(&indio_dev->channels[c]);
	std::sort(order.begin(), order.end(), [](auto *a, auto *z) { return a->scan_index < z->scan_index; });
	for (const auto *chan : order) {
		// Bytes per element: 16-bit storage is 2 bytes, and with repeat 3 it is 6.
		unsigned int len = chan->scan_type.storagebits / 8 * (chan->scan_type.repeat > 1 ? chan->scan_type.repeat : 1);
		// Each element starts at a multiple of its own size. For example, a 2-byte element then an
		// 8-byte timestamp goes 0→2, aligns to 8, then reaches 16.
		bytes = align_up(bytes, len) + len;
		largest = std::max(largest, len);
	}
	// Pads the scan to its largest element. Three 2-byte elements stay 6, and the example above
	// stays 16.
	return align_up(bytes, largest);
}

bool any_enabled(struct iio_buffer *b)
{
	for (bool on : b->scan_mask)
		if (on)
			return true;
	return false;
}

bool timestamp_enabled(struct iio_dev *indio_dev)
{
	for (int c = 0; c < indio_dev->num_channels; c++)
		if (indio_dev->channels[c].type == IIO_TIMESTAMP && indio_dev->buffer->scan_mask[(size_t)c])
			return true;
	return false;
}

// The caller holds mlock. Steps run in order: predisable, detach the poll function, mark disabled,
// postdisable.
void disable_locked(struct iio_dev *indio_dev)
{
	struct iio_buffer *b = indio_dev->buffer;
	const struct iio_buffer_setup_ops *ops = indio_dev->setup_ops;
	if (ops && ops->predisable)
		ops->predisable(indio_dev);
	if (indio_dev->pollfunc && indio_dev->trig)
		trigger_detach(indio_dev->trig, indio_dev->pollfunc);
	b->enabled = false;
	if (ops && ops->postdisable)
		ops->postdisable(indio_dev);
}

int enable_locked(struct iio_dev *indio_dev)
{
	struct iio_buffer *b = indio_dev->buffer;
	const struct iio_buffer_setup_ops *ops = indio_dev->setup_ops;
	bool triggered = indio_dev->modes & INDIO_BUFFER_TRIGGERED;
	if (triggered && !indio_dev->trig && !(indio_dev->modes & (INDIO_BUFFER_SOFTWARE | INDIO_BUFFER_HARDWARE)))
		return -EINVAL; /* no trigger: nothing would fill it */
	if (!any_enabled(b))
		return -EINVAL;
	// The layout is recomputed on each enable, since scan_mask changes only while the buffer is
	// disabled. Clearing the FIFO drops scans of an older size.
	b->scan_timestamp = timestamp_enabled(indio_dev);
	indio_dev->scan_timestamp = b->scan_timestamp;
	indio_dev->scan_bytes = (int)scan_bytes(indio_dev);
	b->bytes_per_datum = (unsigned int)indio_dev->scan_bytes;
	b->fifo.clear();
	int ret = ops && ops->preenable ? ops->preenable(indio_dev) : 0;
	if (ret)
		return ret;
	// Marked enabled before the trigger is attached, so scans pushed as soon as it fires are kept.
	b->enabled = true;
	if (triggered && indio_dev->pollfunc) {
		ret = trigger_attach(indio_dev->trig, indio_dev->pollfunc);
		if (ret)
			goto err_disable;
	}
	ret = ops && ops->postenable ? ops->postenable(indio_dev) : 0;
	if (ret)
		goto err_detach;
	return 0;
// Unwinds in reverse order. A failing preenable returns before anything needs undoing, while later
// failures run postdisable but not predisable.
err_detach:
	if (triggered && indio_dev->pollfunc)
		trigger_detach(indio_dev->trig, indio_dev->pollfunc);
err_disable:
	b->enabled = false;
	if (ops && ops->postdisable)
		ops->postdisable(indio_dev);
	return ret;
}

// A show or store of the buffer's files, refused once the device is gone.
template <typename Fn> ssize_t locked(struct iio_dev *indio_dev, Fn fn)
{
	Opaque *op = to_opaque(indio_dev);
	mutex_lock(&op->mlock);
	// A null info makes every buffer file return -ENODEV. fn runs with mlock held.
	ssize_t ret = indio_dev->info ? fn(indio_dev->buffer) : -ENODEV;
	mutex_unlock(&op->mlock);
	return ret;
}

void add_scan_element_files(struct iio_dev *indio_dev, kernfs_node *dir)
{
	for (int c = 0; c < indio_dev->num_channels; c++) {
		const struct iio_chan_spec *chan = &indio_dev->channels[c];
		if (chan->scan_index < 0)
			continue;
		// The scan_mask bit is the channel's position in the array, not its scan_index.
		size_t bit = (size_t)c;
		vesk::sysfs::add_file(
			dir, attr_name(chan, "en", IIO_SEPARATE), 0644,
			[indio_dev, bit](char *buf) {
				return locked(indio_dev, [&](struct iio_buffer *b) {
					return (ssize_t)sysfs_emit(buf, "%d\n", b->scan_mask[bit] ? 1 : 0);
				});
			},
			[indio_dev, bit](const char *buf, size_t len) {
				bool on;
				int ret = kstrtobool(buf, &on);
				if (ret)
					return (ssize_t)ret;
				return locked(indio_dev, [&](struct iio_buffer *b) -> ssize_t {
					// Mask changes are refused while enabled, because scan_bytes is fixed at
					// enable time.
					if (b->enabled)
						return -EBUSY;
					b->scan_mask[bit] = on;
					return (ssize_t)len;
				});
			});
		vesk::sysfs::add_file(
			dir, attr_name(chan, "index", IIO_SEPARATE), 0444,
			[chan](char *buf) { return (ssize_t)sysfs_emit(buf, "%d\n", chan->scan_index); }, nullptr);
		vesk::sysfs::add_file(
			dir, attr_name(chan, "type", IIO_SEPARATE), 0444,
			[chan](char *buf) {
				const struct iio_scan_type &t = chan->scan_type;
				const char *endian = t.endianness == IIO_BE ? "be" : "le";
				// For example, signed 12 bits in 16 shifted by 4, little-endian, reads
				// "le:s12/16>>4", or "le:s12/16X2>>4" with repeat 2.
				if (t.repeat > 1)
					return (ssize_t)sysfs_emit(buf, "%s:%c%d/%dX%d>>%u\n", endian, t.sign, t.realbits,
								   t.storagebits, t.repeat, t.shift);
				return (ssize_t)sysfs_emit(buf, "%s:%c%d/%d>>%u\n", endian, t.sign, t.realbits,
							   t.storagebits, t.shift);
			},
			nullptr);
	}
}

void add_control_files(struct iio_dev *indio_dev, kernfs_node *dir)
{
	vesk::sysfs::add_file(
		dir, "enable", 0644,
		[indio_dev](char *buf) {
			return locked(indio_dev,
				      [&](struct iio_buffer *b) { return (ssize_t)sysfs_emit(buf, "%d\n", b->enabled ? 1 : 0); });
		},
		[indio_dev](const char *buf, size_t len) {
			bool on;
			int ret = kstrtobool(buf, &on);
			if (ret)
				return (ssize_t)ret;
			return locked(indio_dev, [&](struct iio_buffer *b) -> ssize_t {
				// Writing the current state succeeds without doing anything.
				if (on == b->enabled)
					return (ssize_t)len;
				if (!on) {
					disable_locked(indio_dev);
					return (ssize_t)len;
				}
				int err = enable_locked(indio_dev);
				return err ? err : (ssize_t)len;
			});
		});
	vesk::sysfs::add_file(
		dir, "length", 0644,
		[indio_dev](char *buf) {
			return locked(indio_dev, [&](struct iio_buffer *b) { return (ssize_t)sysfs_emit(buf, "%u\n", b->length); });
		},
		[indio_dev](const char *buf, size_t len) {
			unsigned int v;
			int ret = kstrtouint(buf, 10, &v);
			if (ret)
				return (ssize_t)ret;
			return locked(indio_dev, [&](struct iio_buffer *b) -> ssize_t {
				if (v == b->length)
					return (ssize_t)len;
				if (b->enabled)
					return -EBUSY;
				// Length is in scans and is at least 2. The watermark is pulled down so it never
				// exceeds the length.
				b->length = v < 2 ? 2 : v;
				if (b->watermark > b->length)
					b->watermark = b->length;
				return (ssize_t)len;
			});
		});
	vesk::sysfs::add_file(
		dir, "watermark", 0644,
		[indio_dev](char *buf) {
			return locked(indio_dev,
				      [&](struct iio_buffer *b) { return (ssize_t)sysfs_emit(buf, "%u\n", b->watermark); });
		},
		[indio_dev](const char *buf, size_t len) {
			unsigned int v;
			int ret = kstrtouint(buf, 10, &v);
			if (ret)
				return (ssize_t)ret;
			// A watermark of 0 is rejected, and it may not exceed length.
			if (!v)
				return (ssize_t)-EINVAL;
			return locked(indio_dev, [&](struct iio_buffer *b) -> ssize_t {
				if (v > b->length)
					return -EINVAL;
				if (b->enabled)
					return -EBUSY;
				b->watermark = v;
				return (ssize_t)len;
			});
		});
	vesk::sysfs::add_file(
		dir, "data_available", 0444,
		[indio_dev](char *buf) {
			return locked(indio_dev,
				      [&](struct iio_buffer *b) { return (ssize_t)sysfs_emit(buf, "%zu\n", b->fifo.size()); });
		},
		nullptr);
}

// Whole scans up to what fits in n; 0 when none is waiting.
ssize_t take_scans(struct iio_buffer *b, char __user *buf, size_t n)
{
	// Reads smaller than one scan are refused. For example, with 16-byte scans, n of 40 copies two
	// scans (32 bytes).
	size_t datum = b->bytes_per_datum;
	if (n < datum)
		return -EINVAL;
	size_t copied = 0;
	while (!b->fifo.empty() && copied + datum <= n) {
		if (copy_to_user(buf + copied, b->fifo.front().data(), datum))
			return -EFAULT;
		b->fifo.pop_front();
		copied += datum;
	}
	return (ssize_t)copied;
}

bool ready(struct iio_dev *indio_dev, size_t to_wait)
{
	// Also true once info is gone, so sleepers wake up and return -ENODEV.
	return !indio_dev->info || indio_dev->buffer->fifo.size() >= to_wait;
}

int iio_chrdev_open(struct inode *inode, struct file *filp)
{
	auto it = chr().by_minor.find(iminor(inode));
	if (it == chr().by_minor.end())
		return -ENODEV;
	Opaque *op = it->second;
	// Only one opener at a time. The device reference keeps the iio_dev alive until release.
	if (op->busy)
		return -EBUSY;
	op->busy = true;
	get_device(&op->indio_dev.dev);
	filp->private_data = &op->indio_dev;
	return 0;
}

int iio_chrdev_release(struct inode *, struct file *filp)
{
	auto *indio_dev = static_cast<struct iio_dev *>(filp->private_data);
	to_opaque(indio_dev)->busy = false;
	put_device(&indio_dev->dev);
	return 0;
}

ssize_t iio_buffer_read(struct file *filp, char __user *buf, size_t n, loff_t *)
{
	auto *indio_dev = static_cast<struct iio_dev *>(filp->private_data);
	struct iio_buffer *b = indio_dev->buffer;
	if (!b)
		return -EINVAL;
	size_t datum = b->bytes_per_datum;
	// With no scan size set, a read returns 0 at once.
	if (!datum)
		return 0;
	bool nonblock = filp->f_flags & O_NONBLOCK;
	// Blocking reads wait for as many scans as fit in n, capped at the watermark. For example,
	// 16-byte scans, n of 100 and watermark 4 wait for 4. Nonblocking reads wait for none.
	size_t to_wait = nonblock ? 0 : std::min<size_t>(n / datum, b->watermark);
	for (;;) {
		if (!indio_dev->info)
			return -ENODEV;
		if (!ready(indio_dev, to_wait)) {
			int ret = wait_event_interruptible(b->pollq, ready(indio_dev, to_wait));
			if (ret)
				return ret;
			continue;
		}
		ssize_t ret = take_scans(b, buf, n);
		// A nonblocking read with nothing queued gets -EAGAIN.
		if (ret == 0 && nonblock)
			return -EAGAIN;
		// With to_wait 0 an empty FIFO returns 0. Otherwise the loop waits again.
		if (ret != 0 || to_wait == 0)
			return ret;
	}
}

__poll_t iio_buffer_poll(struct file *filp, struct poll_table_struct *wait)
{
	auto *indio_dev = static_cast<struct iio_dev *>(filp->private_data);
	struct iio_buffer *b = indio_dev->buffer;
	if (!indio_dev->info || !b)
		return 0;
	poll_wait(filp, &b->pollq, wait);
	// Readable once watermark scans are queued.
	return b->fifo.size() >= b->watermark ? EPOLLIN | EPOLLRDNORM : 0;
}

const struct file_operations iio_buffer_fops = {
	.read = iio_buffer_read,
	.poll = iio_buffer_poll,
	.open = iio_chrdev_open,
	.release = iio_chrdev_release,
};

} // namespace

void buffer_add_files(struct iio_dev *indio_dev, kernfs_node *dir)
{
	// The mask has one entry per channel, and every element starts disabled.
	indio_dev->buffer->scan_mask.assign((size_t)indio_dev->num_channels, false);
	add_control_files(indio_dev, vesk::sysfs::create_dir(dir, "buffer"));
	add_scan_element_files(indio_dev, vesk::sysfs::create_dir(dir, "scan_elements"));
}

void buffer_disable_all(struct iio_dev *indio_dev)
{
	Opaque *op = to_opaque(indio_dev);
	mutex_lock(&op->mlock);
	if (indio_dev->buffer->enabled)
		disable_locked(indio_dev);
	mutex_unlock(&op->mlock);
}

int chrdev_add(Opaque *op)
{
	ChrdevArea &a = chr();
	if (!a.region) {
		// A single region of 256 minors is allocated, and each device's minor is its op->id.
		int ret = alloc_chrdev_region(&a.base, 0, 256, "iio");
		if (ret)
			return ret;
		a.region = true;
	}
	dev_t devt = MKDEV(MAJOR(a.base), (unsigned int)op->id);
	cdev_init(&op->chrdev, &iio_buffer_fops);
	int ret = cdev_add(&op->chrdev, devt, 1);
	if (ret)
		return ret;
	// Marked before the devtmpfs node is made, so the failure path through chrdev_del also removes
	// the cdev.
	op->chrdev_added = true;
	a.by_minor[(unsigned int)op->id] = op;
	ret = vesk::fs::devtmpfs_create_node(dev_name(&op->indio_dev.dev), devt, 0600);
	if (ret) {
		chrdev_del(op);
		return ret;
	}
	return 0;
}

void chrdev_del(Opaque *op)
{
	// Does nothing for an op whose chrdev was never added or was already removed.
	if (!op->chrdev_added)
		return;
	chr().by_minor.erase((unsigned int)op->id);
	vesk::fs::devtmpfs_delete_node(dev_name(&op->indio_dev.dev));
	cdev_del(&op->chrdev);
	op->chrdev_added = false;
}

} // namespace vesk::iio

using namespace vesk::iio;

struct iio_buffer *iio_kfifo_allocate(void)
{
	auto *b = new iio_buffer;
	init_waitqueue_head(&b->pollq);
	return b;
}

void iio_kfifo_free(struct iio_buffer *r)
{
	delete r;
}

int iio_device_attach_buffer(struct iio_dev *indio_dev, struct iio_buffer *buffer)
{
	// A device holds at most one buffer; a second attach gets -EBUSY.
	if (indio_dev->buffer)
		return -EBUSY;
	indio_dev->buffer = buffer;
	return 0;
}

int iio_push_to_buffers(struct iio_dev *indio_dev, const void *data)
{
	struct iio_buffer *b = indio_dev->buffer;
	// Pushes return 0 without storing when there is no buffer or it is disabled. Otherwise
	// bytes_per_datum bytes are copied from data, so data must hold a whole scan.
	if (!b || !b->enabled)
		return 0;
	if (b->fifo.size() >= b->length)
		return -EBUSY; /* full: the scan is dropped */
	const auto *p = static_cast<const uint8_t *>(data);
	b->fifo.emplace_back(p, p + b->bytes_per_datum);
	wake_up_interruptible(&b->pollq);
	return 0;
}

int iio_push_to_buffers_with_ts(struct iio_dev *indio_dev, void *data, size_t data_total_len, s64 timestamp)
{
	if (data_total_len < (size_t)indio_dev->scan_bytes) {
		dev_err(&indio_dev->dev, "Undersized storage pushed to buffer\n");
		return -ENOSPC;
	}
	if (indio_dev->scan_timestamp) {
		// The timestamp fills the last 8 bytes of the scan rounded up to 8. For example,
		// scan_bytes 16 puts it at offset 8.
		size_t at = (size_t)(indio_dev->scan_bytes + 7) / 8 * 8 - sizeof(s64);
		std::memcpy(static_cast<uint8_t *>(data) + at, &timestamp, sizeof(timestamp));
	}
	return iio_push_to_buffers(indio_dev, data);
}
