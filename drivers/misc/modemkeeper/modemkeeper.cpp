// Exynos 9820 CP (S5000AP modem): power, reset and secure start through the
// PMU and the secure monitor, and the boot channel "umts_boot0" through which
// a user-space loader copies the images in and talks to the boot ROM.
#include <linux/arm-smccc.h>
#include <linux/bits.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/mfd/syscon.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/of_reserved_mem.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/pm_wakeirq.h>
#include <linux/pm_wakeup.h>
#include <linux/regmap.h>
#include <linux/sched.h>
#include <linux/sizes.h>
#include <linux/slab.h>
#include <linux/sysfs.h>
#include <linux/uaccess.h>

#include "modemkeeper.h"

/* PMU registers */
#define PMU_CP_CONFIGURATION 0x3000
#define PMU_CP_STATUS 0x3004
#define PMU_CP_OPTION 0x3020
#define PMU_CP_CTRL_STATUS 0x3024
// RUN is bit 0. It is set in CONFIGURATION to power the domain and polled in STATUS, where
// cp_wait_status compares it directly with 0 or 1.
#define PMU_CP_RUN BIT(0)
#define PMU_CP_RESET_REQ BIT(16)
#define PMU_CP_READY BIT(4)

#define CP_AP_STATUS_ON 0x00446a20
// These are bits 1 to 4 of the CP status word. cp_boot_on waits for any of them and logs them
// shifted down by one, so 0x6 prints as 3.
#define CP_CP_STATUS_STAGE 0x1e

/* Boot-phase words and rings; offsets from the SBD start. */
#define BOOT_MAGIC 0x424f4f54
// The TX ring runs from 0x3000 up to 0x200000 (0x3000 + 0x1fd000), where the RX ring starts and
// spans the next 0x200000 bytes. The RX size is a power of two and the TX size is not, which
// decides how each free-space sum is done.
#define BOOT_TX_RING 0x3000
#define BOOT_TX_SIZE 0x1fd000u
#define BOOT_RX_RING 0x200000
#define BOOT_RX_SIZE 0x200000u
// A frame is a four-byte header plus up to BOOT_PAYLOAD_MAX bytes.
#define BOOT_FRAME_MAX 68
#define BOOT_PAYLOAD_MAX 64
// With 400 to 600 us sleeps between polls, cp_boot_read gives up after roughly 4 to 6 seconds
// without data.
#define BOOT_RX_POLLS 10000
/* Image chunks pass through a bounce buffer of this size, piece by piece. */
#define CP_CHUNK_PIECE SZ_64K

/* The layout reaches up to the end of the SBD window. */
#define CP_MEM_MIN (CP_SBD_BASE + CP_SBD_WINDOW)

// cp_map_spare maps the spare region only if it sits exactly here and is at least this long;
// otherwise spare stays NULL.
#define CP_SPARE_PHYS 0xd0000000ull
#define CP_SPARE_SIZE 0x1600000u
#define CP_WINDOW_PHYS 0x1000a038ull

#define SMC_CP 0x82000700
#define SMC_CP_BRACKET 0x82001011
#define SMC_CP_CTRL_READ 3
#define SMC_CP_CTRL_WRITE 4
#define SMC_CP_CONTINUE 8
// A result of SMC_BUSY is answered with SMC_CP_CONTINUE calls, at most SMC_MAX_CONTINUE of them.
// SMC_ALREADY counts as success for mode 2 only.
#define SMC_BUSY 0x100
#define SMC_ALREADY 11
#define SMC_MAX_CONTINUE 4096
#define CP_CTRL_S_START BIT(3)

// These are the ioctl numbers of the boot channel, dispatched by cp_boot_ioctl.
#define CP_IOCTL_ON 0x6f19
#define CP_IOCTL_RESET 0x6f21
#define CP_IOCTL_BOOT_ON 0x6f22
#define CP_IOCTL_BOOT_DONE 0x6f23
#define CP_IOCTL_STATUS 0x6f27
#define CP_IOCTL_DL_START 0x6f28
#define CP_IOCTL_CHUNK 0x6f40
#define CP_IOCTL_SECURITY 0x6f53

#define CP_BOOT_DONE_MS 15000

// The argument of CP_IOCTL_CHUNK, packed to 28 bytes (8 + 4 + 4 + 8 + 4) to match user space. addr
// is a user pointer, offset is into the carve-out, and image_size is only bounds-checked, never
// used.
struct cp_chunk {
	u64 addr;
	u32 image_size;
	u32 offset;
	u32 unused[2];
	u32 len;
} __attribute__((packed));

// The argument of CP_IOCTL_SECURITY. mode decides how param is turned into secure-monitor
// arguments in cp_security.
struct cp_security {
	u32 mode;
	u32 param[2];
	u32 unused;
};

static_assert(sizeof(struct cp_chunk) == 28);
static_assert(sizeof(struct cp_security) == 16);

