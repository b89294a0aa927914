// The kernel image's RTC driver, as far as the alarm goes: it takes the alarm
// interrupt and arms it for wakeup while the system sleeps.
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/pm_wakeup.h>
#include <linux/irq.h>

#include "core/boot_hooks.h"

namespace {

constexpr u32 INTP = 0x30;
// The bit of the pending register that the alarm sets.
constexpr u32 INTP_ALM = 1u << 1;
constexpr u32 RTCALM = 0x50;
constexpr u32 RTCALM_ALMEN = 1u << 6;

// wake_en records whether suspend turned on wake for the alarm interrupt, so that resume undoes
// only that.
struct s3c_rtc {
	void __iomem *base;
	int irq_alarm;
	bool wake_en;
};

irqreturn_t s3c_rtc_alarmirq(int, void *id)
{
	auto *info = static_cast<struct s3c_rtc *>(id);
	// Acknowledges the alarm by writing its bit back to the pending register; nothing else is done
	// on an alarm.
	writel(INTP_ALM, (char __iomem *)info->base + INTP);
	return IRQ_HANDLED;
}

int s3c_rtc_probe(struct platform_device *pdev)
{
	auto *info = static_cast<struct s3c_rtc *>(devm_kzalloc(&pdev->dev, sizeof(struct s3c_rtc), GFP_KERNEL));
	if (!info)
		return -ENOMEM;
	info->base = devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(info->base))
		return PTR_ERR(info->base);
	info->irq_alarm = platform_get_irq(pdev, 0);
	if (info->irq_alarm < 0)
		return info->irq_alarm;
	int ret = devm_request_irq(&pdev->dev, info->irq_alarm, s3c_rtc_alarmirq, 0, "s3c2410-rtc alarm", info);
	if (ret)
		return ret;
	platform_set_drvdata(pdev, info);
	// Writes only the enable bit, so every other bit of the alarm register ends up clear.
	writel(RTCALM_ALMEN, (char __iomem *)info->base + RTCALM);
	// Marks the device as wakeup-capable; the suspend path checks that policy.
	return devm_device_init_wakeup(&pdev->dev);
}

int s3c_rtc_suspend(struct device *dev)
{
	auto *info = static_cast<struct s3c_rtc *>(dev_get_drvdata(dev));
	// wake_en is set only if the policy allows wakeup and enable_irq_wake succeeded, so resume
	// does not undo a failed enable.
	if (device_may_wakeup(dev) && !enable_irq_wake(info->irq_alarm))
		info->wake_en = true;
	return 0;
}

int s3c_rtc_resume(struct device *dev)
{
	auto *info = static_cast<struct s3c_rtc *>(dev_get_drvdata(dev));
	if (info->wake_en) {
		disable_irq_wake(info->irq_alarm);
		info->wake_en = false;
	}
	return 0;
}

const struct dev_pm_ops s3c_rtc_pm_ops = {
	SYSTEM_SLEEP_PM_OPS(s3c_rtc_suspend, s3c_rtc_resume),
};

const struct of_device_id s3c_rtc_dt_match[] = {
	{.compatible = "samsung,s3c6410-rtc"},
	{},
};

struct platform_driver s3c_rtc_driver = {
	.probe = s3c_rtc_probe,
	.driver = {.name = "s3c-rtc", .of_match_table = s3c_rtc_dt_match, .pm = &s3c_rtc_pm_ops},
};

vesk::BootHook builtin(40, [] { platform_driver_register(&s3c_rtc_driver); });

} // namespace
