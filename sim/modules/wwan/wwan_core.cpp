// SPDX-License-Identifier: GPL-2.0
/*
 * WWAN ports: a WWAN device per parent ("wwan%d") and, under it, one
 * character device per port ("wwan0at0"), opened by one user at a time.
 * Writes go to the driver's tx as one buffer each; reads are a byte
 * stream out of what the driver handed to wwan_port_rx.
 */
#include <linux/atomic.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/fs.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <linux/wwan.h>

#include "fs/chrdev.h"
#include "fs/sysfs.h"

#include <fcntl.h>

#include <map>
#include <string>

// Registers WWAN ports as character devices. wwan_create_port finds or creates the parent's
// wwan_device through wwan_devs, takes the lowest minor not in wwan_minors, and adds the port
// device and its devtmpfs node; wwan_remove_port undoes this and drops the wwan_device after its
// last port. Both maps are created by wwan_init and changed only under wwan_register_lock. Opening
// a node looks the port up by minor and holds a device reference until release. Removal stops an
// open port under ops_lock, sets ops to NULL and wakes the wait queue, so blocked readers, writers
// and pollers then see the port gone.
#define WWAN_MAX_MINORS 256
// Bit numbers in wwan_port::flags. WWAN_PORT_OPEN is set while one file has the port started.
// WWAN_PORT_TX_OFF is set between wwan_port_txoff and wwan_port_txon, and writers wait while it is
// set.
#define WWAN_PORT_OPEN 0
#define WWAN_PORT_TX_OFF 1

// One per parent, keyed by that parent in wwan_devs. id is the number in its name, port_ids holds
// the next index for each port type, and ports counts live ports, which decides when
// wwan_remove_dev may unregister it.
struct wwan_device {
	struct device dev;
	int id;
	int port_ids[__WWAN_PORT_MAX];
	int ports;
};

// Freed by wwan_port_release when the last reference to dev goes, which can be after
// wwan_remove_port if a file still holds it. ops is NULL from removal on.
struct wwan_port {
	enum wwan_port_type type;
	unsigned int minor;
	unsigned long flags;
	struct mutex ops_lock; /* serialises the ops and their removal */
	const struct wwan_port_ops *ops;
	struct sk_buff_head rxq;
	wait_queue_head_t waitqueue;
	struct wwan_device *wwandev;
	void *drvdata;
	struct device dev;
	std::string name;
};

// Indexed by enum wwan_port_type: name is shown by the sysfs type attribute, and devsuf goes into
// the node name.
static const struct {
	const char *name;
	const char *devsuf;
} wwan_port_types[__WWAN_PORT_MAX] = {
	{"AT", "at"},		  {"MBIM", "mbim"},	{"QMI", "qmi"},	    {"QCDM", "qcdm"}, {"FIREHOSE", "firehose"},
	{"XMMRPC", "xmmrpc"}, {"FASTBOOT", "fastboot"}, {"ADB", "adb"}, {"MIPC", "mipc"},
};

static dev_t wwan_devt;
static struct cdev wwan_cdev;
static DEFINE_MUTEX(wwan_register_lock);
// Allocated in wwan_init and deleted in wwan_exit, or when init fails.
static std::map<struct device *, struct wwan_device *> *wwan_devs;
static std::map<unsigned int, struct wwan_port *> *wwan_minors;

static void wwan_dev_release(struct device *dev)
{
	kfree(container_of(dev, struct wwan_device, dev));
}

static void wwan_port_release(struct device *dev)
{
	struct wwan_port *port = container_of(dev, struct wwan_port, dev);

	// Drops any buffers still queued, then deletes the port, which wwan_create_port allocated with
	// new.
	skb_queue_purge(&port->rxq);
	delete port;
}

static ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct wwan_port *port = container_of(dev, struct wwan_port, dev);

	return sysfs_emit(buf, "%s\n", wwan_port_types[port->type].name);
}
static DEVICE_ATTR_RO(type);

static struct attribute *wwan_port_attrs[] = {
	&dev_attr_type.attr,
	NULL,
};
ATTRIBUTE_GROUPS(wwan_port);

// Returns the first id not used by an existing WWAN device, so freed numbers are reused: with
// wwan0 and wwan2 present, the next device is wwan1. Called with wwan_register_lock held.
static int wwan_lowest_free_id(void)
{
	for (int id = 0;; id++) {
		bool used = false;
		for (auto &[parent, wd] : *wwan_devs)
			used |= wd->id == id;
		if (!used)
			return id;
	}
}

