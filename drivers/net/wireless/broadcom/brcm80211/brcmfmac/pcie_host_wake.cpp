// The host-wake line: a GPIO input from the chip, named by a module
// parameter, whose interrupt wakes the system while the chip sits in D3 with
// wake-on-WLAN on. Set up once per probe; armed at D3 entry, disarmed at D3
// exit; the handler disables a level line before it can fire again.
#include <linux/gpio/consumer.h>
#include <linux/gpio/machine.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/pm_wakeup.h>
#include <linux/slab.h>

#include <cstring>

#include "bus.h"
#include "debug.h"
#include "pcie.h"

#define BRCMF_HOST_WAKE_EVENT_MS 500

static char *host_wake;
module_param(host_wake, charp, 0444);
MODULE_PARM_DESC(host_wake, "Host-wake GPIO as <gpiochip label>:<line>");

static irqreturn_t brcmf_pcie_host_wake_isr(int irq, void *arg)
{
	struct brcmf_pciedev_info *devinfo = static_cast<struct brcmf_pciedev_info *>(arg);

	/* A level line stays high until D0: only one side disables it. */
	if (atomic_xchg(&devinfo->host_wake_armed, 0))
		disable_irq_nosync(irq);
	pm_wakeup_dev_event(&devinfo->pdev->dev, BRCMF_HOST_WAKE_EVENT_MS, true);
	return IRQ_HANDLED;
}

void brcmf_pcie_host_wake_setup(struct brcmf_pciedev_info *devinfo, struct brcmf_bus *bus)
{
	struct device *dev = &devinfo->pdev->dev;
	struct gpiod_lookup_table *table;
	const char *colon;
	unsigned int line;
	char *label;
	int irq, ret;

	if (!host_wake || !host_wake[0])
		return;
	colon = strrchr(host_wake, ':');
	/* the table keeps the line in 16 bits: a larger number is no line */
	if (!colon || colon == host_wake || kstrtouint(colon + 1, 0, &line) || line > U16_MAX) {
		brcmf_err("host_wake=%s: expected <gpiochip label>:<line>\n", host_wake);
		return;
	}
	label = kstrndup(host_wake, (size_t)(colon - host_wake), GFP_KERNEL);
	table = static_cast<struct gpiod_lookup_table *>(
		kzalloc(sizeof(*table) + 2 * sizeof(struct gpiod_lookup), GFP_KERNEL));
	if (!label || !table) {
		kfree(label);
		kfree(table);
		return;
	}
	table->dev_id = pci_name(devinfo->pdev);
	table->table[0].key = label;
	table->table[0].chip_hwnum = (u16)line;
	table->table[0].con_id = "host-wake";
	table->table[0].idx = 0;
	table->table[0].flags = GPIO_ACTIVE_HIGH;
	gpiod_add_lookup_table(table);
	devinfo->host_wake_lookup = table;

	devinfo->host_wake_gpio = gpiod_get(dev, "host-wake", GPIOD_IN);
	if (IS_ERR(devinfo->host_wake_gpio)) {
		ret = (int)PTR_ERR(devinfo->host_wake_gpio);
		goto fail;
	}
	irq = gpiod_to_irq(devinfo->host_wake_gpio);
	if (irq < 0) {
		ret = irq;
		goto fail;
	}
	ret = request_threaded_irq((unsigned int)irq, brcmf_pcie_host_wake_isr, NULL,
				   IRQF_TRIGGER_HIGH | IRQF_NO_AUTOEN, "brcmf_host_wake", devinfo);
	if (ret)
		goto fail;
	ret = device_wakeup_enable(dev);
	if (ret) {
		/* not a wakeup source: nothing to take back but the interrupt */
		free_irq((unsigned int)irq, devinfo);
		goto fail;
	}
	ret = irq_set_irq_wake((unsigned int)irq, 1);
	if (ret) {
		/* off the wake list already: only the wakeup source goes back */
		device_wakeup_disable(dev);
		free_irq((unsigned int)irq, devinfo);
		goto fail;
	}
	devinfo->host_wake_irq = irq;
	bus->host_wake_available = true;
	brcmf_info("host wake on %s (IRQ %d)\n", host_wake, irq);
	return;

fail:
	brcmf_err("host_wake=%s: %d, the link drops in suspend\n", host_wake, ret);
	brcmf_pcie_host_wake_free(devinfo);
}

void brcmf_pcie_host_wake_free(struct brcmf_pciedev_info *devinfo)
{
	if (devinfo->host_wake_irq > 0) {
		irq_set_irq_wake((unsigned int)devinfo->host_wake_irq, 0);
		free_irq((unsigned int)devinfo->host_wake_irq, devinfo);
		device_wakeup_disable(&devinfo->pdev->dev);
		devinfo->host_wake_irq = 0;
	}
	if (!IS_ERR_OR_NULL(devinfo->host_wake_gpio))
		gpiod_put(devinfo->host_wake_gpio);
	devinfo->host_wake_gpio = NULL;
	if (devinfo->host_wake_lookup) {
		gpiod_remove_lookup_table(devinfo->host_wake_lookup);
		kfree(devinfo->host_wake_lookup->table[0].key);
		kfree(devinfo->host_wake_lookup);
		devinfo->host_wake_lookup = NULL;
	}
}

void brcmf_pcie_host_wake_arm(struct brcmf_pciedev_info *devinfo)
{
	if (devinfo->host_wake_irq <= 0 || !devinfo->wowl_enabled)
		return;
	if (!atomic_xchg(&devinfo->host_wake_armed, 1))
		enable_irq((unsigned int)devinfo->host_wake_irq);
}

void brcmf_pcie_host_wake_disarm(struct brcmf_pciedev_info *devinfo)
{
	if (devinfo->host_wake_irq <= 0)
		return;
	if (atomic_xchg(&devinfo->host_wake_armed, 0))
		disable_irq((unsigned int)devinfo->host_wake_irq);
}