// Writable at run time through the module parameter, hence the READ_ONCE in cp_wake_ms.
static unsigned int wake_ms = 1000;
module_param(wake_ms, uint, 0644);
MODULE_PARM_DESC(wake_ms, "ms the AP stays awake after each CP message (0 = none)");

unsigned int cp_wake_ms(void)
{
	return READ_ONCE(wake_ms);
}

static void cp_get(struct cp_dev *cp)
{
	atomic_inc(&cp->refs);
}

// Frees the record on the last reference. Probe holds one, dropped by cp_drop_ref, and each open
// boot-channel file holds one.
void cp_put(struct cp_dev *cp)
{
	if (atomic_dec_and_test(&cp->refs))
		kfree(cp);
}

static u32 sbd_readl(struct cp_dev *cp, u32 off)
{
	return readl(cp->mem + CP_SBD_BASE + off);
}

static void sbd_writel(struct cp_dev *cp, u32 v, u32 off)
{
	writel(v, cp->mem + CP_SBD_BASE + off);
}

// Polls PMU_CP_STATUS every 100 us for up to 100 ms until RUN equals on, which must be 0 or 1.
// Powering on also waits, with the same limits, for READY in PMU_CP_CTRL_STATUS. A timeout returns
// -ETIMEDOUT.
static int cp_wait_status(struct cp_dev *cp, int on)
{
	unsigned int val;
	int ret;

	ret = regmap_read_poll_timeout(cp->pmu, PMU_CP_STATUS, val, (int)(val & PMU_CP_RUN) == on, 100, 100000);
	if (ret || !on)
		return ret;
	return regmap_read_poll_timeout(cp->pmu, PMU_CP_CTRL_STATUS, val, val & PMU_CP_READY, 100, 100000);
}

static bool cp_pmu_running(struct cp_dev *cp)
{
	unsigned int val = 0;

	// A failed regmap read counts as not running.
	return !regmap_read(cp->pmu, PMU_CP_STATUS, &val) && (val & PMU_CP_RUN);
}

static int cp_modem_on(struct cp_dev *cp)
{
	u32 off;

	// Clears every mailbox word from AP2CP_MSG up to CP_MBOX_WORDS_END before AP status is
	// written.
	for (off = CP_MBOX_AP2CP_MSG; off < CP_MBOX_WORDS_END; off += 4)
		writel(0, cp->mbox + off);
	writel(CP_AP_STATUS_ON, cp->mbox + CP_MBOX_AP_STATUS);
	dev_info(cp->dev, "ap_status 0x%08x\n", readl(cp->mbox + CP_MBOX_AP_STATUS));
	writel(1, cp->ap2cp_cfg);
	// The read-back makes a write that did not reach the register fail the ioctl with -EIO.
	if (readl(cp->ap2cp_cfg) != 1) {
		dev_err(cp->dev, "AP2CP_CFG did not take\n");
		return -EIO;
	}
	return 0;
}

static int cp_reset(struct cp_dev *cp)
{
	int ret;

	// The flags are dropped under cmd_lock so the interrupt thread never sees a half-reset state.
	// Chunks are refused until cp_security mode 2 sets mem_ok again.
	mutex_lock(&cp->cmd_lock);
	cp->state = CP_OFF;
	cp->mem_ok = false;
	cp->sbd_built = false;
	cp->ipc_up = false;
	cp->init_end_sent = false;
	/* The modem's wakelock dies with it. */
	if (cp->cp_wakelock) {
		cp->cp_wakelock = false;
		__pm_relax(cp->cp_ws);
	}
	mutex_unlock(&cp->cmd_lock);

	// If the domain is already off, only the flags are reset.
	if (!cp_pmu_running(cp))
		return 0;

	// The order is: signal reset through the mailbox, request reset in the PMU, drop RUN and wait
	// for off, then raise RUN and wait for running and ready. cp_boot_done clears RESET_REQ again
	// later.
	writel(CP_RAISE_RESET, cp->mbox + CP_MBOX_RAISE);
	usleep_range(5000, 10000);
	regmap_set_bits(cp->pmu, PMU_CP_OPTION, PMU_CP_RESET_REQ);
	regmap_clear_bits(cp->pmu, PMU_CP_CONFIGURATION, PMU_CP_RUN);
	ret = cp_wait_status(cp, 0);
	usleep_range(5000, 10000);
	// If powering off timed out, power-on is skipped and that error is returned.
	if (!ret) {
		regmap_set_bits(cp->pmu, PMU_CP_CONFIGURATION, PMU_CP_RUN);
		ret = cp_wait_status(cp, 1);
	}
	// Mailbox CTRL bit 0 is set whatever the outcome.
	writel(readl(cp->mbox + CP_MBOX_CTRL) | BIT(0), cp->mbox + CP_MBOX_CTRL);
	udelay(5);
	return ret;
}