/* The WWAN device of a parent, created with its first port. */
static struct wwan_device *wwan_create_dev(struct device *parent)
{
	auto it = wwan_devs->find(parent);
	if (it != wwan_devs->end())
		return it->second;
	auto *wd = static_cast<struct wwan_device *>(kzalloc(sizeof(struct wwan_device), GFP_KERNEL));
	if (!wd)
		return (struct wwan_device *)ERR_PTR(-ENOMEM);
	wd->id = wwan_lowest_free_id();
	device_initialize(&wd->dev);
	wd->dev.parent = parent;
	wd->dev.release = wwan_dev_release;
	dev_set_name(&wd->dev, "wwan%d", wd->id);
	// put_device drops the device_initialize reference, and wwan_dev_release frees wd; the map has
	// not been touched yet.
	int ret = device_add(&wd->dev);
	if (ret) {
		put_device(&wd->dev);
		return (struct wwan_device *)ERR_PTR(ret);
	}
	vesk::sysfs::class_add_device("wwan", &wd->dev);
	(*wwan_devs)[parent] = wd;
	return wd;
}

static void wwan_remove_dev(struct wwan_device *wd)
{
	// Only a device with no ports left is torn down, so callers decrement ports first. Erasing it
	// from wwan_devs frees its id for wwan_lowest_free_id.
	if (wd->ports)
		return;
	wwan_devs->erase(wd->dev.parent);
	vesk::sysfs::class_remove_device("wwan", &wd->dev);
	device_unregister(&wd->dev);
}

struct wwan_port *wwan_create_port(struct device *parent, enum wwan_port_type type,
				   const struct wwan_port_ops *ops, struct wwan_port_caps *caps, void *drvdata)
{
	struct wwan_device *wd;
	struct wwan_port *port;
	unsigned int minor;
	int ret;

	if (type > WWAN_PORT_MAX || !ops)
		return (struct wwan_port *)ERR_PTR(-EINVAL);
	mutex_lock(&wwan_register_lock);
	// Lowest minor not in wwan_minors. With all 256 taken, the loop ends at WWAN_MAX_MINORS and
	// creation fails with -ENOSPC.
	for (minor = 0; minor < WWAN_MAX_MINORS && wwan_minors->count(minor); minor++)
		;
	if (minor == WWAN_MAX_MINORS) {
		ret = -ENOSPC;
		goto err_unlock;
	}
	wd = wwan_create_dev(parent);
	if (IS_ERR(wd)) {
		ret = (int)PTR_ERR(wd);
		goto err_unlock;
	}
	port = new wwan_port{};
	port->type = type;
	port->minor = minor;
	port->ops = ops;
	port->drvdata = drvdata;
	port->wwandev = wd;
	mutex_init(&port->ops_lock);
	skb_queue_head_init(&port->rxq);
	init_waitqueue_head(&port->waitqueue);
	// The name is wwan, the device id, the type suffix and a per-type index: the first AT port of
	// wwan0 is wwan0at0, and the second is wwan0at1.
	port->name = "wwan" + std::to_string(wd->id) + wwan_port_types[type].devsuf +
		     std::to_string(wd->port_ids[type]++);
	device_initialize(&port->dev);
	port->dev.parent = &wd->dev;
	port->dev.release = wwan_port_release;
	port->dev.groups = wwan_port_groups;
	// The major comes from the region reserved in wwan_init; wwan_port_fops_open finds the port
	// again by this minor.
	port->dev.devt = MKDEV(MAJOR(wwan_devt), minor);
	dev_set_drvdata(&port->dev, drvdata);
	dev_set_name(&port->dev, "%s", port->name.c_str());
	ret = device_add(&port->dev);
	if (ret)
		goto err_put;
	// If the node fails, the device is deleted here, because err_put only drops the reference.
	ret = vesk::fs::devtmpfs_create_node(port->name, port->dev.devt, 0600);
	if (ret) {
		device_del(&port->dev);
		goto err_put;
	}
	vesk::sysfs::class_add_device("wwan", &port->dev);
	// Counting the port and publishing its minor come last, so a failed creation sets neither and
	// open cannot find a half-built port.
	wd->ports++;
	(*wwan_minors)[minor] = port;
	mutex_unlock(&wwan_register_lock);
	dev_info(&wd->dev, "port %s attached\n", port->name.c_str());
	return port;

// put_device frees the port through wwan_port_release. wwan_remove_dev then unregisters wd only if
// it has no ports, which covers a device created by this call.
err_put:
	put_device(&port->dev);
	wwan_remove_dev(wd);
err_unlock:
	mutex_unlock(&wwan_register_lock);
	return (struct wwan_port *)ERR_PTR(ret);
}
EXPORT_SYMBOL_GPL(wwan_create_port);

