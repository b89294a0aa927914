/*
 * motionhub: the BCM4775 sensor hub on SPI. One kernel thread boots the hub,
 * serves its request line and reboots it when transfers fail or it stops
 * answering.
 */
#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/gpio/consumer.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/kthread.h>
#include <linux/freezer.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/platform_device.h>
#include <linux/pm.h>
#include <linux/pm_runtime.h>
#include <linux/pm_wakeup.h>
#include <linux/regulator/consumer.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/timekeeping.h>

#include "motionhub.h"

// Read at each use and writable at runtime (0644). When true, suspend pulses ap-sleep low for
// about 1 ms, and the thread sends SHUB_CMD_RESUME after each resume.
static bool ap_sleep_signal = true;
module_param(ap_sleep_signal, bool, 0644);
MODULE_PARM_DESC(ap_sleep_signal, "Tell the hub about suspend and resume the way stock does");

#define SHUB_CMD_RESUME 0xD3
#define SHUB_READ_BURST 32
#define SHUB_FAILURE_LIMIT 10
#define SHUB_BOOT_ATTEMPTS 3
#define SHUB_RESET_PAUSE_MS 3000
// About 2 s in nanoseconds: a first failed transfer within this span after a resume makes the hub
// reboot.
#define SHUB_RESUME_WINDOW_NS 1999999999LL
// Bytes of the controller's registers that get mapped; every offset in shub_ctl_regs must stay
// below this size.
#define SHUB_CTL_MAP 256
#define SHUB_REG_TEXT 160
#define SHUB_CLK_TEXT 320
#define SHUB_CLK_ANCESTORS 3

static const u32 shub_ctl_regs[] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x20, 0x28, 0xC4, 0xC8};

// Sets kicked before the wake-up so that the waiter's condition sees it. This is called from
// shub_irq in interrupt context.
void shub_kick(struct shub *sh)
{
	sh->kicked = 1;
	wake_up(&sh->kick);
}

// A rising edge on host_req only wakes the thread; all SPI work happens there.
static irqreturn_t shub_irq(int irq, void *data)
{
	shub_kick((struct shub *)data);
	return IRQ_HANDLED;
}

/* The SPI controller's own device: the one that runtime PM powers. */
static struct device *shub_ctl_dev(struct shub *sh)
{
	return sh->spi->controller->dev.parent;
}

// Appends to the string already in buf the clock and up to three ancestors, as " | name rate <
// parent rate …", with " off" after a disabled clock. It stops at a NULL clock or a full buffer.
static void shub_clk_text(char *buf, size_t size, struct clk *clk)
{
	size_t n = strlen(buf);

	for (int i = 0; clk && i <= SHUB_CLK_ANCESTORS && n < size; i++) {
		n += scnprintf(buf + n, size - n, "%s%s %lu%s", i ? " < " : " | ", __clk_get_name(clk),
			       clk_get_rate(clk), __clk_is_enabled(clk) ? "" : " off");
		clk = clk_get_parent(clk);
	}
}

static void shub_diag(struct shub *sh, s64 ms)
{
	struct device *ctl = shub_ctl_dev(sh);
	char regs[SHUB_REG_TEXT + 1] = "";
	char clks[SHUB_CLK_TEXT + 1] = "";

	// Reads the registers only when runtime PM says the controller is active and grants a
	// reference. The reference is then dropped with autosuspend.
	if (sh->ctl_regs && pm_runtime_get_if_active(ctl) > 0) {
		size_t n = 0;
		for (size_t i = 0; i < ARRAY_SIZE(shub_ctl_regs); i++)
			n += scnprintf(regs + n, sizeof(regs) - n, " %02x=%08x", shub_ctl_regs[i],
				       readl((u8 __iomem *)sh->ctl_regs + shub_ctl_regs[i]));
		pm_runtime_mark_last_busy(ctl);
		pm_runtime_put_autosuspend(ctl);
	} else {
		scnprintf(regs, sizeof(regs), " (not active)");
	}
	shub_clk_text(clks, sizeof(clks), sh->ctl_clk);
	shub_clk_text(clks, sizeof(clks), sh->ctl_busclk);
	dev_info(&sh->spi->dev, "%s %lld ms after resume: rpm %d (suspend %d, resume %d) use %d%s%s%s\n",
		 "first failed transfer", ms, ctl->power.runtime_status, sh->rpm_at_suspend, sh->rpm_at_resume,
		 ctl->power.usage_count, ctl->power.needs_force_resume ? " nfr" : "", regs, clks);
}

