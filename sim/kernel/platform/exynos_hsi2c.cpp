/*
 * An I2C adapter driver that touches no registers: each transfer goes to a wire function that
 * hsi2c_connect registered under the controller's physical base address, and the outcome becomes
 * the adapter's return value after a sleep about as long as the bytes would take on the bus. A
 * controller with no wire connected answers every transfer with an address NACK. Probe takes the
 * bus rate from "clock-frequency"; suspend and resume only mark the adapter for the I2C core.
 */
#include "exynos_hsi2c.h"

#include <linux/delay.h>
#include <linux/i2c.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"

#include <map>
#include <vector>

namespace vesk::platform {

namespace {

// How long the controller waits for a transfer before it gives up on the bus.
constexpr unsigned int XFER_TIMEOUT_MS = 100;

// Wires keyed by the physical start of a controller's first memory resource.
struct WireArea : Area {
	std::map<uint64_t, I2cWire> wires;
};

WireArea &wires()
{
	return Kernel::get().area<WireArea>();
}

// phys ties the adapter to its wire; bus_hz sets how long transfers sleep.
struct exynos5_i2c {
	struct i2c_adapter adap;
	struct device *dev;
	u64 phys;
	u32 bus_hz;
};

// Start, address byte and acknowledge, data bytes with theirs, stop.
unsigned long wire_us(const exynos5_i2c *i2c, size_t bytes)
{
	// Rounded up to whole microseconds: 2 bytes at 100 kHz are 2 + 9 * 3 = 29 bits, or 290 us.
	unsigned long bits = 2 + 9 * (1 + bytes);
	return (bits * 1000000ul + i2c->bus_hz - 1) / i2c->bus_hz;
}

int exynos5_i2c_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	auto *i2c = static_cast<exynos5_i2c *>(i2c_get_adapdata(adap));
	std::vector<I2cWireMsg> wire_msgs;
	for (int i = 0; i < num; i++) {
		// A ten-bit address rejects the whole transfer before anything reaches the wire.
		if (msgs[i].flags & I2C_M_TEN)
			return -EOPNOTSUPP;
		wire_msgs.push_back({msgs[i].addr, (msgs[i].flags & I2C_M_RD) != 0, msgs[i].buf, msgs[i].len});
	}
	auto it = wires().wires.find(i2c->phys);
	// With no wire connected the transfer fails as a NACK on the first message after zero bytes.
	I2cWireResult result{0, I2cWireStatus::address_nack};
	if (it != wires().wires.end())
		result = it->second(wire_msgs);
	size_t bytes = 0;
	// Only messages the wire reports done count toward the sleep, capped at the number of
	// messages.
	for (size_t i = 0; i < result.done && i < wire_msgs.size(); i++)
		bytes += wire_msgs[i].len;
	switch (result.status) {
	case I2cWireStatus::done:
		usleep_range(wire_us(i2c, bytes), wire_us(i2c, bytes));
		return num;
	case I2cWireStatus::address_nack:
		usleep_range(wire_us(i2c, bytes), wire_us(i2c, bytes));
		dev_dbg(i2c->dev, "no ack from 0x%02x\n", wire_msgs[result.done].addr);
		return -ENXIO;
	case I2cWireStatus::data_nack:
		usleep_range(wire_us(i2c, bytes), wire_us(i2c, bytes));
		dev_dbg(i2c->dev, "0x%02x refused a data byte\n", wire_msgs[result.done].addr);
		return -ENXIO;
	case I2cWireStatus::bus_timeout:
		// A timeout costs the full controller timeout whatever was sent.
		msleep(XFER_TIMEOUT_MS);
		dev_dbg(i2c->dev, "transfer to 0x%02x timed out\n", wire_msgs[result.done].addr);
		return -ETIMEDOUT;
	case I2cWireStatus::early_stop:
		/* The bus went idle under the controller: it reports what it finished. */
		usleep_range(wire_us(i2c, bytes), wire_us(i2c, bytes));
		dev_dbg(i2c->dev, "stop after %zu of %d messages\n", result.done, num);
		// Returns the number of messages finished, fewer than num.
		return (int)result.done;
	}
	return -EIO;
}

u32 exynos5_i2c_func(struct i2c_adapter *)
{
	// Plain I2C plus SMBus emulation without the quick command.
	return I2C_FUNC_I2C | (I2C_FUNC_SMBUS_EMUL & ~I2C_FUNC_SMBUS_QUICK);
}

const struct i2c_algorithm exynos5_i2c_algorithm = {
	.master_xfer = exynos5_i2c_xfer,
	.functionality = exynos5_i2c_func,
};

int exynos5_i2c_probe(struct platform_device *pdev)
{
	struct resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res)
		return -ENODEV;
	auto *i2c = static_cast<exynos5_i2c *>(devm_kzalloc(&pdev->dev, sizeof(exynos5_i2c), GFP_KERNEL));
	if (!i2c)
		return -ENOMEM;
	i2c->dev = &pdev->dev;
	i2c->phys = res->start;
	// A missing or zero property falls back to standard mode, 100 kHz, which also keeps wire_us
	// from dividing by zero.
	if (of_property_read_u32(pdev->dev.of_node, "clock-frequency", &i2c->bus_hz) || !i2c->bus_hz)
		i2c->bus_hz = I2C_MAX_STANDARD_MODE_FREQ;
	snprintf(i2c->adap.name, sizeof(i2c->adap.name), "exynos5-i2c");
	i2c->adap.algo = &exynos5_i2c_algorithm;
	i2c->adap.retries = 3;
	i2c->adap.dev.of_node = pdev->dev.of_node;
	i2c->adap.dev.parent = &pdev->dev;
	i2c_set_adapdata(&i2c->adap, i2c);
	platform_set_drvdata(pdev, i2c);
	return devm_i2c_add_adapter(&pdev->dev, &i2c->adap);
}

// Marking the adapter suspended makes the I2C core refuse transfers until resume.
int exynos5_i2c_suspend_noirq(struct device *dev)
{
	auto *i2c = static_cast<exynos5_i2c *>(dev_get_drvdata(dev));
	i2c_mark_adapter_suspended(&i2c->adap);
	return 0;
}

int exynos5_i2c_resume_noirq(struct device *dev)
{
	auto *i2c = static_cast<exynos5_i2c *>(dev_get_drvdata(dev));
	i2c_mark_adapter_resumed(&i2c->adap);
	return 0;
}

const struct dev_pm_ops exynos5_i2c_dev_pm_ops = {
	NOIRQ_SYSTEM_SLEEP_PM_OPS(exynos5_i2c_suspend_noirq, exynos5_i2c_resume_noirq),
};

const struct of_device_id exynos5_i2c_match[] = {
	{.compatible = "samsung,exynos9820-hsi2c"},
	{},
};

struct platform_driver exynos5_i2c_driver = {
	.probe = exynos5_i2c_probe,
	.driver = {.name = "exynos5-hsi2c", .of_match_table = exynos5_i2c_match, .pm = &exynos5_i2c_dev_pm_ops},
};

BootHook builtin(40, [] { platform_driver_register(&exynos5_i2c_driver); });

} // namespace

// Replaces any wire already at the address; it may be connected before or after probe because each
// transfer looks it up.
void hsi2c_connect(uint64_t phys, I2cWire wire)
{
	wires().wires[phys] = std::move(wire);
}

} // namespace vesk::platform
