// The kernel image's MAX77705 USB-C driver, as far as DisplayPort alternate
// mode goes: its interrupt reports a change of the alternate-mode state or an
// IRQ_HPD pulse from the sink; the driver reads the state and calls the
// DisplayPort notifier chain with the port-state word.
#include <linux/device.h>
#include <linux/i2c.h>
#include <linux/interrupt.h>
#include <linux/mfd/max77705.h>
#include <linux/mutex.h>
#include <linux/of.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"

namespace {

constexpr u8 REG_DEVICE_ID = 0x00;
constexpr u8 MAX77705_ID = 0x05;
constexpr u8 REG_USBC_INT = 0x02;  /* clears on read */
constexpr u8 REG_USBC_INT_MASK = 0x03;
constexpr u8 INT_DP_STATE = BIT(0);
constexpr u8 INT_IRQ_HPD = BIT(1);
constexpr u8 REG_DP_STATUS = 0x06;
constexpr u8 DP_STATUS_WORD = MAX77705_DP_HPD | MAX77705_DP_CONFIGURED | MAX77705_DP_4LANE;

struct UsbcArea : vesk::Area {
	UsbcArea()
	{
		BLOCKING_INIT_NOTIFIER_HEAD(&chain);
		mutex_init(&lock);
	}
	struct blocking_notifier_head chain;
	/* Serialises registration and events. */
	struct mutex lock;
	/* The last word sent, without the IRQ_HPD bit. */
	unsigned long state = 0;
};

UsbcArea &area()
{
	return vesk::Kernel::get().area<UsbcArea>();
}

void dp_event(unsigned long word)
{
	blocking_notifier_call_chain(&area().chain, word, nullptr);
}

irqreturn_t max77705_irq_thread(int, void *data)
{
	auto *client = static_cast<struct i2c_client *>(data);
	s32 irqs = i2c_smbus_read_byte_data(client, REG_USBC_INT);
	s32 status = i2c_smbus_read_byte_data(client, REG_DP_STATUS);

	if (irqs < 0 || status < 0) {
		dev_err_ratelimited(&client->dev, "status read failed: %d\n", irqs < 0 ? irqs : status);
		return IRQ_NONE;
	}
	if (!(irqs & (INT_DP_STATE | INT_IRQ_HPD)))
		return IRQ_NONE;

	unsigned long word = (unsigned long)status & DP_STATUS_WORD;
	UsbcArea &a = area();
	mutex_lock(&a.lock);
	bool changed = word != a.state;
	a.state = word;
	if (changed || (irqs & INT_IRQ_HPD))
		dp_event((irqs & INT_IRQ_HPD) && (word & MAX77705_DP_HPD) ? word | MAX77705_DP_IRQ_HPD : word);
	mutex_unlock(&a.lock);
	return IRQ_HANDLED;
}

void max77705_forget(void *)
{
	UsbcArea &a = area();
	mutex_lock(&a.lock);
	/* the port is gone with the chip: tell the listeners the sink went too */
	if (a.state) {
		a.state = 0;
		dp_event(0);
	}
	mutex_unlock(&a.lock);
}

int max77705_probe(struct i2c_client *client)
{
	struct device *dev = &client->dev;
	s32 id = i2c_smbus_read_byte_data(client, REG_DEVICE_ID);
	int ret;

	if (id < 0)
		return dev_err_probe(dev, id, "no answer\n");
	if (id != MAX77705_ID)
		return dev_err_probe(dev, -ENODEV, "device id %#x\n", id);
	if (!client->irq)
		return dev_err_probe(dev, -EINVAL, "no interrupt\n");
	ret = devm_add_action_or_reset(dev, max77705_forget, nullptr);
	if (ret)
		return ret;
	ret = devm_request_threaded_irq(dev, client->irq, nullptr, max77705_irq_thread, IRQF_ONESHOT,
					"max77705-usbc", client);
	if (ret)
		return ret;
	/* a sink plugged before the driver came reports through the first event */
	ret = i2c_smbus_write_byte_data(client, REG_USBC_INT_MASK, (u8) ~(INT_DP_STATE | INT_IRQ_HPD));
	if (ret)
		return ret;
	s32 status = i2c_smbus_read_byte_data(client, REG_DP_STATUS);
	if (status < 0)
		return status;
	UsbcArea &a = area();
	mutex_lock(&a.lock);
	unsigned long word = (unsigned long)status & DP_STATUS_WORD;
	if (word != a.state) {
		a.state = word;
		dp_event(word);
	}
	mutex_unlock(&a.lock);
	return 0;
}

const struct of_device_id max77705_match[] = {
	{.compatible = "maxim,max77705"},
	{},
};

struct i2c_driver max77705_driver = {
	.probe = max77705_probe,
	.driver = {.name = "max77705-usbc", .of_match_table = max77705_match},
};

vesk::BootHook builtin(40, [] { i2c_register_driver(nullptr, &max77705_driver); });

} // namespace

int max77705_dp_register_notifier(struct notifier_block *nb)
{
	int ret;

	UsbcArea &a = area();
	mutex_lock(&a.lock);
	ret = blocking_notifier_chain_register(&a.chain, nb);
	/* a listener that comes after the plug starts plugged */
	if (!ret && (a.state & MAX77705_DP_HPD))
		nb->notifier_call(nb, a.state, nullptr);
	mutex_unlock(&a.lock);
	return ret;
}

int max77705_dp_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&area().chain, nb);
}