// Tracks runs of failed transfers. A success ends the run and logs the recovery. The first failure
// of a run logs diagnostics. If that failure comes within the resume window after a resume, it
// holds the wakeup source, sets reset_request and raises failures to SHUB_FAILURE_LIMIT, which
// makes shub_serve reboot the hub.
void shub_ctl_watch(struct shub *sh, int result)
{
	ktime_t now = ktime_get();

	if (result >= 0) {
		if (sh->failures)
			dev_info(&sh->spi->dev, "transfers work again after %u failed\n", sh->failures);
		sh->failures = 0;
		return;
	}
	// Only the first failure of a run reaches the diagnostics, so a dead link logs once per run.
	if (++sh->failures != 1)
		return;
	s64 since = ktime_sub(now, sh->resume_time);
	shub_diag(sh, since / NSEC_PER_MSEC);
	// With resume_count at zero there has been no resume, so since only measures time from boot
	// and is ignored.
	if (sh->resume_count && since <= SHUB_RESUME_WINDOW_NS) {
		dev_info(&sh->spi->dev, "failed %lld ms after resume %u (%u of them so far), rebooting the hub\n",
			 since / NSEC_PER_MSEC, sh->resume_count, ++sh->resume_reboots);
		// Keeps the system awake until a boot ends; shub_boot or shub_thread giving up releases
		// it.
		__pm_stay_awake(sh->ws);
		sh->reset_request = true;
		sh->failures = SHUB_FAILURE_LIMIT;
	}
}

static bool shub_any_enabled(struct shub *sh)
{
	for (int i = 0; i < SHUB_NR_SENSORS; i++)
		if (sh->sensors[i].enabled)
			return true;
	return false;
}

// Under io_lock it reads up to 32 times. After the first read it goes on only while the last read
// returned more than 0 or host_req is still high, and it stops as soon as a reset is requested.
static void shub_read_burst(struct shub *sh)
{
	int ret;

	mutex_lock(&sh->io_lock);
	ret = shub_ssi_read(sh);
	shub_ctl_watch(sh, ret);
	for (int i = 1; i < SHUB_READ_BURST && !sh->reset_request; i++) {
		if (ret <= 0 && !gpiod_get_value_cansleep(sh->host_req))
			break;
		ret = shub_ssi_read(sh);
		shub_ctl_watch(sh, ret);
	}
	mutex_unlock(&sh->io_lock);
}

/* Serves the hub until it needs a reboot (1) or the thread is to stop (0). */
static int shub_serve(struct shub *sh)
{
	struct device *dev = &sh->spi->dev;

	for (;;) {
		if (kthread_should_stop())
			return 0;
		bool busy = shub_any_enabled(sh);
		// The wait timeout: with the IRQ, 100 ms if any sensor is enabled and 1000 ms otherwise;
		// when polling without it, 10 ms and 200 ms.
		unsigned int ms = sh->irq > 0 ? (busy ? 100 : 1000) : (busy ? 10 : 200);
		wait_event_freezable_timeout(sh->kick,
					     sh->kicked || sh->hub_stuck || sh->reset_request || sh->resumed ||
						     kthread_should_stop(),
					     msecs_to_jiffies(ms));
		// Cleared after waking so that the next wait sleeps until a new kick.
		sh->kicked = 0;

		if (sh->resumed) {
			sh->resumed = false;
			if (ap_sleep_signal) {
				int ret = ssp_cmd(sh, SHUB_CMD_RESUME, true, NULL, NULL, 0);
				// -EAGAIN is not counted as a failure.
				if (ret != -EAGAIN)
					shub_ctl_watch(sh, ret);
			}
		}
		if (sh->failures >= SHUB_FAILURE_LIMIT || sh->reset_request) {
			// link_ready is cleared under io_lock so it stays consistent for the other holders of
			// the lock.
			mutex_lock(&sh->io_lock);
			sh->link_ready = false;
			mutex_unlock(&sh->io_lock);
			sh->hub_stuck = false;
			sh->timeouts = 0;
			sh->failures = 0;
			if (!sh->reset_request)
				dev_warn(dev, "SPI transfers failing, resetting the bus and the hub\n");
			// Pauses 3 s before the reboot and wakes early only for a stop request.
			wait_event_freezable_timeout(sh->kick, kthread_should_stop(),
						     msecs_to_jiffies(SHUB_RESET_PAUSE_MS));
			return kthread_should_stop() ? 0 : 1;
		}
		if (sh->hub_stuck) {
			dev_warn(dev, "hub stopped answering, rebooting it\n");
			sh->hub_stuck = false;
			sh->timeouts = 0;
			return 1;
		}
		// This also runs after a timeout, so without an IRQ the hub is polled.
		shub_read_burst(sh);
	}
}

