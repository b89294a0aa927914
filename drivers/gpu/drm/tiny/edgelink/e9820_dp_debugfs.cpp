// edgelink's debugfs directory: bringing a link up by hand (power, training,
// the controller's test picture or video timing, the LH handshake), DPCD
// access, the sink's EDID and a register dump.
#include "e9820_dp.h"

#include <drm/drm_edid.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>

// Gives bring-up by hand through a debugfs directory named edgelink. Its write-only files drive
// the controller one step at a time: power, link training, the fixed test mode shown either as the
// controller's test picture or as video timing, and the LH handshake. A read/write file maps file
// offsets straight onto DPCD addresses, and read-only files show the sink's EDID and selected
// registers. Every handler holds dp->lock around its hardware calls, so these files are serialized
// with edgelink_stream_on and edgelink_stream_off. Training, video and LH need power first. Video
// also needs a trained link, so the working order is power, train, then bist or video, then lh.
#define DPCD_SPACE 0x100000

// Offsets that regs_show prints, in this order.
static const u32 e9820_dp_dump_regs[] = {
	0x0000, 0x0004, 0x0008, 0x000c, 0x0010, 0x0014, 0x0018, 0x001c, 0x002c, 0x0108, 0x1000, 0x1018,
	0x101c, 0x3000, 0x3004, 0x3008, 0x5000, 0x5024, 0x5028, 0x5400, 0x5404, 0x5408, 0x5450, 0x5460,
};

static struct e9820_dp *file_dp(struct file *file)
{
	return static_cast<struct e9820_dp *>(file->private_data);
}

// Accepts the usual kstrtobool spellings. Power-on returns 0 when the controller is already
// powered, and power-off does nothing when it is already off, so repeating a write changes
// nothing. A failed power-on is returned instead of the byte count.
static ssize_t power_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct e9820_dp *dp = file_dp(file);
	bool on;
	int ret = kstrtobool_from_user(ubuf, count, &on);

	if (ret)
		return ret;
	mutex_lock(&dp->lock);
	if (on)
		ret = e9820_dp_power_on(dp);
	else
		e9820_dp_power_off(dp);
	mutex_unlock(&dp->lock);
	return ret ? ret : (ssize_t)count;
}

// The written bytes are never parsed; any write retrains. trained is cleared first, so after a
// failed attempt bist and video refuse with -ENOLINK until a later training succeeds.
static ssize_t train_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct e9820_dp *dp = file_dp(file);
	int ret = -ENODEV;

	mutex_lock(&dp->lock);
	if (dp->powered) {
		dp->trained = false;
		ret = e9820_dp_train(dp);
	}
	mutex_unlock(&dp->lock);
	return ret ? ret : (ssize_t)count;
}

/* An on/off command that needs the controller powered. */
static ssize_t link_command(struct file *file, const char __user *ubuf, size_t count,
			    int (*run)(struct e9820_dp *dp, bool on))
{
	struct e9820_dp *dp = file_dp(file);
	bool on;
	int ret = kstrtobool_from_user(ubuf, count, &on);

	if (ret)
		return ret;
	mutex_lock(&dp->lock);
	// The powered test is made under the lock, so power-off cannot run between the test and the
	// command.
	ret = dp->powered ? run(dp, on) : -ENODEV;
	mutex_unlock(&dp->lock);
	return ret ? ret : (ssize_t)count;
}

static int bist_run(struct e9820_dp *dp, bool on)
{
	return e9820_dp_video(dp, on, true, &e9820_dp_bist_mode);
}

// Uses the same fixed 1920x1080 timing as bist_run, but without the controller's test picture.
static int video_run(struct e9820_dp *dp, bool on)
{
	return e9820_dp_video(dp, on, false, &e9820_dp_bist_mode);
}

static ssize_t bist_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return link_command(file, ubuf, count, bist_run);
}

static ssize_t video_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return link_command(file, ubuf, count, video_run);
}

static ssize_t lh_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	return link_command(file, ubuf, count, e9820_dp_lh);
}

// The file position is the DPCD address, so an lseek followed by a read fetches a register range.
// Each call moves at most one AUX payload (16 bytes) and stops at the 0x100000 end. Example: a
// read of 40 bytes at 0xffff8 gives n = min(40, 8, 16) = 8. A short AUX reply advances *ppos only
// by the bytes actually read.
static ssize_t dpcd_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct e9820_dp *dp = file_dp(file);
	u8 buf[DP_AUX_MAX_PAYLOAD_BYTES];
	ssize_t ret;
	size_t n;

	if (*ppos < 0)
		return -EINVAL;
	// At or past the end of DPCD space the read returns 0, which is end of file.
	if (*ppos >= DPCD_SPACE)
		return 0;
	n = min3(count, (size_t)(DPCD_SPACE - *ppos), sizeof(buf));
	/* nothing asked, nothing to move: no transfer of zero bytes */
	if (!n)
		return 0;
	mutex_lock(&dp->lock);
	ret = drm_dp_dpcd_read(&dp->aux, (unsigned int)*ppos, buf, n);
	mutex_unlock(&dp->lock);
	if (ret < 0)
		return ret;
	// A zero-byte AUX reply becomes -EIO so that the reader does not take it for end of file.
	if (ret == 0)
		return -EIO;
	if (copy_to_user(ubuf, buf, (size_t)ret))
		return -EFAULT;
	*ppos += ret;
	return ret;
}