static int cp_boot_on(struct cp_dev *cp)
{
	u32 st = 0;
	int i;

	mutex_lock(&cp->cmd_lock);
	// BOOTING is what gates the boot-channel read, write and cp_dl_start.
	cp->state = CP_BOOTING;
	/* A new boot: the old IPC and its rings are gone. */
	cp->ipc_up = false;
	cp->sbd_built = false;
	mutex_unlock(&cp->cmd_lock);

	// Makes up to 100 checks with 10 to 20 ms sleeps between them, about 1 to 2 s in all, looking
	// for any stage bit in CP status.
	for (i = 0; i < 100; i++) {
		if (i)
			usleep_range(10000, 20000);
		/* Unbound meanwhile: remove waits for this lock to go. */
		if (READ_ONCE(cp->gone))
			return -ENODEV;
		st = readl(cp->mbox + CP_MBOX_CP_STATUS);
		if (st & CP_CP_STATUS_STAGE) {
			dev_info(cp->dev, "cp_status %u\n", (st & CP_CP_STATUS_STAGE) >> 1);
			return 0;
		}
	}
	dev_err(cp->dev, "CP status never came up\n");
	return -ETIMEDOUT;
}

/* Called without ctl_lock, which it takes again to see the registers still mapped. */
static int cp_boot_done(struct cp_dev *cp)
{
	// left starts at 1 so that IPC already being up counts as success without waiting.
	// wait_event_timeout returns 0 only on timeout.
	long left = 1;
	int ret = 0;

	// Clears the reset request that cp_reset left set.
	regmap_clear_bits(cp->pmu, PMU_CP_OPTION, PMU_CP_RESET_REQ);
	if (!READ_ONCE(cp->ipc_up))
		left = wait_event_timeout(cp->wq, READ_ONCE(cp->ipc_up) || READ_ONCE(cp->gone),
					  msecs_to_jiffies(CP_BOOT_DONE_MS));
	mutex_lock(&cp->ctl_lock);
	// gone is tested first, so a wait that ended because of an unbind reports -ENODEV rather than
	// -ETIMEDOUT.
	if (cp->gone) {
		ret = -ENODEV;
	} else if (!left) {
		dev_err(cp->dev, "CP not up: init_start %d sbd %d msg 0x%04x cp_status 0x%08x\n", cp->init_start,
			cp->sbd_built, cp->last_msg, readl(cp->mbox + CP_MBOX_CP_STATUS));
		ret = -ETIMEDOUT;
	} else {
		dev_info(cp->dev, "CP up, cp_status 0x%08x\n", readl(cp->mbox + CP_MBOX_CP_STATUS));
	}
	mutex_unlock(&cp->ctl_lock);
	return ret;
}

static int cp_dl_start(struct cp_dev *cp)
{
	u32 v;
	int ret = 0;

	mutex_lock(&cp->cmd_lock);
	// Allowed only while BOOTING, that is after cp_boot_on and before CP_START, a crash or a
	// reset.
	if (cp->state != CP_BOOTING) {
		ret = -EPERM;
		goto out;
	}
	// The pointers and word 1 are cleared before the magic goes in. The magic is then read back to
	// check that the write reached memory.
	sbd_writel(cp, 0, BOOT_TX_WP);
	sbd_writel(cp, 0, BOOT_TX_RP);
	sbd_writel(cp, 0, BOOT_RX_WP);
	sbd_writel(cp, 0, BOOT_RX_RP);
	sbd_writel(cp, 0, SBD_WORD1_OFF);
	sbd_writel(cp, BOOT_MAGIC, SBD_MAGIC_OFF);
	wmb();
	if (sbd_readl(cp, SBD_MAGIC_OFF) != BOOT_MAGIC) {
		dev_err(cp->dev, "BOOT magic did not stick\n");
		ret = -EFAULT;
		goto out;
	}
	// init_start is cleared so that cp_boot_done's timeout report shows whether this boot's
	// INIT_START arrived.
	cp->init_start = false;
	v = readl(cp->mbox + CP_MBOX_AP_STATUS);
	// Replaces AP status bits 1 to 4 with 0x02. From 0x00446a20 this gives 0x00446a22.
	v = (v & ~0x1eu) | 0x02;
	writel(v, cp->mbox + CP_MBOX_AP_STATUS);
	dev_info(cp->dev, "dl start, ap_status 0x%08x\n", v);
out:
	mutex_unlock(&cp->cmd_lock);
	return ret;
}