void wwan_remove_port(struct wwan_port *port)
{
	struct wwan_device *wd = port->wwandev;

	// Holding ops_lock waits out any start, stop, tx or poll in progress. Once ops is NULL, none
	// of them calls the driver again.
	mutex_lock(&port->ops_lock);
	if (test_bit(WWAN_PORT_OPEN, &port->flags))
		port->ops->stop(port);
	port->ops = NULL;
	mutex_unlock(&port->ops_lock);
	/* Readers and pollers see the port gone. */
	wake_up_interruptible_all(&port->waitqueue);
	skb_queue_purge(&port->rxq);
	dev_set_drvdata(&port->dev, NULL);

	// The minor is erased first, so a concurrent open either takes a reference to the port or gets
	// -ENODEV.
	mutex_lock(&wwan_register_lock);
	dev_info(&wd->dev, "port %s disconnected\n", port->name.c_str());
	wwan_minors->erase(port->minor);
	vesk::sysfs::class_remove_device("wwan", &port->dev);
	vesk::fs::devtmpfs_delete_node(port->name);
	wd->ports--;
	// The port memory lives on until every open file has released its reference.
	device_unregister(&port->dev);
	wwan_remove_dev(wd);
	mutex_unlock(&wwan_register_lock);
}
EXPORT_SYMBOL_GPL(wwan_remove_port);

void wwan_port_rx(struct wwan_port *port, struct sk_buff *skb)
{
	vesk_skb_set_owner(skb, (const void *)wwan_port_rx);
	// Buffers are read out in arrival order, possibly across several reads.
	skb_queue_tail(&port->rxq, skb);
	wake_up_interruptible(&port->waitqueue);
}
EXPORT_SYMBOL_GPL(wwan_port_rx);

void wwan_port_txon(struct wwan_port *port)
{
	// The wake lets blocked writers and pollers check is_write_blocked again.
	clear_bit(WWAN_PORT_TX_OFF, &port->flags);
	wake_up_interruptible(&port->waitqueue);
}
EXPORT_SYMBOL_GPL(wwan_port_txon);

void wwan_port_txoff(struct wwan_port *port)
{
	set_bit(WWAN_PORT_TX_OFF, &port->flags);
}
EXPORT_SYMBOL_GPL(wwan_port_txoff);

void *wwan_port_get_drvdata(struct wwan_port *port)
{
	return port->drvdata;
}
EXPORT_SYMBOL_GPL(wwan_port_get_drvdata);

// Allows one opener at a time: a second open gets -EBUSY. The bit is cleared if the driver's start
// fails, so the port can be opened later.
static int wwan_port_op_start(struct wwan_port *port)
{
	int ret = 0;

	mutex_lock(&port->ops_lock);
	if (!port->ops) {
		ret = -ENODEV;
	} else if (test_and_set_bit(WWAN_PORT_OPEN, &port->flags)) {
		ret = -EBUSY;
	} else {
		ret = port->ops->start(port);
		if (ret)
			clear_bit(WWAN_PORT_OPEN, &port->flags);
	}
	mutex_unlock(&port->ops_lock);
	return ret;
}

// After removal has already stopped the port, only the OPEN bit is cleared here.
static void wwan_port_op_stop(struct wwan_port *port)
{
	mutex_lock(&port->ops_lock);
	if (port->ops && test_bit(WWAN_PORT_OPEN, &port->flags))
		port->ops->stop(port);
	clear_bit(WWAN_PORT_OPEN, &port->flags);
	mutex_unlock(&port->ops_lock);
}

static int wwan_port_op_tx(struct wwan_port *port, struct sk_buff *skb)
{
	int ret;

	mutex_lock(&port->ops_lock);
	if (!port->ops) {
		ret = -ENODEV;
	} else {
		vesk_skb_set_owner(skb, (const void *)port->ops->tx);
		ret = port->ops->tx(port, skb);
	}
	mutex_unlock(&port->ops_lock);
	return ret;
}

// Both helpers return false once ops is NULL, so a wait on them ends when the port is removed.
static bool is_read_blocked(struct wwan_port *port)
{
	return skb_queue_empty(&port->rxq) && READ_ONCE(port->ops);
}

static bool is_write_blocked(struct wwan_port *port)
{
	return test_bit(WWAN_PORT_TX_OFF, &port->flags) && READ_ONCE(port->ops);
}

static int wwan_port_fops_open(struct inode *inode, struct file *file)
{
	struct wwan_port *port;
	int ret;

	mutex_lock(&wwan_register_lock);
	auto it = wwan_minors->find(iminor(inode));
	port = it == wwan_minors->end() ? NULL : it->second;
	if (port)
		get_device(&port->dev);
	mutex_unlock(&wwan_register_lock);
	if (!port)
		return -ENODEV;
	file->private_data = port;
	ret = wwan_port_op_start(port);
	if (ret)
		put_device(&port->dev);
	return ret;
}