// Boots the hub and serves it until a reboot is needed, then boots again. A failed boot is retried
// up to SHUB_BOOT_ATTEMPTS times in all. After that it clears reset_request, releases the wakeup
// source, completes boot_done so that waiters do not hang, and sleeps until the next resume or a
// stop request.
static int shub_thread(void *data)
{
	struct shub *sh = (struct shub *)data;
	int attempt = 0;

	set_freezable();
	for (;;) {
		if (!shub_boot(sh)) {
			if (!shub_serve(sh))
				return 0;
			// A working boot starts the attempt count over.
			attempt = 0;
			continue;
		}
		mutex_lock(&sh->io_lock);
		sh->link_ready = false;
		mutex_unlock(&sh->io_lock);
		if (attempt < SHUB_BOOT_ATTEMPTS - 1 && !kthread_should_stop()) {
			attempt++;
			continue;
		}
		dev_err(&sh->spi->dev, "giving up after %d boot attempts, trying again after the next resume\n",
			attempt + 1);
		sh->reset_request = false;
		__pm_relax(sh->ws);
		complete_all(&sh->boot_done);
		// Cleared before the wait, so only a resume that comes after giving up restarts the boot.
		sh->resumed = false;
		(void)wait_event_freezable(sh->kick, sh->resumed || kthread_should_stop());
		if (kthread_should_stop())
			return 0;
		attempt = 0;
	}
}

// Maps the first 256 bytes of the SPI controller's first memory resource and looks up its "spi"
// and "spi_busclk0" clocks, for diagnostics only. Any piece not found stays NULL, and shub_diag
// does without it.
static void shub_ctl_setup(struct shub *sh)
{
	struct device *ctl = shub_ctl_dev(sh);

	if (!ctl || !dev_is_platform(ctl))
		return;
	struct resource *res = platform_get_resource(to_platform_device(ctl), IORESOURCE_MEM, 0);
	if (res)
		sh->ctl_regs = devm_ioremap(&sh->spi->dev, res->start, SHUB_CTL_MAP);
	struct clk *clk = of_clk_get_by_name(ctl->of_node, "spi");
	sh->ctl_clk = IS_ERR(clk) ? NULL : clk;
	clk = of_clk_get_by_name(ctl->of_node, "spi_busclk0");
	sh->ctl_busclk = IS_ERR(clk) ? NULL : clk;
}

// Undoes shub_ctl_setup and leaves alone any piece that is NULL.
static void shub_ctl_release(struct shub *sh)
{
	if (sh->ctl_busclk)
		clk_put(sh->ctl_busclk);
	if (sh->ctl_clk)
		clk_put(sh->ctl_clk);
	sh->ctl_busclk = NULL;
	sh->ctl_clk = NULL;
	if (sh->ctl_regs)
		devm_iounmap(&sh->spi->dev, sh->ctl_regs);
	sh->ctl_regs = NULL;
}