static int cp_load_chunk(struct cp_dev *cp, unsigned long arg)
{
	struct cp_chunk c;
	u32 done, n;
	u8 *buf;
	int ret = 0;

	if (copy_from_user(&c, (const void __user *)arg, sizeof(c)))
		return -EFAULT;
	// Chunks land in the carve-out only after cp_security mode 2 has set mem_ok.
	if (!cp->mem_ok)
		return -EPERM;
	// len is checked against mem_size before mem_size - len is formed, so the subtraction cannot
	// wrap. With mem_size 0x1000000 and len 0x100, the highest accepted offset is 0xffff00, which
	// ends exactly at the end of the carve-out.
	if (c.image_size > cp->mem_size || c.len > cp->mem_size || c.offset > cp->mem_size - c.len)
		return -EINVAL;
	// A zero length succeeds without allocating anything.
	if (!c.len)
		return 0;
	// The bounce buffer never exceeds 64 KiB. A 150 KiB chunk goes over as pieces of 64, 64 and 22
	// KiB.
	buf = (u8 *)kmalloc(min_t(u32, c.len, CP_CHUNK_PIECE), GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	for (done = 0; done < c.len; done += n) {
		n = min_t(u32, c.len - done, CP_CHUNK_PIECE);
		// A fault mid-copy leaves the earlier pieces written and returns -EFAULT.
		if (copy_from_user(buf, (const void __user *)(uintptr_t)(c.addr + done), n)) {
			ret = -EFAULT;
			break;
		}
		memcpy_toio(cp->mem + c.offset + done, buf, n);
	}
	kfree(buf);
	return ret;
}

// Issues a secure monitor call with three arguments and returns only the first result register.
static unsigned long cp_smc(unsigned long fn, unsigned long a1, unsigned long a2, unsigned long a3)
{
	struct arm_smccc_res res;

	arm_smccc_smc(fn, a1, a2, a3, 0, 0, 0, 0, &res);
	return res.a0;
}

/* CP_CTRL_S bit 3 lets the modem's boot ROM run; then the domain is powered. */
static int cp_secure_power_up(struct cp_dev *cp)
{
	unsigned long lo, hi, r;
	u32 old, val;

	lo = cp_smc(SMC_CP, SMC_CP_CTRL_READ, 0, 0);
	hi = cp_smc(SMC_CP, SMC_CP_CTRL_READ, 1, 0);
	// Each half comes back with a status in its low 16 bits, and both must be zero. The value is
	// rebuilt from hi's upper bits and lo's upper half shifted down: lo 0x00010000 and hi
	// 0x00020000 give 0x00020001, written back as 0x00020009.
	if ((lo | hi) & 0xffff) {
		dev_err(cp->dev, "CP_CTRL_S read failed %lx %lx\n", lo, hi);
		return -EIO;
	}
	old = (u32)(hi | (lo >> 16));
	val = old | CP_CTRL_S_START;
	r = cp_smc(SMC_CP, SMC_CP_CTRL_WRITE, val, 0);
	if (r) {
		dev_err(cp->dev, "CP_CTRL_S write failed %lx\n", r);
		return -EIO;
	}
	dev_info(cp->dev, "CP_CTRL_S 0x%08x -> 0x%08x\n", old, val);
	// The domain is powered only after the write succeeded, then the code waits for running and
	// ready.
	regmap_set_bits(cp->pmu, PMU_CP_CONFIGURATION, PMU_CP_RUN);
	return cp_wait_status(cp, 1);
}

static int cp_security(struct cp_dev *cp, unsigned long arg)
{
	struct cp_security req;
	unsigned long a0, a1, a2, r;
	int i, ret;

	if (copy_from_user(&req, (const void __user *)arg, sizeof(req)))
		return -EFAULT;
	// Modes 0 and 1 pass the carve-out base with the mode in bit 0, mode 7 passes an address
	// inside the carve-out at param[0], and mode 2 passes no arguments. Any other mode fails
	// before a monitor call is made.
	switch (req.mode) {
	case 0:
	case 1:
		a0 = (unsigned long)cp->mem_phys | req.mode;
		a1 = req.param[0];
		a2 = req.param[1];
		break;
	case 2:
		a0 = 2;
		a1 = 0;
		a2 = 0;
		break;
	case 7:
		a0 = 7;
		a1 = (unsigned long)cp->mem_phys + req.param[0];
		a2 = req.param[1];
		break;
	default:
		return -EINVAL;
	}

	// If the PMU shows the domain off, it is brought up first.
	if (!cp_pmu_running(cp)) {
		ret = cp_secure_power_up(cp);
		if (ret)
			return ret;
	}

	// Each request sits between bracket calls 0 and 1. Between them, SMC_BUSY is answered with
	// CONTINUE up to 4096 times, and a result still busy after that fails with -EIO.
	cp_smc(SMC_CP_BRACKET, 0, 0, 0);
	dev_info(cp->dev, "security request mode 0x%lx, 0x%lx, 0x%lx\n", a0, a1, a2);
	r = cp_smc(SMC_CP, a0, a1, a2);
	for (i = 0; r == SMC_BUSY && i < SMC_MAX_CONTINUE; i++)
		r = cp_smc(SMC_CP, SMC_CP_CONTINUE, 0, 0);
	cp_smc(SMC_CP_BRACKET, 1, 0, 0);
	dev_info(cp->dev, "security request -> 0x%lx\n", r);

	// Mode 2 succeeding, or reporting SMC_ALREADY, is what enables chunk loading.
	if (r == 0 || (r == SMC_ALREADY && req.mode == 2)) {
		if (req.mode == 2)
			cp->mem_ok = true;
		return 0;
	}
	return -EIO;
}

static struct cp_dev *cp_of_file(struct file *file)
{
	// The misc core stores the miscdevice in private_data on open, and boot_misc is embedded in
	// cp_dev.
	struct miscdevice *misc = (struct miscdevice *)file->private_data;

	return container_of(misc, struct cp_dev, boot_misc);
}

static long cp_boot_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct cp_dev *cp = cp_of_file(file);
	long ret;

	// ctl_lock serialises all boot ioctls and lets remove wait for them to finish. gone is checked
	// under it.
	mutex_lock(&cp->ctl_lock);
	if (cp->gone) {
		mutex_unlock(&cp->ctl_lock);
		return -ENODEV;
	}
	switch (cmd) {
	case CP_IOCTL_ON:
		ret = cp_modem_on(cp);
		break;
	case CP_IOCTL_RESET:
		ret = cp_reset(cp);
		break;
	case CP_IOCTL_BOOT_ON:
		ret = cp_boot_on(cp);
		break;
	case CP_IOCTL_BOOT_DONE:
		/* The wait runs unlocked, so that the channels can open meanwhile. */
		mutex_unlock(&cp->ctl_lock);
		return cp_boot_done(cp);
	case CP_IOCTL_STATUS:
		// STATUS returns the state value itself as the ioctl result.
		ret = READ_ONCE(cp->state);
		break;
	case CP_IOCTL_DL_START:
		ret = cp_dl_start(cp);
		break;
	case CP_IOCTL_CHUNK:
		ret = cp_load_chunk(cp, arg);
		break;
	case CP_IOCTL_SECURITY:
		ret = cp_security(cp, arg);
		break;
	default:
		ret = -ENOTTY;
		break;
	}
	mutex_unlock(&cp->ctl_lock);
	return ret;
}