// Mirrors dpcd_read: the offset is the DPCD address and at most 16 bytes go per call, so a longer
// write is taken only in part and reports how many bytes went. A write at or past the end returns
// -ENOSPC rather than 0, so a writer never loops on a zero return.
static ssize_t dpcd_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct e9820_dp *dp = file_dp(file);
	u8 buf[DP_AUX_MAX_PAYLOAD_BYTES];
	ssize_t ret;
	size_t n;

	if (*ppos < 0)
		return -EINVAL;
	if (*ppos >= DPCD_SPACE)
		return -ENOSPC;
	n = min3(count, (size_t)(DPCD_SPACE - *ppos), sizeof(buf));
	if (!n)
		return 0;
	if (copy_from_user(buf, ubuf, n))
		return -EFAULT;
	mutex_lock(&dp->lock);
	ret = drm_dp_dpcd_write(&dp->aux, (unsigned int)*ppos, buf, n);
	mutex_unlock(&dp->lock);
	if (ret < 0)
		return ret;
	if (ret == 0)
		return -EIO;
	*ppos += ret;
	return ret;
}

/* One EDID block at offset: the offset written, then 128 bytes read. */
static int edid_block(struct e9820_dp *dp, u8 offset, u8 *block)
{
	struct i2c_msg msgs[2] = {
		{.addr = DDC_ADDR, .flags = 0, .len = 1, .buf = &offset},
		{.addr = DDC_ADDR, .flags = I2C_M_RD, .len = EDID_LENGTH, .buf = block},
	};
	// Both messages go in one i2c_transfer, so the offset write and the 128-byte read form one
	// combined transaction. Any result other than 2 completed messages is an error, and a short
	// count becomes -EIO.
	int ret = i2c_transfer(&dp->aux.ddc, msgs, 2);

	if (ret == 2)
		return 0;
	return ret < 0 ? ret : -EIO;
}

// Reads block 0 and, when byte 126 (the extension count) is non-zero, the first extension block.
// If the extension read fails, only block 0 is shown and 0 is still returned. No further extension
// blocks are read.
static int edid_show(struct seq_file *m, void *data)
{
	struct e9820_dp *dp = static_cast<struct e9820_dp *>(m->private_data);
	u8 edid[2 * EDID_LENGTH];
	size_t len = EDID_LENGTH;
	int ret = -ENODEV;

	mutex_lock(&dp->lock);
	if (!dp->powered)
		goto unlock;
	ret = edid_block(dp, 0, edid);
	if (ret)
		goto unlock;
	if (edid[126] && !edid_block(dp, EDID_LENGTH, edid + EDID_LENGTH))
		len = 2 * EDID_LENGTH;
	seq_write(m, edid, len);
unlock:
	mutex_unlock(&dp->lock);
	return ret;
}
DEFINE_SHOW_ATTRIBUTE(edid);

// The state line is printed even when the controller is off. Register reads are skipped then,
// because power-off has disabled the gtc clock and the PHY.
static int regs_show(struct seq_file *m, void *data)
{
	struct e9820_dp *dp = static_cast<struct e9820_dp *>(m->private_data);

	mutex_lock(&dp->lock);
	seq_printf(m, "powered %d trained %d (rate %d) bist %d video %d lh %d port %d\n", dp->powered, dp->trained,
		   dp->rate, dp->bist, dp->video, dp->lh, dp->port);
	if (dp->powered)
		for (u32 reg : e9820_dp_dump_regs)
			seq_printf(m, "%04x: %08x\n", reg, dp_read(dp, reg));
	mutex_unlock(&dp->lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(regs);

/* A bring-up command file: written only. */
#define E9820_DP_COMMAND_FOPS(name)                               \
	static const struct file_operations name##_fops = {       \
		.write = name##_write,                            \
		.open = simple_open,                              \
	}

E9820_DP_COMMAND_FOPS(power);
E9820_DP_COMMAND_FOPS(train);
E9820_DP_COMMAND_FOPS(bist);
E9820_DP_COMMAND_FOPS(video);
E9820_DP_COMMAND_FOPS(lh);
static const struct file_operations dpcd_fops = {
	.llseek = default_llseek,
	.read = dpcd_read,
	.write = dpcd_write,
	.open = simple_open,
};

// Every file gets dp as its private data. The command files are write-only (0200), dpcd is
// read/write (0600), and edid and regs are read-only (0400).
void e9820_dp_debugfs_init(struct e9820_dp *dp)
{
	dp->debugfs = debugfs_create_dir("edgelink", nullptr);
	debugfs_create_file("power", 0200, dp->debugfs, dp, &power_fops);
	debugfs_create_file("train", 0200, dp->debugfs, dp, &train_fops);
	debugfs_create_file("bist", 0200, dp->debugfs, dp, &bist_fops);
	debugfs_create_file("video", 0200, dp->debugfs, dp, &video_fops);
	debugfs_create_file("lh", 0200, dp->debugfs, dp, &lh_fops);
	debugfs_create_file("dpcd", 0600, dp->debugfs, dp, &dpcd_fops);
	debugfs_create_file("edid", 0400, dp->debugfs, dp, &edid_fops);
	debugfs_create_file("regs", 0400, dp->debugfs, dp, &regs_fops);
}
