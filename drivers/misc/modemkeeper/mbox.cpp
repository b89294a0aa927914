// The mailbox: the modem's messages, status changes and wakelock arrive on one
// interrupt; the AP answers through the message word and the raise register.
#include <linux/bits.h>
#include <linux/device.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/platform_device.h>
#include <linux/pm_wakeirq.h>
#include <linux/pm_wakeup.h>
#include <linux/time.h>
#include <linux/timekeeping.h>

#include "modemkeeper.h"

// Bit layout of a mailbox message word: bit 7 marks it valid, bit 6 marks a command, and the low
// six bits carry the command number. CP_CMD(2) gives 0xc2, and an incoming 0xc8 decodes in
// cp_mbox_irq to command 8, CP_CMD_START.
#define CP_MSG_VALID BIT(7)
#define CP_MSG_CMD BIT(6)
#define CP_MSG_CMD_MASK 0x3f
#define CP_CMD(n) (0xc0 | (n))

#define CP_CMD_INIT_START 1
#define CP_CMD_INIT_END 2
#define CP_CMD_CRASH 7
#define CP_CMD_START 8
#define CP_CMD_CRASH2 9
#define CP_CMD_SBD_READY 13

#define SBD_IPC_MAGIC 0xaa

/* A message word and its raise go out together, whoever sends. */
void cp_send_msg(struct cp_dev *cp, u32 msg)
{
	unsigned long flags;

	spin_lock_irqsave(&cp->tx_lock, flags);
	writel(msg, cp->mbox + CP_MBOX_AP2CP_MSG);
	writel(CP_RAISE_MSG, cp->mbox + CP_MBOX_RAISE);
	spin_unlock_irqrestore(&cp->tx_lock, flags);
}

// Sends INIT_END only once IPC is up and channels 0 and 2 of iod are both open. The end-of-init
// data is written on the first send only, but the command itself goes out again on every call that
// finds these conditions met.
void cp_try_init_end(struct cp_dev *cp)
{
	if (!cp->ipc_up || !atomic_read(&cp->iod[0].opens) || !atomic_read(&cp->iod[2].opens))
		return;
	if (!cp->init_end_sent)
		cp_write_init_end_data(cp);
	cp->init_end_sent = true;
	dev_info(cp->dev, "cmd 0x%02x -> CP\n", CP_CMD_INIT_END);
	cp_send_msg(cp, CP_CMD(CP_CMD_INIT_END));
}

// Handles CP_START. While IPC is already up it only retries INIT_END; otherwise it resets the
// shared words and boot pointers and sets ipc_up, which cp_boot_done waits for.
static void cp_cmd_start(struct cp_dev *cp)
{
	u8 __iomem *sbd = cp->mem + CP_SBD_BASE;
	u32 off;

	if (cp->ipc_up) {
		cp_try_init_end(cp);
		return;
	}
	// The magic and word 1 are cleared first and the boot pointers from BOOT_TX_WP to BOOT_RX_RP
	// zeroed, so the magic is written last, over pointers already cleared.
	writel(0, sbd + SBD_WORD1_OFF);
	writel(0, sbd + SBD_MAGIC_OFF);
	for (off = BOOT_TX_WP; off <= BOOT_RX_RP; off += 4)
		writel(0, sbd + off);
	writel(SBD_IPC_MAGIC, sbd + SBD_MAGIC_OFF);
	writel(1, sbd + SBD_WORD1_OFF);
	mb();
	// The read-back after the full barrier confirms that both words reached the shared memory. On
	// a mismatch ipc_up and the state stay as they were.
	if (readl(sbd + SBD_MAGIC_OFF) != SBD_IPC_MAGIC || readl(sbd + SBD_WORD1_OFF) != 1) {
		dev_err(cp->dev, "IPC magic did not stick\n");
		return;
	}
	cp->ipc_up = true;
	cp->state = CP_ONLINE;
	dev_info(cp->dev, "CP_START: online\n");
	cp_try_init_end(cp);
}

// Runs in the interrupt thread under cmd_lock, which serialises it against cp_reset, cp_boot_on
// and cp_dl_start.
static void cp_handle_cmd(struct cp_dev *cp, u32 cmd)
{
	switch (cmd) {
	case CP_CMD_INIT_START:
		cp->init_start = true;
		// A repeated INIT_START after the rings exist neither rebuilds them nor sends SBD_READY
		// again.
		if (cp->sbd_built)
			break;
		cp_sbd_build(cp);
		cp->sbd_built = true;
		dev_info(cp->dev, "cmd 0x%02x -> CP\n", CP_CMD_SBD_READY);
		cp_send_msg(cp, CP_CMD(CP_CMD_SBD_READY));
		break;
	case CP_CMD_CRASH:
	case CP_CMD_CRASH2:
		dev_err(cp->dev, "CP crashed (cmd 0x%02x), cp_status 0x%08x\n", cmd,
			readl(cp->mbox + CP_MBOX_CP_STATUS));
		// A crash drops IPC and the built rings, so data messages stop reaching cp_dl_pass and a
		// later CP_START runs the full start path. Every channel waiter is woken to see the new
		// state.
		cp->state = CP_CRASHED;
		cp->ipc_up = false;
		cp->sbd_built = false;
		cp_iod_wake_all(cp);
		break;
	case CP_CMD_START:
		cp_cmd_start(cp);
		break;
	default:
		dev_info(cp->dev, "unhandled CP cmd 0x%02x\n", cmd);
		break;
	}
}