static ssize_t cp_boot_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct cp_dev *cp = cp_of_file(file);
	// The frame is zero-filled, so the up to three padding bytes after the payload go out as zero.
	u8 frame[BOOT_FRAME_MAX] = {};
	u32 w, r, len, rounded, i;
	s64 space;
	ssize_t ret = count;

	(void)ppos;
	if (READ_ONCE(cp->gone))
		return -ENODEV;
	if (READ_ONCE(cp->state) != CP_BOOTING)
		return -EPERM;
	// Empty writes and payloads over 64 bytes are refused.
	if (count < 1 || count > BOOT_PAYLOAD_MAX)
		return -EINVAL;
	// The header is two fixed bytes followed by the little-endian total length. A 5-byte payload
	// gives len 9 and rounded 12.
	len = (u32)count + 4;
	frame[0] = 0xfc;
	frame[1] = 0xd7;
	frame[2] = len & 0xff;
	frame[3] = len >> 8;
	if (copy_from_user(frame + 4, ubuf, count))
		return -EFAULT;
	rounded = (len + 3) & ~3u;

	mutex_lock(&cp->boot_tx_lock);
	/* Checked again under the lock that remove takes after setting it. */
	if (cp->gone) {
		ret = -ENODEV;
		goto out;
	}
	w = sbd_readl(cp, BOOT_TX_WP);
	r = sbd_readl(cp, BOOT_TX_RP);
	// Pointers outside the ring mean the shared memory is not in boot layout, so nothing is
	// written.
	if (w >= BOOT_TX_SIZE || r >= BOOT_TX_SIZE) {
		ret = -EIO;
		goto out;
	}
	// One byte is always left free so that full and empty differ; with r equal to w the space is
	// BOOT_TX_SIZE - 1. The sum runs in s64 because the ring size is not a power of two.
	space = (s64)r - w - 1;
	if (space < 0)
		space += BOOT_TX_SIZE;
	// There are no partial frames: either all rounded bytes fit or the write fails with -ENOSPC.
	if (space < rounded) {
		ret = -ENOSPC;
		goto out;
	}
	for (i = 0; i < rounded; i++)
		writeb(frame[i], cp->mem + CP_SBD_BASE + BOOT_TX_RING + (w + i) % BOOT_TX_SIZE);
	// Orders the frame bytes ahead of the new write pointer that publishes them.
	wmb();
	sbd_writel(cp, (w + rounded) % BOOT_TX_SIZE, BOOT_TX_WP);
	dev_info(cp->dev, "boot tx %*ph\n", (int)len, frame);
out:
	mutex_unlock(&cp->boot_tx_lock);
	return ret;
}

static u32 boot_header_len(u8 cfg)
{
	// The header length comes from the first byte: bit 1 gives 6, otherwise 4 plus bit 0. So 0xfc
	// gives 4, 0xfd gives 5 and 0xfe gives 6.
	return (cfg & 2) ? 6 : 4 + (cfg & 1);
}

