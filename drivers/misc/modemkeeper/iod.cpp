// The IPC channel devices: framed messages to the modem over the IPC uplink
// rings, and the frames the downlink pass reassembled for each channel.
#include <linux/atomic.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/skbuff.h>
#include <linux/sizes.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/unaligned.h>

#include "modemkeeper.h"

// Creates three misc devices, one per IPC channel, each bound by cp_iod_descs to a channel byte
// and an uplink link. A write wraps the user's bytes in a 4-byte frame header and puts the frame
// on that link's uplink ring under ul_lock. A read takes one whole frame from the channel's rxq,
// where the downlink pass queues frames after checking cp_iod_has_room; the rxq's own lock also
// guards rx_bytes, the queued payload total. Each open holds a device reference until release; the
// first open empties the queue and may send the init end message, and the last release empties it
// again. cp_iod_init must run before cp_iod_register, and cp_iod_unregister only after
// registration succeeded.
struct cp_iod_desc {
	const char *name;
	u8 ch;
	u8 link;
};

static const struct cp_iod_desc cp_iod_descs[CP_NR_IODS] = {
	{"umts_ipc0", 0xeb, 1},
	{"umts_ipc1", 0xec, 2},
	{"umts_rfs0", 0xf5, 3},
};

/* Frames wait for their reader up to this many frames and payload bytes. */
#define CP_IOD_QUEUE_FRAMES 1024
// That is 4194304 payload bytes across all queued frames.
#define CP_IOD_QUEUE_BYTES (4 * SZ_1M)

static struct cp_iod *iod_of_misc(struct file *file)
{
	return container_of((struct miscdevice *)file->private_data, struct cp_iod, misc);
}

struct cp_iod *cp_iod_by_ch(struct cp_dev *cp, u8 ch)
{
	int i;

	// A linear search; a channel byte with no device gives NULL.
	for (i = 0; i < CP_NR_IODS; i++)
		if (cp->iod[i].ch == ch)
			return &cp->iod[i];
	return NULL;
}

/* The downlink pass is the only producer: room it sees stays there. */
bool cp_iod_has_room(struct cp_iod *iod, u32 len)
{
	// Both limits are checked before the frame is added. With 4194000 bytes queued, a 400-byte
	// frame is refused because 4194400 exceeds 4194304.
	return skb_queue_len(&iod->rxq) <= CP_IOD_QUEUE_FRAMES && READ_ONCE(iod->rx_bytes) + len <= CP_IOD_QUEUE_BYTES;
}

void cp_iod_queue(struct cp_iod *iod, struct sk_buff *skb)
{
	unsigned long flags;

	spin_lock_irqsave(&iod->rxq.lock, flags);
	__skb_queue_tail(&iod->rxq, skb);
	// rx_bytes changes under rxq.lock together with the list; WRITE_ONCE pairs with the unlocked
	// read in cp_iod_has_room.
	WRITE_ONCE(iod->rx_bytes, iod->rx_bytes + skb->len);
	spin_unlock_irqrestore(&iod->rxq.lock, flags);
	wake_up_interruptible(&iod->wq);
}

static struct sk_buff *cp_iod_dequeue(struct cp_iod *iod)
{
	struct sk_buff *skb;
	unsigned long flags;

	spin_lock_irqsave(&iod->rxq.lock, flags);
	skb = __skb_dequeue(&iod->rxq);
	if (skb)
		WRITE_ONCE(iod->rx_bytes, iod->rx_bytes - skb->len);
	spin_unlock_irqrestore(&iod->rxq.lock, flags);
	return skb;
}

static void cp_iod_purge(struct cp_iod *iod)
{
	struct sk_buff_head old;
	struct sk_buff *skb;
	unsigned long flags;

	__skb_queue_head_init(&old);
	spin_lock_irqsave(&iod->rxq.lock, flags);
	// Frames are moved out under the lock and freed only after it is dropped, which keeps the
	// irq-disabled section short.
	while ((skb = __skb_dequeue(&iod->rxq)))
		__skb_queue_tail(&old, skb);
	WRITE_ONCE(iod->rx_bytes, 0);
	spin_unlock_irqrestore(&iod->rxq.lock, flags);
	__skb_queue_purge(&old);
}

static int cp_iod_open(struct inode *inode, struct file *file)
{
	struct cp_iod *iod = iod_of_misc(file);
	struct cp_dev *cp = iod->cp;

	(void)inode;
	// The reference taken here is dropped by cp_put in release.
	atomic_inc(&cp->refs);
	// Only the first of concurrent openers drops stale frames; later openers share whatever is
	// queued.
	if (atomic_inc_return(&iod->opens) == 1)
		cp_iod_purge(iod);
	file->private_data = iod;
	mutex_lock(&cp->ctl_lock);
	// Each open tries to send init end until init_end_sent is set; ctl_lock is always taken before
	// cmd_lock.
	if (!cp->gone && !cp->init_end_sent) {
		mutex_lock(&cp->cmd_lock);
		cp_try_init_end(cp);
		mutex_unlock(&cp->cmd_lock);
	}
	mutex_unlock(&cp->ctl_lock);
	return 0;
}

static int cp_iod_release(struct inode *inode, struct file *file)
{
	struct cp_iod *iod = (struct cp_iod *)file->private_data;

	(void)inode;
	// The last close empties the queue, so frames do not wait while no one has the device open.
	if (atomic_dec_and_test(&iod->opens))
		cp_iod_purge(iod);
	cp_put(iod->cp);
	return 0;
}

static bool cp_iod_readable(struct cp_iod *iod)
{
	struct cp_dev *cp = iod->cp;

	return !skb_queue_empty(&iod->rxq) || READ_ONCE(cp->state) == CP_CRASHED || READ_ONCE(cp->gone);
}