static void cp_wakelock_changed(struct cp_dev *cp)
{
	// Only a change of the status bit calls __pm_stay_awake or __pm_relax, which keeps the two
	// calls balanced against cp_wakelock. cp_reset and remove release the hold through the same
	// flag.
	bool held = readl(cp->mbox + CP_MBOX_CP_STATUS) & CP_CP_STATUS_WAKELOCK;

	if (held == cp->cp_wakelock)
		return;
	cp->cp_wakelock = held;
	if (held)
		__pm_stay_awake(cp->cp_ws);
	else
		__pm_relax(cp->cp_ws);
	dev_dbg(cp->dev, "CP wakelock %s\n", held ? "held" : "released");
}

static irqreturn_t cp_mbox_irq(int irq, void *data)
{
	struct cp_dev *cp = (struct cp_dev *)data;
	unsigned int ms;
	u32 pending, msg;

	(void)irq;
	// Only raised, unmasked AP bits count. If none is left, IRQ_NONE reports that the interrupt
	// was not this device's.
	pending = readl(cp->mbox + CP_MBOX_STATUS) & ~readl(cp->mbox + CP_MBOX_MASK) & CP_INT_AP_BITS;
	if (!pending)
		return IRQ_NONE;
	// Acknowledges exactly the bits that are handled below.
	writel(pending, cp->mbox + CP_MBOX_CLEAR);

	if (pending & CP_INT_MSG) {
		msg = readl(cp->mbox + CP_MBOX_CP2AP_MSG);
		cp->last_msg = msg;
		cp->msg_count++;
		dev_dbg(cp->dev, "CP2AP msg 0x%04x\n", msg);
		if (msg & CP_MSG_VALID) {
			// cmd_lock is a mutex, which works here because cp_mbox_request installs this as the
			// threaded handler. Data messages reach cp_dl_pass only once the rings are built.
			mutex_lock(&cp->cmd_lock);
			if (msg & CP_MSG_CMD)
				cp_handle_cmd(cp, msg & CP_MSG_CMD_MASK);
			else if (cp->sbd_built)
				cp_dl_pass(cp);
			mutex_unlock(&cp->cmd_lock);
		}
	}
	if (pending & CP_INT_STATUS)
		dev_dbg(cp->dev, "CP2AP status 0x%08x\n", readl(cp->mbox + CP_MBOX_CP_STATUS));
	if (pending & CP_INT_WAKELOCK) {
		mutex_lock(&cp->cmd_lock);
		cp_wakelock_changed(cp);
		mutex_unlock(&cp->cmd_lock);
	}
	// The wake hold of wake_ms follows messages only, so status and wakelock changes do not extend
	// it. A wake_ms of 0 turns the hold off.
	ms = cp_wake_ms();
	if ((pending & CP_INT_MSG) && ms)
		pm_wakeup_dev_event(cp->dev, ms, false);
	// Wakes cp_boot_done and any other waiter on wq after every handled interrupt.
	wake_up_all(&cp->wq);
	return IRQ_HANDLED;
}

static void cp_clear_wake_irq(void *dev)
{
	dev_pm_clear_wake_irq((struct device *)dev);
}

int cp_mbox_request(struct cp_dev *cp)
{
	struct platform_device *pdev = to_platform_device(cp->dev);
	int ret;

	cp->irq = platform_get_irq(pdev, 0);
	if (cp->irq < 0)
		return cp->irq;
	// There is no hard handler, and IRQF_ONESHOT keeps the line masked until cp_mbox_irq returns
	// in its thread.
	ret = devm_request_threaded_irq(cp->dev, cp->irq, NULL, cp_mbox_irq, IRQF_ONESHOT, dev_name(cp->dev), cp);
	if (ret)
		return ret;
	ret = devm_device_init_wakeup(cp->dev);
	if (ret)
		return ret;
	ret = dev_pm_set_wake_irq(cp->dev, cp->irq);
	if (ret)
		return ret;
	/* A failed probe must not leave the wake interrupt behind. */
	return devm_add_action_or_reset(cp->dev, cp_clear_wake_irq, cp->dev);
}

void cp_set_pda_active(struct cp_dev *cp, int active)
{
	struct timespec64 ts;
	struct tm tm;
	u32 v;

	ktime_get_real_ts64(&ts);
	time64_to_tm(ts.tv_sec, 0, &tm);
	// Seconds within the hour go in bits 20 and up, and microseconds in the low 20 bits (at most
	// 999999, below 2^20). At 10:34:56.789012 UTC the word is (34*60+56)<<20 | 789012, that is
	// 2096<<20 | 789012.
	writel((u32)(tm.tm_min * 60 + tm.tm_sec) << 20 | (u32)(ts.tv_nsec / 1000), cp->mbox + CP_MBOX_AP_TIME);
	v = readl(cp->mbox + CP_MBOX_AP_STATUS);
	// Only the ACTIVE bit of AP status changes. The new value is then signalled through
	// CP_RAISE_SLEEP.
	v = active ? v | CP_AP_STATUS_ACTIVE : v & ~CP_AP_STATUS_ACTIVE;
	writel(v, cp->mbox + CP_MBOX_AP_STATUS);
	writel(CP_RAISE_SLEEP, cp->mbox + CP_MBOX_RAISE);
	dev_dbg(cp->dev, "pda_active %d\n", active);
}