static ssize_t cp_boot_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct cp_dev *cp = cp_of_file(file);
	u8 __iomem *ring;
	u8 frame[BOOT_FRAME_MAX];
	u32 w, r, len, hlen, adv, i, n;
	ssize_t ret;

	(void)ppos;
	if (READ_ONCE(cp->gone))
		return -ENODEV;
	if (READ_ONCE(cp->state) != CP_BOOTING)
		return -EPERM;

	mutex_lock(&cp->boot_rx_lock);
	ring = cp->mem + CP_SBD_BASE + BOOT_RX_RING;
	// Polls until the modem has published data (w differs from r), a signal arrives, or
	// BOOT_RX_POLLS sleeps have passed.
	for (i = 0;; i++) {
		/* Remove sets it, then waits for this lock: each poll looks. */
		if (cp->gone) {
			ret = -ENODEV;
			goto out;
		}
		w = sbd_readl(cp, BOOT_RX_WP);
		r = sbd_readl(cp, BOOT_RX_RP);
		if (w != r)
			break;
		if (i == BOOT_RX_POLLS) {
			dev_err(cp->dev, "boot rx timeout, tx %x/%x\n", sbd_readl(cp, BOOT_TX_WP),
				sbd_readl(cp, BOOT_TX_RP));
			ret = -ETIMEDOUT;
			goto out;
		}
		usleep_range(400, 600);
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			goto out;
		}
	}
	// Both pointers must be in range for the distance (w - r) % BOOT_RX_SIZE to hold. Because the
	// size is a power of two, that distance stays right across the wrap: w 0x10 and r 0x1ffff8
	// give 0x18.
	if (w >= BOOT_RX_SIZE || r >= BOOT_RX_SIZE) {
		ret = -EIO;
		goto out;
	}
	// Keeps the frame reads after the pointer reads.
	rmb();
	for (i = 0; i < 4; i++)
		frame[i] = readb(ring + (r + i) % BOOT_RX_SIZE);
	// The length is little-endian in bytes 2 and 3 and counts the header.
	len = frame[2] | (u32)frame[3] << 8;
	hlen = boot_header_len(frame[0]);
	/* A frame longer than what the modem has published is not all there. */
	if (frame[0] < 0xf8 || len > BOOT_FRAME_MAX || len < hlen || len > (w - r) % BOOT_RX_SIZE) {
		dev_err(cp->dev, "boot rx bad frame %*ph (%x/%x)\n", 4, frame, w, r);
		// A bad frame discards everything published, by moving the read pointer up to w.
		sbd_writel(cp, w, BOOT_RX_RP);
		ret = -EIO;
		goto out;
	}
	for (i = 4; i < len; i++)
		frame[i] = readb(ring + (r + i) % BOOT_RX_SIZE);
	// Bit 2 of the first byte means the frame is padded to a multiple of four in the ring. With
	// that bit set, len 9 advances r by 12; without it, by 9.
	adv = (frame[0] & 4) ? (len + 3) & ~3u : len;
	// The frame is fully read out before the read pointer releases its space to the modem.
	mb();
	sbd_writel(cp, (r + adv) % BOOT_RX_SIZE, BOOT_RX_RP);
	dev_info(cp->dev, "boot rx %*ph\n", (int)len, frame);
	// The frame is consumed even when count is smaller than its payload, and the rest is lost.
	n = min_t(u32, len - hlen, count);
	ret = copy_to_user(ubuf, frame + hlen, n) ? -EFAULT : (ssize_t)n;
out:
	mutex_unlock(&cp->boot_rx_lock);
	return ret;
}

/* Holds the record for as long as a file on the boot channel is open. */
static int cp_boot_open(struct inode *inode, struct file *file)
{
	(void)inode;
	cp_get(cp_of_file(file));
	return 0;
}

static int cp_boot_release(struct inode *inode, struct file *file)
{
	(void)inode;
	cp_put(cp_of_file(file));
	return 0;
}

static const struct file_operations cp_boot_fops = {
	.owner = THIS_MODULE,
	.read = cp_boot_read,
	.write = cp_boot_write,
	.unlocked_ioctl = cp_boot_ioctl,
	.open = cp_boot_open,
	.release = cp_boot_release,
};

// A snapshot taken without locks, so the fields may change between reads.
static ssize_t status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cp_dev *cp = (struct cp_dev *)dev_get_drvdata(dev);

	(void)attr;
	return sysfs_emit(buf,
			  "state %d pmu %d mem_ok %d ap_status 0x%08x cp_status 0x%08x msg 0x%04x count %llu "
			  "sbd %d ipc %d init_end %d rx %llu dropped %llu\n",
			  READ_ONCE(cp->state), cp_pmu_running(cp), cp->mem_ok,
			  readl(cp->mbox + CP_MBOX_AP_STATUS), readl(cp->mbox + CP_MBOX_CP_STATUS), cp->last_msg,
			  (unsigned long long)cp->msg_count, cp->sbd_built, cp->ipc_up, cp->init_end_sent,
			  (unsigned long long)cp->rx_frames, (unsigned long long)cp->rx_dropped);
}
static DEVICE_ATTR_RO(status);

static struct attribute *cp_attrs[] = {
	&dev_attr_status.attr,
	NULL,
};
ATTRIBUTE_GROUPS(cp);

static int exynos_cp_suspend(struct device *dev)
{
	struct cp_dev *cp = (struct cp_dev *)dev_get_drvdata(dev);

	// The modem is told about AP sleep and wake only while IPC is up.
	if (READ_ONCE(cp->ipc_up))
		cp_set_pda_active(cp, 0);
	return 0;
}

