// SPDX-License-Identifier: GPL-2.0
/*
 * debugfs "firmware": the commands that drive firmware mode and its status.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/pm_runtime.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "abox.h"

#define ABOX_CMD_MAX 31

static bool abox_cmd_is(const char *buf, const char *word)
{
	size_t n = strlen(word);
	return !strncmp(buf, word, n) && (buf[n] == '\0' || (buf[n] == '\n' && buf[n + 1] == '\0'));
}

/* Engines another owner uses: context 2's RDMA6 and the call's RDMA4 and RDMA7. */
static bool abox_spk_engine_taken(u32 n)
{
	return n == 4 || n == 6 || n == 7;
}

static int abox_fw_command(struct abox_data *abox, const char *buf)
{
	int a, b;

	if (sscanf(buf, "ctl %i %i", &a, &b) == 2)
		return abox->fw_running ? abox_fw_control(abox, (u32)a, (u32)b) : -EIO;
	if (sscanf(buf, "sfr %i %i", &a, &b) == 2 && (u32)a < 0x1000 && !((u32)a & 3)) {
		/* Only a powered block takes the write. */
		int ret = pm_runtime_resume_and_get(abox->dev);
		if (ret)
			return ret;
		abox_writel(abox, (u32)a, (u32)b);
		pm_runtime_put(abox->dev);
		return 0;
	}
	if (sscanf(buf, "spk %i", &a) == 1 && (u32)a <= 7 && !READ_ONCE(abox->dma[0].substream) &&
	    !abox->dma[0].mapped && !abox_spk_engine_taken((u32)a)) {
		abox->dma[0].reg = 0x1000 + 0x100 * (u32)a;
		if (abox->domain)
			abox->dma[0].iova = 0x91000000 + 0x100000 * (u32)a;
		return 0;
	}
	if (abox_cmd_is(buf, "own")) {
		abox->ap_owns = true;
		return 0;
	}
	if (abox_cmd_is(buf, "unown")) {
		abox->ap_owns = false;
		return 0;
	}
	if (abox_cmd_is(buf, "boot"))
		return abox_fw_boot(abox);
	if (abox_cmd_is(buf, "stop")) {
		abox_fw_stop(abox);
		return 0;
	}
	return -EINVAL;
}

static ssize_t abox_firmware_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct abox_data *abox = (struct abox_data *)m->private_data;
	char buf[ABOX_CMD_MAX + 1] = {};
	size_t n = min_t(size_t, len, ABOX_CMD_MAX);

	if (copy_from_user(buf, ubuf, n))
		return -EFAULT;
	mutex_lock(&abox->fw_lock);
	int ret = abox_fw_command(abox, buf);
	mutex_unlock(&abox->fw_lock);
	return ret ? ret : (ssize_t)len;
}

static int abox_firmware_show(struct seq_file *m, void *)
{
	struct abox_data *abox = (struct abox_data *)m->private_data;

	seq_printf(m, "running %d in_call %d version 0x%08x msgs %u ack 0x%02x/%u\n", abox->fw_running,
		   abox->in_call, abox->fw_version, abox->rx_count, abox->ack_mask, abox->acks_sent);
	if (!abox->fw_running)
		return 0;
	u32 trd, twr, rrd, rwr;
	abox_ipc_indexes(abox, true, &trd, &twr);
	abox_ipc_indexes(abox, false, &rrd, &rwr);
	seq_printf(m, "PC 0x%08x tx %d/%d rx %d/%d\n", abox_readl(abox, 0x507C), trd, twr, rrd, rwr);
	return 0;
}

static int abox_firmware_open(struct inode *inode, struct file *file)
{
	return single_open(file, abox_firmware_show, inode->i_private);
}

static const struct file_operations abox_firmware_fops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = abox_firmware_write,
	.open = abox_firmware_open,
	.release = single_release,
};

void abox_fw_debugfs(struct abox_data *abox)
{
	if (abox->gicd)
		debugfs_create_file("firmware", 0600, abox->debugfs, abox, &abox_firmware_fops);
}