static int wwan_port_fops_release(struct inode *inode, struct file *file)
{
	struct wwan_port *port = (struct wwan_port *)file->private_data;

	wwan_port_op_stop(port);
	put_device(&port->dev);
	return 0;
}

static ssize_t wwan_port_fops_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct wwan_port *port = (struct wwan_port *)file->private_data;
	struct sk_buff *skb;
	size_t copied;
	int ret;

	if (is_read_blocked(port)) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		ret = wait_event_interruptible(port->waitqueue, !is_read_blocked(port));
		if (ret)
			return ret;
	}
	skb = skb_dequeue(&port->rxq);
	// After removal the queue has been purged, so an empty dequeue reports -ENODEV.
	if (!skb)
		return -ENODEV;
	// A short read leaves the rest of the buffer at the queue head: a 100-byte buffer read with
	// count 30 returns 30 and leaves 70 bytes to be read next.
	copied = min_t(size_t, count, skb->len);
	if (copy_to_user(buf, skb->data, copied)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	skb_pull(skb, (unsigned int)copied);
	if (skb->len)
		skb_queue_head(&port->rxq, skb);
	else
		consume_skb(skb);
	return (ssize_t)copied;
}

static ssize_t wwan_port_fops_write(struct file *file, const char __user *buf, size_t count, loff_t *offp)
{
	struct wwan_port *port = (struct wwan_port *)file->private_data;
	struct sk_buff *skb;
	int ret;

	// Checked before the zero-count case, so a 0-byte write to a removed port still returns
	// -ENODEV.
	if (!READ_ONCE(port->ops))
		return -ENODEV;
	if (!count)
		return 0;
	if (is_write_blocked(port)) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		ret = wait_event_interruptible(port->waitqueue, !is_write_blocked(port));
		if (ret)
			return ret;
	}
	// Each write becomes one buffer of exactly count bytes. On tx success the driver owns it; on
	// error it is freed here.
	skb = alloc_skb((unsigned int)count, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	if (copy_from_user(skb_put(skb, (unsigned int)count), buf, count)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	ret = wwan_port_op_tx(port, skb);
	if (ret) {
		kfree_skb(skb);
		return ret;
	}
	return (ssize_t)count;
}

static __poll_t wwan_port_fops_poll(struct file *file, poll_table *wait)
{
	struct wwan_port *port = (struct wwan_port *)file->private_data;
	__poll_t mask = 0;

	// A driver tx_poll decides writability when present. A removed port reports hang-up and error,
	// and also readable and writable, since both blocked checks are false without ops.
	poll_wait(file, &port->waitqueue, wait);
	mutex_lock(&port->ops_lock);
	if (port->ops && port->ops->tx_poll)
		mask |= port->ops->tx_poll(port, file, wait);
	else if (!is_write_blocked(port))
		mask |= EPOLLOUT | EPOLLWRNORM;
	if (!is_read_blocked(port))
		mask |= EPOLLIN | EPOLLRDNORM;
	if (!port->ops)
		mask |= EPOLLHUP | EPOLLERR;
	mutex_unlock(&port->ops_lock);
	return mask;
}

static const struct file_operations wwan_port_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.read = wwan_port_fops_read,
	.write = wwan_port_fops_write,
	.poll = wwan_port_fops_poll,
	.open = wwan_port_fops_open,
	.release = wwan_port_fops_release,
};

static int __init wwan_init(void)
{
	int ret;

	wwan_devs = new std::map<struct device *, struct wwan_device *>;
	wwan_minors = new std::map<unsigned int, struct wwan_port *>;
	// One major and one cdev cover all 256 minors, and open resolves each port by its minor.
	ret = alloc_chrdev_region(&wwan_devt, 0, WWAN_MAX_MINORS, "wwan_port");
	if (ret)
		goto err_free;
	cdev_init(&wwan_cdev, &wwan_port_fops);
	wwan_cdev.owner = THIS_MODULE;
	ret = cdev_add(&wwan_cdev, wwan_devt, WWAN_MAX_MINORS);
	if (ret) {
		// On failure both maps are deleted before returning.
		unregister_chrdev_region(wwan_devt, WWAN_MAX_MINORS);
		goto err_free;
	}
	return 0;
err_free:
	delete wwan_minors;
	delete wwan_devs;
	return ret;
}

static void __exit wwan_exit(void)
{
	cdev_del(&wwan_cdev);
	unregister_chrdev_region(wwan_devt, WWAN_MAX_MINORS);
	delete wwan_minors;
	delete wwan_devs;
}

module_init(wwan_init);
module_exit(wwan_exit);

MODULE_DESCRIPTION("WWAN core");
MODULE_LICENSE("GPL");
