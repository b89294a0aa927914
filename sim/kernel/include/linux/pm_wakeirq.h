/*
 * Declares the calls that tie a wake-up interrupt to a device or clear it.
 */
#pragma once
struct device;
int dev_pm_set_wake_irq(struct device *dev, int irq);
int dev_pm_set_dedicated_wake_irq(struct device *dev, int irq);
void dev_pm_clear_wake_irq(struct device *dev);
int devm_pm_set_wake_irq(struct device *dev, int irq);
