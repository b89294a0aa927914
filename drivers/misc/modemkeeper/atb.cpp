// The AT bridge: while "umts_atbridge" is open, a WWAN AT port exists, and
// bytes pass between the port's user and the bridge's (a relay in user
// space that talks to the modem). The bridge never touches the modem.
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
#include <linux/uaccess.h>
#include <linux/wwan.h>

#include "modemkeeper.h"

// Lets one user-space relay open umts_atbridge and, for as long as it stays open, exposes a WWAN
// AT port. Whatever the port's user writes arrives in cp_at_tx and waits in atb_rxq for the relay
// to read it, and whatever the relay writes is passed to the port as received data. The atb_open
// flag admits one opener and tells cp_at_tx whether to queue. ctl_lock guards at_port across open,
// write and cp_atb_drop_port, and each open holds a device reference until release.
#define CP_ATB_WRITE_MAX 4096
// Once the backlog passes this length, new data from the port is dropped instead of queued.
#define CP_ATB_QUEUE_MAX 256

static int cp_at_start(struct wwan_port *port)
{
	return 0;
}

static void cp_at_stop(struct wwan_port *port)
{
}

/* Data the port's user wrote: for the bridge's reader, unless it lags. */
static int cp_at_tx(struct wwan_port *port, struct sk_buff *skb)
{
	struct cp_dev *cp = (struct cp_dev *)wwan_port_get_drvdata(port);

	// The skb is consumed in both branches, so tx always reports success to the WWAN core.
	if (READ_ONCE(cp->atb_open) && skb_queue_len(&cp->atb_rxq) <= CP_ATB_QUEUE_MAX) {
		skb_queue_tail(&cp->atb_rxq, skb);
		wake_up_interruptible(&cp->atb_wq);
	} else {
		kfree_skb(skb);
	}
	return 0;
}

static const struct wwan_port_ops cp_at_ops = {
	.start = cp_at_start,
	.stop = cp_at_stop,
	.tx = cp_at_tx,
};

static int cp_atb_open(struct inode *inode, struct file *file)
{
	struct cp_dev *cp = container_of((struct miscdevice *)file->private_data, struct cp_dev, atb_misc);
	struct wwan_port *port;

	// Only the caller that turns atb_open from 0 to 1 gets through; every other caller gets
	// -EBUSY.
	if (cmpxchg(&cp->atb_open, 0, 1) != 0)
		return -EBUSY;
	// Drops anything left over from an earlier session before the port appears again.
	skb_queue_purge(&cp->atb_rxq);
	mutex_lock(&cp->ctl_lock);
	// gone is checked under the same lock that guards at_port.
	port = cp->gone ? (struct wwan_port *)ERR_PTR(-ENODEV)
			: wwan_create_port(cp->dev, WWAN_PORT_AT, &cp_at_ops, NULL, cp);
	if (IS_ERR(port)) {
		mutex_unlock(&cp->ctl_lock);
		// Clearing the flag on failure lets a later open try again.
		WRITE_ONCE(cp->atb_open, 0);
		return (int)PTR_ERR(port);
	}
	cp->at_port = port;
	atomic_inc(&cp->refs);
	mutex_unlock(&cp->ctl_lock);
	// From here on private_data holds the device, which read, write, poll and release all expect.
	file->private_data = cp;
	return 0;
}

/* The port goes at the bridge's release, or with the device at unbind. */
void cp_atb_drop_port(struct cp_dev *cp)
{
	struct wwan_port *port;

	mutex_lock(&cp->ctl_lock);
	port = cp->at_port;
	// at_port is cleared before removal, so a concurrent write sees no port and a second call does
	// nothing.
	cp->at_port = NULL;
	if (port)
		wwan_remove_port(port);
	mutex_unlock(&cp->ctl_lock);
}

static int cp_atb_release(struct inode *inode, struct file *file)
{
	struct cp_dev *cp = (struct cp_dev *)file->private_data;

	cp_atb_drop_port(cp);
	WRITE_ONCE(cp->atb_open, 0);
	skb_queue_purge(&cp->atb_rxq);
	cp_put(cp);
	return 0;
}

static bool cp_atb_readable(struct cp_dev *cp)
{
	return !skb_queue_empty(&cp->atb_rxq) || READ_ONCE(cp->gone);
}

static ssize_t cp_atb_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct cp_dev *cp = (struct cp_dev *)file->private_data;
	struct sk_buff *skb;
	size_t n;
	int ret;

	for (;;) {
		// gone ends reads at once, even while data is still queued.
		if (READ_ONCE(cp->gone))
			return -ENODEV;
		skb = skb_dequeue(&cp->atb_rxq);
		if (skb)
			break;
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		ret = wait_event_interruptible(cp->atb_wq, cp_atb_readable(cp));
		if (ret)
			return ret;
	}
	// A short buffer takes the front of the skb and leaves the rest queued first; reading 100
	// bytes with count 40 returns 40 and leaves 60.
	n = min_t(size_t, skb->len, count);
	if (copy_to_user(buf, skb->data, n)) {
		// After a failed copy the skb goes back untouched at the head, so no data is lost.
		skb_queue_head(&cp->atb_rxq, skb);
		return -EFAULT;
	}
	if (n < skb->len) {
		skb_pull(skb, (unsigned int)n);
		skb_queue_head(&cp->atb_rxq, skb);
	} else {
		consume_skb(skb);
	}
	return (ssize_t)n;
}

static ssize_t cp_atb_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct cp_dev *cp = (struct cp_dev *)file->private_data;
	struct sk_buff *skb;
	// Each write sends at most 4096 bytes and returns the count sent, so a larger write comes back
	// short and the caller sends the rest.
	size_t n = min_t(size_t, count, CP_ATB_WRITE_MAX);
	int ret = 0;

	if (!count)
		return 0;
	skb = alloc_skb((unsigned int)n, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	if (copy_from_user(skb_put(skb, (unsigned int)n), buf, n)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	mutex_lock(&cp->ctl_lock);
	// The port is used under ctl_lock, so it cannot be removed while the skb is handed over.
	if (cp->at_port)
		wwan_port_rx(cp->at_port, skb);
	else
		ret = -ENODEV;
	mutex_unlock(&cp->ctl_lock);
	if (ret) {
		kfree_skb(skb);
		return ret;
	}
	return (ssize_t)n;
}

static __poll_t cp_atb_poll(struct file *file, struct poll_table_struct *wait)
{
	struct cp_dev *cp = (struct cp_dev *)file->private_data;
	// Writing never waits on the queue, so the file always reports itself writable.
	__poll_t mask = EPOLLOUT | EPOLLWRNORM;

	poll_wait(file, &cp->atb_wq, wait);
	if (!skb_queue_empty(&cp->atb_rxq))
		mask |= EPOLLIN | EPOLLRDNORM;
	if (READ_ONCE(cp->gone))
		mask |= EPOLLERR | EPOLLHUP;
	return mask;
}

const struct file_operations cp_atb_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.read = cp_atb_read,
	.write = cp_atb_write,
	.poll = cp_atb_poll,
	.open = cp_atb_open,
	.release = cp_atb_release,
};
