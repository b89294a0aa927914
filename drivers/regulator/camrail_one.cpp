// SPDX-License-Identifier: GPL-2.0
/*
 * Samsung S2MPB02 camera PMIC: 18 LDOs, two bucks and a boost converter on
 * I2C, and the parent of the chip's flash and torch LED cell.
 */
#include <linux/err.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/mfd/core.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/regmap.h>
#include <linux/regulator/driver.h>

// The revision register is read once in probe, only to show that the chip answers on the bus.
// S2MPB02_REG_MAX is the regmap's max_register, so regmap refuses any access above 0x32.
#define S2MPB02_REG_REV		0x00
#define S2MPB02_REG_MAX		0x32

// Each LDO register holds the enable flag in bit 7 and the voltage selector in bits 0-6, which
// gives exactly 128 selectors. Example: ldo1 at selector 0x7f gives 600000 + 127 * 12500 = 2187500
// uV, and ldo6 gives 600000 + 127 * 25000 = 3775000 uV.
#define S2MPB02_LDO_VSEL_MASK	0x7f
#define S2MPB02_LDO_EN_MASK	0x80
#define S2MPB02_LDO_N_VOLTAGES	128
#define S2MPB02_LDO_ENABLE_US	180

// A switcher's selector fills its whole output register (256 steps), and its enable is bits 6-7 of
// a separate control register. With no enable_val set, the regmap enable helper writes the whole
// mask, so enabling sets both bits.
#define S2MPB02_SW_VSEL_MASK	0xff
#define S2MPB02_SW_EN_MASK	0xc0
#define S2MPB02_SW_N_VOLTAGES	256
// regulator_set_voltage_time_sel divides the voltage change by this rate. Example: buck1 going
// from selector 0 (400000 uV) to selector 160 (1400000 uV) is a change of 1000000 uV, which rounds
// up to an 84 us wait.
#define S2MPB02_SW_RAMP		12000 /* uV/us */

// The LDO ops have no set_voltage_time_sel, so the core does not wait after an LDO voltage change.
static const struct regulator_ops s2mpb02_ldo_ops = {
	.list_voltage = regulator_list_voltage_linear,
	.map_voltage = regulator_map_voltage_linear,
	.set_voltage_sel = regulator_set_voltage_sel_regmap,
	.get_voltage_sel = regulator_get_voltage_sel_regmap,
	.enable = regulator_enable_regmap,
	.disable = regulator_disable_regmap,
	.is_enabled = regulator_is_enabled_regmap,
};

static const struct regulator_ops s2mpb02_buck_ops = {
	.list_voltage = regulator_list_voltage_linear,
	.map_voltage = regulator_map_voltage_linear,
	.set_voltage_sel = regulator_set_voltage_sel_regmap,
	.get_voltage_sel = regulator_get_voltage_sel_regmap,
	.enable = regulator_enable_regmap,
	.disable = regulator_disable_regmap,
	.is_enabled = regulator_is_enabled_regmap,
	.set_voltage_time_sel = regulator_set_voltage_time_sel,
};

/* An LDO's enable bit and voltage selector share one register. */
#define S2MPB02_LDO(_name, _id, _step, _reg) {				\
	.name = _name,							\
	.of_match = _name,						\
	.regulators_node = "regulators",				\
	.id = _id,							\
	.n_voltages = S2MPB02_LDO_N_VOLTAGES,				\
	.ops = &s2mpb02_ldo_ops,					\
	.type = REGULATOR_VOLTAGE,					\
	.owner = THIS_MODULE,						\
	.min_uV = 600000,						\
	.uV_step = _step,						\
	.vsel_reg = _reg,						\
	.vsel_mask = S2MPB02_LDO_VSEL_MASK,				\
	.enable_reg = _reg,						\
	.enable_mask = S2MPB02_LDO_EN_MASK,				\
	.enable_time = S2MPB02_LDO_ENABLE_US,				\
}

/* The switchers have a control register (enable) and an output register. */
#define S2MPB02_SW(_name, _id, _min, _step, _ctrl, _out, _enable_us) {	\
	.name = _name,							\
	.of_match = _name,						\
	.regulators_node = "regulators",				\
	.id = _id,							\
	.n_voltages = S2MPB02_SW_N_VOLTAGES,				\
	.ops = &s2mpb02_buck_ops,					\
	.type = REGULATOR_VOLTAGE,					\
	.owner = THIS_MODULE,						\
	.min_uV = _min,							\
	.uV_step = _step,						\
	.ramp_delay = S2MPB02_SW_RAMP,					\
	.vsel_reg = _out,						\
	.vsel_mask = S2MPB02_SW_VSEL_MASK,				\
	.enable_reg = _ctrl,						\
	.enable_mask = S2MPB02_SW_EN_MASK,				\
	.enable_time = _enable_us,					\
}