static ssize_t cp_iod_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct cp_iod *iod = (struct cp_iod *)file->private_data;
	struct cp_dev *cp = iod->cp;
	struct sk_buff *skb;
	size_t n;
	int ret;

	(void)ppos;
	for (;;) {
		// gone stops reads at once, but after a crash queued frames are still delivered and -EIO
		// comes only once the queue is empty.
		if (READ_ONCE(cp->gone))
			return -ENODEV;
		skb = cp_iod_dequeue(iod);
		if (skb)
			break;
		if (READ_ONCE(cp->state) == CP_CRASHED)
			return -EIO;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		ret = wait_event_interruptible(iod->wq, cp_iod_readable(iod));
		if (ret)
			return ret;
	}
	// Each read returns at most one frame. A buffer shorter than the frame gets its front and the
	// rest is dropped, so a 300-byte frame read with count 256 returns 256 and loses 44.
	if (skb->len > count)
		dev_warn_ratelimited(cp->dev, "ch %u: read %zu of %u bytes\n", iod->ch, count, skb->len);
	n = min_t(size_t, skb->len, count);
	ret = copy_to_user(buf, skb->data, n) ? -EFAULT : 0;
	// The frame is freed even when the copy fails.
	kfree_skb(skb);
	return ret ? ret : (ssize_t)n;
}

static ssize_t cp_iod_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct cp_iod *iod = (struct cp_iod *)file->private_data;
	struct cp_dev *cp = iod->cp;
	// The frame length covers the 4 header bytes plus the payload.
	u32 len = (u32)count + 4;
	u8 *frame;
	int ret;

	(void)ppos;
	if (READ_ONCE(cp->gone))
		return -ENODEV;
	// Writes need the IPC link up and the modem online; otherwise they fail with -EPERM.
	if (!READ_ONCE(cp->ipc_up) || READ_ONCE(cp->state) != CP_ONLINE)
		return -EPERM;
	if (!count)
		return 0;
	// The whole frame, header included, has to fit in the link's uplink buffer.
	if (count + 4 > cp_links[iod->link].buf_size[CP_UL])
		return -EMSGSIZE;
	frame = (u8 *)kmalloc(len, GFP_KERNEL);
	if (!frame)
		return -ENOMEM;
	// The header is a fixed first byte, the channel byte, then the total length as 16-bit
	// little-endian, so 10 payload bytes give a length of 14.
	frame[0] = 0xf8;
	frame[1] = iod->ch;
	put_unaligned_le16((u16)len, frame + 2);
	if (copy_from_user(frame + 4, buf, count)) {
		kfree(frame);
		return -EFAULT;
	}
	mutex_lock(&cp->ul_lock);
	/* Checked again under the lock that remove takes after setting it. */
	ret = cp->gone ? -ENODEV : cp_ul_put(cp, iod->link, frame, len, len);
	mutex_unlock(&cp->ul_lock);
	kfree(frame);
	// Success returns the payload size the caller wrote, not the frame size.
	return ret ? ret : (ssize_t)count;
}

static __poll_t cp_iod_poll(struct file *file, struct poll_table_struct *wait)
{
	struct cp_iod *iod = (struct cp_iod *)file->private_data;
	struct cp_dev *cp = iod->cp;
	__poll_t mask = 0;

	poll_wait(file, &iod->wq, wait);
	if (!skb_queue_empty(&iod->rxq))
		mask |= EPOLLIN | EPOLLRDNORM;
	// The file reports itself writable only while the modem is online.
	if (READ_ONCE(cp->state) == CP_ONLINE)
		mask |= EPOLLOUT | EPOLLWRNORM;
	if (READ_ONCE(cp->state) == CP_CRASHED || READ_ONCE(cp->gone))
		mask |= EPOLLERR | EPOLLHUP;
	return mask;
}

static const struct file_operations cp_iod_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.read = cp_iod_read,
	.write = cp_iod_write,
	.poll = cp_iod_poll,
	.open = cp_iod_open,
	.release = cp_iod_release,
};

void cp_iod_init(struct cp_dev *cp)
{
	int i;

	for (i = 0; i < CP_NR_IODS; i++) {
		struct cp_iod *iod = &cp->iod[i];

		iod->cp = cp;
		// The minor number is assigned at registration.
		iod->misc.minor = MISC_DYNAMIC_MINOR;
		iod->misc.name = cp_iod_descs[i].name;
		iod->misc.fops = &cp_iod_fops;
		iod->misc.parent = cp->dev;
		iod->ch = cp_iod_descs[i].ch;
		iod->link = cp_iod_descs[i].link;
		atomic_set(&iod->opens, 0);
		skb_queue_head_init(&iod->rxq);
		init_waitqueue_head(&iod->wq);
	}
}

int cp_iod_register(struct cp_dev *cp)
{
	int i, ret;

	for (i = 0; i < CP_NR_IODS; i++) {
		ret = misc_register(&cp->iod[i].misc);
		if (ret) {
			// On a failure, the devices already registered are removed in reverse order.
			while (--i >= 0)
				misc_deregister(&cp->iod[i].misc);
			return ret;
		}
	}
	return 0;
}

/* Registered ones only: probe got past cp_iod_register. */
void cp_iod_unregister(struct cp_dev *cp)
{
	int i;

	for (i = 0; i < CP_NR_IODS; i++) {
		misc_deregister(&cp->iod[i].misc);
		// Each device's queued frames are freed after it is deregistered.
		cp_iod_purge(&cp->iod[i]);
	}
}

void cp_iod_wake_all(struct cp_dev *cp)
{
	int i;

	// Wakes every reader and poller so they recheck gone and the crash state.
	for (i = 0; i < CP_NR_IODS; i++)
		wake_up_all(&cp->iod[i].wq);
}