static int exynos_cp_resume(struct device *dev)
{
	struct cp_dev *cp = (struct cp_dev *)dev_get_drvdata(dev);

	if (READ_ONCE(cp->ipc_up))
		cp_set_pda_active(cp, 1);
	return 0;
}

static const struct dev_pm_ops exynos_cp_pm_ops = {
	SET_SYSTEM_SLEEP_PM_OPS(exynos_cp_suspend, exynos_cp_resume)
};

// The spare region is optional: only a reserved node at exactly CP_SPARE_PHYS that is large enough
// gets mapped. Otherwise spare stays NULL and probe carries on.
static void cp_map_spare(struct cp_dev *cp)
{
	struct device_node *np = of_find_node_by_path("/reserved-memory/modem_spare@d0000000");
	struct reserved_mem *rmem = np ? of_reserved_mem_lookup(np) : NULL;

	of_node_put(np);
	if (rmem && rmem->base == CP_SPARE_PHYS && rmem->size >= CP_SPARE_SIZE)
		cp->spare = (u8 __iomem *)devm_memremap(cp->dev, CP_SPARE_PHYS, CP_SPARE_SIZE, MEMREMAP_WC);
	if (IS_ERR_OR_NULL(cp->spare)) {
		cp->spare = NULL;
		dev_warn(cp->dev, "no modem_spare: no pktproc DL\n");
	}
}

static void cp_ws_unregister(void *ws)
{
	wakeup_source_unregister((struct wakeup_source *)ws);
}

static void cp_drop_ref(void *data)
{
	cp_put((struct cp_dev *)data);
}

static void cp_boot_deregister(void *data)
{
	misc_deregister(&((struct cp_dev *)data)->boot_misc);
}

static void cp_atb_deregister(void *data)
{
	struct cp_dev *cp = (struct cp_dev *)data;

	misc_deregister(&cp->atb_misc);
	// Purges atb_rxq only after the device node is gone.
	skb_queue_purge(&cp->atb_rxq);
}

static int exynos_cp_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *np;
	struct reserved_mem *rmem;
	struct cp_dev *cp;
	unsigned int val = 0;
	int ret;

	/* Open files may outlive the binding: the record is counted, not device-managed. */
	cp = (struct cp_dev *)kzalloc(sizeof(*cp), GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	// This is the probe's own reference. Because its release action is registered first, it is
	// dropped last, both at unbind and when a later probe step fails.
	atomic_set(&cp->refs, 1);
	ret = devm_add_action_or_reset(dev, cp_drop_ref, cp);
	if (ret)
		return ret;
	cp->dev = dev;
	mutex_init(&cp->ctl_lock);
	mutex_init(&cp->ul_lock);
	init_waitqueue_head(&cp->wq);
	mutex_init(&cp->cmd_lock);
	mutex_init(&cp->boot_tx_lock);
	mutex_init(&cp->boot_rx_lock);
	spin_lock_init(&cp->tx_lock);
	spin_lock_init(&cp->ps_lock);
	skb_queue_head_init(&cp->atb_rxq);
	init_waitqueue_head(&cp->atb_wq);
	/* Everything the handler wakes exists before the interrupt is requested. */
	cp_iod_init(cp);
	platform_set_drvdata(pdev, cp);

	cp->pmu = syscon_regmap_lookup_by_phandle(dev->of_node, "samsung,pmu-syscon");
	if (IS_ERR(cp->pmu))
		return dev_err_probe(dev, PTR_ERR(cp->pmu), "no PMU\n");
	cp->mbox = (u8 __iomem *)devm_platform_ioremap_resource_byname(pdev, "mailbox");
	if (IS_ERR(cp->mbox))
		return PTR_ERR(cp->mbox);
	cp->ap2cp_cfg = (u8 __iomem *)devm_platform_ioremap_resource_byname(pdev, "ap2cp-cfg");
	if (IS_ERR(cp->ap2cp_cfg))
		return PTR_ERR(cp->ap2cp_cfg);

	np = of_parse_phandle(dev->of_node, "memory-region", 0);
	if (!np)
		return dev_err_probe(dev, -EINVAL, "no memory-region\n");
	rmem = of_reserved_mem_lookup(np);
	of_node_put(np);
	if (!rmem)
		return dev_err_probe(dev, -EINVAL, "memory-region not reserved\n");
	// The carve-out must reach at least up to the end of the SBD window.
	if (rmem->size < CP_MEM_MIN)
		return dev_err_probe(dev, -EINVAL, "memory-region below 0x%x bytes\n", CP_MEM_MIN);
	cp->mem_phys = rmem->base;
	cp->mem_size = rmem->size;
	cp->mem = (u8 __iomem *)devm_memremap(dev, rmem->base, rmem->size, MEMREMAP_WC);
	if (IS_ERR_OR_NULL(cp->mem))
		return cp->mem ? PTR_ERR(cp->mem) : -ENOMEM;

	cp_map_spare(cp);

	cp->cp_ws = wakeup_source_register(dev, "cp_wakelock");
	if (!cp->cp_ws)
		return -ENOMEM;
	ret = devm_add_action_or_reset(dev, cp_ws_unregister, cp->cp_ws);
	if (ret)
		return ret;

	// All AP interrupts are masked and stale ones cleared before the handler exists. They are
	// unmasked one at a time once it has been requested.
	writel(CP_INT_AP_BITS, cp->mbox + CP_MBOX_MASK);
	writel(CP_INT_AP_BITS, cp->mbox + CP_MBOX_CLEAR);

	ret = cp_mbox_request(cp);
	if (ret)
		return ret;

	writel(readl(cp->mbox + CP_MBOX_MASK) & ~CP_INT_MSG, cp->mbox + CP_MBOX_MASK);
	writel(readl(cp->mbox + CP_MBOX_MASK) & ~CP_INT_STATUS, cp->mbox + CP_MBOX_MASK);
	writel(readl(cp->mbox + CP_MBOX_MASK) & ~CP_INT_WAKELOCK, cp->mbox + CP_MBOX_MASK);

	cp->boot_misc.minor = MISC_DYNAMIC_MINOR;
	cp->boot_misc.name = "umts_boot0";
	cp->boot_misc.fops = &cp_boot_fops;
	cp->boot_misc.parent = dev;
	ret = misc_register(&cp->boot_misc);
	if (ret)
		return ret;
	ret = devm_add_action_or_reset(dev, cp_boot_deregister, cp);
	if (ret)
		return ret;
	cp->atb_misc.minor = MISC_DYNAMIC_MINOR;
	cp->atb_misc.name = "umts_atbridge";
	cp->atb_misc.fops = &cp_atb_fops;
	cp->atb_misc.parent = dev;
	ret = misc_register(&cp->atb_misc);
	if (ret)
		return ret;
	ret = devm_add_action_or_reset(dev, cp_atb_deregister, cp);
	if (ret)
		return ret;
	cp->win = (u8 __iomem *)devm_ioremap(dev, CP_WINDOW_PHYS, 8);
	ret = cp_iod_register(cp);
	if (ret)
		return ret;
	cp_ps_register(cp);

	// The power state is only logged; probe leaves the modem as it is.
	regmap_read(cp->pmu, PMU_CP_STATUS, &val);
	dev_info(dev, "CP carve-out %pa + 0x%zx, PMU says %s\n", &cp->mem_phys, cp->mem_size,
		 (val & PMU_CP_RUN) ? "running" : "off");
	return 0;
}

