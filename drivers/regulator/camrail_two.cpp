// SPDX-License-Identifier: GPL-2.0
/*
 * Samsung S2MPB03 camera PMIC: seven LDOs on I2C.
 */
#include <linux/err.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/regmap.h>
#include <linux/regulator/driver.h>

// max_register 0x0b covers the LDO registers 0x03-0x09, so regmap rejects any access above 0x0b.
#define S2MPB03_REG_REV		0x00
#define S2MPB03_REG_MAX		0x0b

// Bit 7 enables the LDO and bits 0-5 select the voltage, giving 64 steps. Bit 6 belongs to neither
// mask, so the regmap helpers leave it as it is. Example: ldo1 at selector 63 gives 700000 + 63 *
// 12500 = 1487500 uV, and ldo5 gives 1800000 + 63 * 25000 = 3375000 uV.
#define S2MPB03_LDO_VSEL_MASK	0x3f
#define S2MPB03_LDO_EN_MASK	0x80
#define S2MPB03_LDO_N_VOLTAGES	64
#define S2MPB03_LDO_ENABLE_US	150

// There is no set_voltage_time_sel, so voltage changes are not followed by a ramp wait.
static const struct regulator_ops s2mpb03_ldo_ops = {
	.list_voltage = regulator_list_voltage_linear,
	.map_voltage = regulator_map_voltage_linear,
	.set_voltage_sel = regulator_set_voltage_sel_regmap,
	.get_voltage_sel = regulator_get_voltage_sel_regmap,
	.enable = regulator_enable_regmap,
	.disable = regulator_disable_regmap,
	.is_enabled = regulator_is_enabled_regmap,
};

/* The enable bit and the voltage selector share one register. */
#define S2MPB03_LDO(_name, _id, _min, _step, _reg) {			\
	.name = _name,							\
	.of_match = _name,						\
	.regulators_node = "regulators",				\
	.id = _id,							\
	.n_voltages = S2MPB03_LDO_N_VOLTAGES,				\
	.ops = &s2mpb03_ldo_ops,					\
	.type = REGULATOR_VOLTAGE,					\
	.owner = THIS_MODULE,						\
	.min_uV = _min,							\
	.uV_step = _step,						\
	.vsel_reg = _reg,						\
	.vsel_mask = S2MPB03_LDO_VSEL_MASK,				\
	.enable_reg = _reg,						\
	.enable_mask = S2MPB03_LDO_EN_MASK,				\
	.enable_time = S2MPB03_LDO_ENABLE_US,				\
}

// Ids equal indexes. ldo1-ldo4 start at 700000 uV and ldo5-ldo7 at 1800000 uV, and the registers
// run from 0x03 to 0x09.
static const struct regulator_desc s2mpb03_rail_descs[] = {
	S2MPB03_LDO("ldo1", 0, 700000, 12500, 0x03),
	S2MPB03_LDO("ldo2", 1, 700000, 12500, 0x04),
	S2MPB03_LDO("ldo3", 2, 700000, 25000, 0x05),
	S2MPB03_LDO("ldo4", 3, 700000, 12500, 0x06),
	S2MPB03_LDO("ldo5", 4, 1800000, 25000, 0x07),
	S2MPB03_LDO("ldo6", 5, 1800000, 25000, 0x08),
	S2MPB03_LDO("ldo7", 6, 1800000, 25000, 0x09),
};

// No cache, so state reads always go to the chip.
static const struct regmap_config s2mpb03_regmap_config = {
	.reg_bits = 8,
	.val_bits = 8,
	.max_register = S2MPB03_REG_MAX,
	.cache_type = REGCACHE_NONE,
};

static int s2mpb03_probe(struct i2c_client *client)
{
	struct device *dev = &client->dev;
	struct regulator_config config = {};
	struct regulator_dev *rdev;
	struct regmap *regmap;
	unsigned int rev;
	size_t i;
	int ret;

	regmap = devm_regmap_init_i2c(client, &s2mpb03_regmap_config);
	if (IS_ERR(regmap))
		return PTR_ERR(regmap);

	// The read only proves the chip answers; the revision value is logged and not otherwise used.
	ret = regmap_read(regmap, S2MPB03_REG_REV, &rev);
	if (ret)
		return dev_err_probe(dev, ret, "no answer\n");
	dev_info(dev, "S2MPB03 rev %#x\n", rev);

	config.dev = dev;
	config.regmap = regmap;
	for (i = 0; i < ARRAY_SIZE(s2mpb03_rail_descs); i++) {
		// devm ties each rail's lifetime to the device, so an early return unregisters the rails
		// that came before it.
		rdev = devm_regulator_register(dev, &s2mpb03_rail_descs[i], &config);
		if (IS_ERR(rdev))
			return dev_err_probe(dev, PTR_ERR(rdev), "%s\n", s2mpb03_rail_descs[i].name);
	}
	// Success means all seven rails are registered; no child devices are added.
	return 0;
}

static const struct i2c_device_id s2mpb03_i2c_id[] = {
	{ "s2mpb03", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, s2mpb03_i2c_id);

static const struct of_device_id s2mpb03_of_match[] = {
	{ .compatible = "samsung,s2mpb03" },
	{ }
};
MODULE_DEVICE_TABLE(of, s2mpb03_of_match);

static struct i2c_driver s2mpb03_driver = {
	.probe = s2mpb03_probe,
	.driver = {
		.name = "s2mpb03",
		.of_match_table = s2mpb03_of_match,
	},
	.id_table = s2mpb03_i2c_id,
};
module_i2c_driver(s2mpb03_driver);

MODULE_DESCRIPTION("Samsung S2MPB03 camera PMIC regulators");
MODULE_LICENSE("GPL");