static int shub_probe(struct spi_device *spi)
{
	struct device *dev = &spi->dev;
	struct shub *sh;
	int ret;

	sh = (struct shub *)devm_kzalloc(dev, sizeof(*sh), GFP_KERNEL);
	if (!sh)
		return -ENOMEM;
	sh->spi = spi;
	spi_set_drvdata(spi, sh);
	mutex_init(&sh->io_lock);
	mutex_init(&sh->state_lock);
	INIT_LIST_HEAD(&sh->pending);
	init_waitqueue_head(&sh->kick);
	init_completion(&sh->boot_done);
	INIT_DELAYED_WORK(&sh->idle_work, shub_idle_work);
	INIT_WORK(&sh->compass_work, shub_compass_work);

	// The CRC table is built before the self-test further down uses it.
	tl_crc_init();

	// Pairs each pointer with the size at the same index. Only spi_tx and spi_rx, the first two,
	// get GFP_DMA. All are devm, so an early return frees them.
	u8 **bufs[] = {&sh->spi_tx, &sh->spi_rx, &sh->frame_buf, &sh->rpc_buf, &sh->ssp_buf,
		       &sh->patch_buf, &sh->rx_backlog, &sh->rx_work, &sh->ssp_rx};
	const size_t sizes[] = {SHUB_SPI_BUF, SHUB_SPI_BUF, SHUB_FRAME_BUF, SHUB_ITEM_BUF, SHUB_ITEM_BUF,
				SHUB_ITEM_BUF, SHUB_RX_BUF, SHUB_RX_BUF, SHUB_SSP_BUF};
	for (size_t i = 0; i < ARRAY_SIZE(bufs); i++) {
		*bufs[i] = (u8 *)devm_kzalloc(dev, sizes[i], i < 2 ? GFP_KERNEL | GFP_DMA : GFP_KERNEL);
		if (!*bufs[i])
			return -ENOMEM;
	}
	// Must come after ssp_rx has been allocated above.
	ssp_rx_reset(sh);

	sh->pwr_en = devm_gpiod_get(dev, "pwr-en", GPIOD_OUT_LOW);
	sh->mcu_req = devm_gpiod_get(dev, "mcu-req", GPIOD_OUT_LOW);
	sh->mcu_resp = devm_gpiod_get(dev, "mcu-resp", GPIOD_IN);
	sh->ap_sleep = devm_gpiod_get(dev, "ap-sleep", GPIOD_OUT_HIGH);
	sh->host_req = devm_gpiod_get(dev, "host-req", GPIOD_IN);
	struct gpio_desc *lines[] = {sh->pwr_en, sh->mcu_req, sh->mcu_resp, sh->ap_sleep, sh->host_req};
	for (size_t i = 0; i < ARRAY_SIZE(lines); i++) {
		if (!IS_ERR(lines[i]))
			continue;
		/* A controller that is not bound yet is worth waiting for. */
		ret = PTR_ERR(lines[i]) == -EPROBE_DEFER ? -EPROBE_DEFER : -EINVAL;
		return dev_err_probe(dev, ret, "missing GPIOs\n");
	}

	sh->vdd = devm_regulator_get(dev, "vdd");
	if (IS_ERR(sh->vdd))
		return PTR_ERR(sh->vdd);
	// Enabled by hand, so every later failure must go through err_vdd, and remove disables it.
	ret = regulator_enable(sh->vdd);
	if (ret)
		return ret;

	spi->mode = SPI_MODE_3;
	spi->bits_per_word = 8;
	ret = spi_setup(spi);
	if (ret)
		goto err_vdd;

	if (!tl_crc_selftest())
		dev_warn(dev, "TL CRC self-test failed\n");

	ret = shub_add_sensors(sh);
	if (ret)
		goto err_vdd;

	shub_ctl_setup(sh);

	sh->ws = wakeup_source_register(dev, "motionhub-reset");
	if (!sh->ws) {
		ret = -ENOMEM;
		goto err_ctl;
	}

	// If host_req has no IRQ or the request fails, irq stays 0 and shub_serve polls at the shorter
	// intervals.
	sh->irq = gpiod_to_irq(sh->host_req);
	if (sh->irq > 0) {
		ret = devm_request_irq(dev, sh->irq, shub_irq, IRQF_TRIGGER_RISING, "motionhub", sh);
		if (ret) {
			dev_warn(dev, "no HOST_REQ irq (%d), polling\n", ret);
			sh->irq = 0;
		}
	}

	// The thread runs only after wake_up_process, once every field has been set.
	sh->thread = kthread_create(shub_thread, sh, "motionhub");
	if (IS_ERR(sh->thread)) {
		ret = PTR_ERR(sh->thread);
		wakeup_source_unregister(sh->ws);
		goto err_ctl;
	}
	wake_up_process(sh->thread);
	return 0;

err_ctl:
	shub_ctl_release(sh);
err_vdd:
	regulator_disable(sh->vdd);
	return ret;
}

