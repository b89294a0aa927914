// The kernel image's fixed-voltage regulator ("regulator-fixed"): one output
// at one voltage, switched by an optional enable GPIO, with a start-up delay
// after each switch-on.
#include <linux/gpio/consumer.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/regulator/driver.h>
#include <linux/regulator/of_regulator.h>

#include "core/boot_hooks.h"

namespace {

// Probes a "regulator-fixed" node: it reads the node's init data and builds a descriptor in devm
// memory whose ops are all empty. The core therefore switches the output only through the enable
// GPIO, when there is one, and answers voltage reads from fixed_uV. The init data, GPIO and node
// go to devm_regulator_register, so the regulator is unregistered with the device. The driver is
// registered from a boot hook.
struct fixed_voltage_data {
	struct regulator_desc desc;
	struct regulator_dev *dev;
};

const struct regulator_ops fixed_voltage_ops = {};

int reg_fixed_voltage_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *drvdata = static_cast<struct fixed_voltage_data *>(
		devm_kzalloc(dev, sizeof(struct fixed_voltage_data), GFP_KERNEL));
	if (!drvdata)
		return -ENOMEM;
	struct regulator_init_data *init = of_get_regulator_init_data(dev, dev->of_node, &drvdata->desc);
	if (!init)
		return -ENOMEM;
	const struct regulation_constraints &c = init->constraints;
	if (!c.name) {
		dev_err(dev, "Failed to allocate supply name\n");
		return -EINVAL;
	}
	drvdata->desc.name = c.name;
	drvdata->desc.type = REGULATOR_VOLTAGE;
	drvdata->desc.ops = &fixed_voltage_ops;
	// A voltage is fixed only when both limits are equal and non-zero; otherwise n_voltages stays
	// 0 and no microvolts file is shown.
	if (c.min_uV && c.min_uV == c.max_uV) {
		drvdata->desc.fixed_uV = c.min_uV;
		drvdata->desc.n_voltages = 1;
	}
	u32 v;
	if (!of_property_read_u32(dev->of_node, "startup-delay-us", &v))
		drvdata->desc.enable_time = v;
	if (!of_property_read_u32(dev->of_node, "off-on-delay-us", &v))
		drvdata->desc.off_on_delay = v;

	/* The line keeps the level the regulator has: on when it is on from boot. */
	enum gpiod_flags gflags = (c.always_on || c.boot_on) ? GPIOD_OUT_HIGH : GPIOD_OUT_LOW;
	gflags = (enum gpiod_flags)(gflags | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
	struct regulator_config cfg = {};
	// Tries the "enable" line first and then an unnamed one. The nonexclusive flag lets several
	// regulators share one line.
	cfg.ena_gpiod = gpiod_get_optional(dev, "enable", gflags);
	if (!cfg.ena_gpiod)
		cfg.ena_gpiod = gpiod_get_optional(dev, nullptr, gflags);
	if (IS_ERR(cfg.ena_gpiod))
		return dev_err_probe(dev, PTR_ERR(cfg.ena_gpiod), "can't get GPIO\n");
	cfg.dev = dev;
	cfg.init_data = init;
	cfg.driver_data = drvdata;
	// Passing the node makes the core take its own reference, and registration fails with -EBUSY
	// if another regulator already uses that node.
	cfg.of_node = dev->of_node;

	drvdata->dev = devm_regulator_register(dev, &drvdata->desc, &cfg);
	if (IS_ERR(drvdata->dev))
		return dev_err_probe(dev, PTR_ERR(drvdata->dev), "Failed to register regulator: %ld\n",
				     PTR_ERR(drvdata->dev));
	platform_set_drvdata(pdev, drvdata);
	dev_dbg(dev, "%s supplying %duV\n", drvdata->desc.name, drvdata->desc.fixed_uV);
	return 0;
}

const struct of_device_id fixed_of_match[] = {
	{.compatible = "regulator-fixed"},
	{},
};

struct platform_driver regulator_fixed_voltage_driver = {
	.probe = reg_fixed_voltage_probe,
	.driver = {.name = "reg-fixed-voltage", .of_match_table = fixed_of_match},
};

// Registers the driver at boot-hook position 35.
vesk::BootHook builtin(35, [] { platform_driver_register(&regulator_fixed_voltage_driver); });

} // namespace