static void exynos_cp_remove(struct platform_device *pdev)
{
	struct cp_dev *cp = (struct cp_dev *)platform_get_drvdata(pdev);

	/* No interrupt runs into what is torn down below. */
	writel(CP_INT_AP_BITS, cp->mbox + CP_MBOX_MASK);
	// disable_irq also waits for a running handler thread to finish.
	disable_irq(cp->irq);

	/*
	 * Every caller checks it under one of these locks, and again after each
	 * wait: once each lock has been held here, no one touches the hardware
	 * or the modem memory any more.
	 */
	WRITE_ONCE(cp->gone, true);
	// Every waiter is woken so that it sees gone.
	cp_iod_wake_all(cp);
	wake_up_all(&cp->wq);
	wake_up_all(&cp->atb_wq);
	mutex_lock(&cp->ctl_lock);
	mutex_unlock(&cp->ctl_lock);
	mutex_lock(&cp->boot_tx_lock);
	mutex_unlock(&cp->boot_tx_lock);
	mutex_lock(&cp->boot_rx_lock);
	mutex_unlock(&cp->boot_rx_lock);
	mutex_lock(&cp->ul_lock);
	mutex_unlock(&cp->ul_lock);

	// Teardown happens after the lock barrier. The misc devices and the probe's reference go
	// later, through the devm actions.
	cp_ps_unregister(cp);
	cp_atb_drop_port(cp);
	cp_iod_unregister(cp);
	cp_rx_free_all(cp);
	// Releases any wakelock the modem still held.
	if (cp->cp_wakelock) {
		cp->cp_wakelock = false;
		__pm_relax(cp->cp_ws);
	}
}

static const struct of_device_id exynos_cp_of_match[] = {
	{ .compatible = "samsung,modemkeeper" },
	{},
};
MODULE_DEVICE_TABLE(of, exynos_cp_of_match);

// dev_groups adds the status attribute, and the pm ops handle system sleep.
static struct platform_driver exynos_cp_driver = {
	.probe = exynos_cp_probe,
	.remove = exynos_cp_remove,
	.driver = {
		.name = "modemkeeper",
		.of_match_table = exynos_cp_of_match,
		.dev_groups = cp_groups,
		.pm = &exynos_cp_pm_ops,
	},
};
module_platform_driver(exynos_cp_driver);

MODULE_DESCRIPTION("Exynos 9820 CP (S5000AP modem) boot and control");
MODULE_LICENSE("GPL");
