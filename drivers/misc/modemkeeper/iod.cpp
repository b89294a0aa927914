// The IPC channel devices. Opening them is what lets INIT_END go out; their
// traffic is served once the downlink and uplink passes exist.
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>

#include "modemkeeper.h"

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

static struct cp_iod *iod_of_misc(struct file *file)
{
	return container_of((struct miscdevice *)file->private_data, struct cp_iod, misc);
}

static int cp_iod_open(struct inode *inode, struct file *file)
{
	struct cp_iod *iod = iod_of_misc(file);
	struct cp_dev *cp = iod->cp;

	(void)inode;
	atomic_inc(&cp->refs);
	atomic_inc_return(&iod->opens);
	file->private_data = iod;
	mutex_lock(&cp->ctl_lock);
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
	atomic_dec(&iod->opens);
	cp_put(iod->cp);
	return 0;
}

static ssize_t cp_iod_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct cp_iod *iod = (struct cp_iod *)file->private_data;

	(void)buf, (void)count, (void)ppos;
	return READ_ONCE(iod->cp->gone) ? -ENODEV : -EOPNOTSUPP;
}

static ssize_t cp_iod_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct cp_iod *iod = (struct cp_iod *)file->private_data;

	(void)buf, (void)count, (void)ppos;
	return READ_ONCE(iod->cp->gone) ? -ENODEV : -EOPNOTSUPP;
}

static __poll_t cp_iod_poll(struct file *file, struct poll_table_struct *wait)
{
	(void)file, (void)wait;
	return EPOLLERR;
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
		iod->misc.minor = MISC_DYNAMIC_MINOR;
		iod->misc.name = cp_iod_descs[i].name;
		iod->misc.fops = &cp_iod_fops;
		iod->misc.parent = cp->dev;
		iod->ch = cp_iod_descs[i].ch;
		iod->link = cp_iod_descs[i].link;
		atomic_set(&iod->opens, 0);
		init_waitqueue_head(&iod->wq);
	}
}

int cp_iod_register(struct cp_dev *cp)
{
	int i, ret;

	for (i = 0; i < CP_NR_IODS; i++) {
		ret = misc_register(&cp->iod[i].misc);
		if (ret) {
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

	for (i = 0; i < CP_NR_IODS; i++)
		misc_deregister(&cp->iod[i].misc);
}

void cp_iod_wake_all(struct cp_dev *cp)
{
	int i;

	for (i = 0; i < CP_NR_IODS; i++)
		wake_up_all(&cp->iod[i].wq);
}