// Each entry's id equals its index. The LDOs use registers 0x1e-0x2f in order. The top selector
// gives buck1 400000 + 255 * 6250 = 1993750 uV and bb1 2600000 + 255 * 12500 = 5787500 uV.
static const struct regulator_desc s2mpb02_rail_descs[] = {
	S2MPB02_LDO("ldo1", 0, 12500, 0x1e),
	S2MPB02_LDO("ldo2", 1, 12500, 0x1f),
	S2MPB02_LDO("ldo3", 2, 12500, 0x20),
	S2MPB02_LDO("ldo4", 3, 12500, 0x21),
	S2MPB02_LDO("ldo5", 4, 12500, 0x22),
	S2MPB02_LDO("ldo6", 5, 25000, 0x23),
	S2MPB02_LDO("ldo7", 6, 25000, 0x24),
	S2MPB02_LDO("ldo8", 7, 25000, 0x25),
	S2MPB02_LDO("ldo9", 8, 25000, 0x26),
	S2MPB02_LDO("ldo10", 9, 25000, 0x27),
	S2MPB02_LDO("ldo11", 10, 25000, 0x28),
	S2MPB02_LDO("ldo12", 11, 25000, 0x29),
	S2MPB02_LDO("ldo13", 12, 25000, 0x2a),
	S2MPB02_LDO("ldo14", 13, 25000, 0x2b),
	S2MPB02_LDO("ldo15", 14, 25000, 0x2c),
	S2MPB02_LDO("ldo16", 15, 25000, 0x2d),
	S2MPB02_LDO("ldo17", 16, 25000, 0x2e),
	S2MPB02_LDO("ldo18", 17, 25000, 0x2f),
	S2MPB02_SW("buck1", 18, 400000, 6250, 0x0b, 0x0c, 100),
	S2MPB02_SW("buck2", 19, 400000, 6250, 0x0d, 0x0e, 100),
	S2MPB02_SW("bb1", 20, 2600000, 12500, 0x0f, 0x10, 210),
};

// With no cache, every get_voltage_sel or is_enabled call reads the hardware.
static const struct regmap_config s2mpb02_regmap_config = {
	.reg_bits = 8,
	.val_bits = 8,
	.max_register = S2MPB02_REG_MAX,
	.cache_type = REGCACHE_NONE,
};

static const struct mfd_cell s2mpb02_cells[] = {
	{ .name = "s2mpb02-flash", .of_compatible = "samsung,s2mpb02-flash" },
};

static int s2mpb02_probe(struct i2c_client *client)
{
	struct device *dev = &client->dev;
	struct regulator_config config = {};
	struct regulator_dev *rdev;
	struct regmap *regmap;
	unsigned int rev;
	size_t i;
	int ret;

	regmap = devm_regmap_init_i2c(client, &s2mpb02_regmap_config);
	if (IS_ERR(regmap))
		return PTR_ERR(regmap);

	// If this read fails, probe fails before any rail is registered.
	ret = regmap_read(regmap, S2MPB02_REG_REV, &rev);
	if (ret)
		return dev_err_probe(dev, ret, "no answer\n");
	dev_info(dev, "S2MPB02 rev %#x\n", rev);

	// Every rail shares this config, and the core matches each desc's of_match name inside the
	// device node's "regulators" child to find its constraints.
	config.dev = dev;
	config.regmap = regmap;
	for (i = 0; i < ARRAY_SIZE(s2mpb02_rail_descs); i++) {
		// If a registration fails, devm unregisters the rails already registered when the failed
		// probe is unwound.
		rdev = devm_regulator_register(dev, &s2mpb02_rail_descs[i], &config);
		if (IS_ERR(rdev))
			return dev_err_probe(dev, PTR_ERR(rdev), "%s\n", s2mpb02_rail_descs[i].name);
	}

	// The flash cell is added last, so it only appears once every rail is registered; its return
	// value becomes probe's result.
	return devm_mfd_add_devices(dev, PLATFORM_DEVID_NONE, s2mpb02_cells, ARRAY_SIZE(s2mpb02_cells),
				    NULL, 0, NULL);
}

static const struct i2c_device_id s2mpb02_i2c_id[] = {
	{ "s2mpb02", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, s2mpb02_i2c_id);

static const struct of_device_id s2mpb02_of_match[] = {
	{ .compatible = "samsung,s2mpb02" },
	{ }
};
MODULE_DEVICE_TABLE(of, s2mpb02_of_match);

static struct i2c_driver s2mpb02_driver = {
	.probe = s2mpb02_probe,
	.driver = {
		.name = "s2mpb02",
		.of_match_table = s2mpb02_of_match,
	},
	.id_table = s2mpb02_i2c_id,
};
module_i2c_driver(s2mpb02_driver);

MODULE_DESCRIPTION("Samsung S2MPB02 camera PMIC regulators");
MODULE_LICENSE("GPL");