// The order is: refuse IIO callers, wake sensor waiters, stop the thread, cancel the work items,
// then power the hub down and release the resources.
static void shub_remove(struct spi_device *spi)
{
	struct shub *sh = (struct shub *)spi_get_drvdata(spi);

	/* The IIO devices go only after remove: refuse their callers from now on. */
	mutex_lock(&sh->state_lock);
	sh->removing = true;
	mutex_unlock(&sh->state_lock);
	for (int i = 0; i < SHUB_NR_SENSORS; i++)
		if (sh->sensors[i].shub)
			wake_up(&sh->sensors[i].wq);
	// Wakes the thread and waits for it; every wait in the thread includes kthread_should_stop in
	// its condition.
	kthread_stop(sh->thread);
	cancel_work_sync(&sh->compass_work);
	cancel_delayed_work_sync(&sh->idle_work);
	gpiod_set_value_cansleep(sh->mcu_req, 0);
	gpiod_set_value_cansleep(sh->pwr_en, 0);
	regulator_disable(sh->vdd);
	shub_ctl_release(sh);
	wakeup_source_unregister(sh->ws);
}

// Records the controller's runtime PM status for shub_diag. The pulse on ap_sleep lasts about 1
// ms.
static int shub_suspend(struct device *dev)
{
	struct shub *sh = (struct shub *)dev_get_drvdata(dev);

	sh->rpm_at_suspend = shub_ctl_dev(sh)->power.runtime_status;
	if (ap_sleep_signal) {
		gpiod_set_value_cansleep(sh->ap_sleep, 0);
		usleep_range(1000, 1100);
		gpiod_set_value_cansleep(sh->ap_sleep, 1);
	}
	return 0;
}

// The resume time and count feed the window check in shub_ctl_watch. resumed wakes the thread
// either to send the resume command or to retry a boot it gave up on.
static int shub_resume(struct device *dev)
{
	struct shub *sh = (struct shub *)dev_get_drvdata(dev);

	sh->rpm_at_resume = shub_ctl_dev(sh)->power.runtime_status;
	sh->resume_time = ktime_get();
	sh->resume_count++;
	gpiod_set_value_cansleep(sh->ap_sleep, 1);
	sh->resumed = true;
	wake_up(&sh->kick);
	return 0;
}

static const struct dev_pm_ops shub_pm = {
	SYSTEM_SLEEP_PM_OPS(shub_suspend, shub_resume)
};

static const struct of_device_id shub_of_match[] = {
	{.compatible = "brcm,motionhub"},
	{},
};
MODULE_DEVICE_TABLE(of, shub_of_match);

static const struct spi_device_id shub_spi_id[] = {
	{"motionhub", 0},
	{},
};
MODULE_DEVICE_TABLE(spi, shub_spi_id);

static struct spi_driver shub_driver = {
	.id_table = shub_spi_id,
	.probe = shub_probe,
	.remove = shub_remove,
	.driver = {
		.name = "motionhub",
		.of_match_table = shub_of_match,
		.pm = &shub_pm,
	},
};
module_spi_driver(shub_driver);

MODULE_DESCRIPTION("Broadcom BCM4775 sensor hub (Samsung SSP)");
MODULE_LICENSE("GPL");
MODULE_FIRMWARE("brcm/motionhub.patch");
