// Regulator operations over a register map: the voltage selector and the
// enable bits are fields of the chip's registers, named by the descriptor.
#include <linux/regmap.h>
#include <linux/regulator/driver.h>

namespace {
// Implements regulator ops on register-map fields that the descriptor names: a voltage selector in
// vsel_reg under vsel_mask, and enable bits in enable_reg under enable_mask. A driver puts these
// functions in its regulator_ops, and the core reaches them through desc->ops. Each one reads or
// updates only the masked bits.
unsigned int field_shift(unsigned int mask)
{
	return mask ? (unsigned int)__builtin_ctz(mask) : 0;
}
} // namespace

int regulator_get_voltage_sel_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *d = rdev_get_desc(rdev);
	unsigned int val;
	int ret = regmap_read(rdev_get_regmap(rdev), d->vsel_reg, &val);
	if (ret)
		return ret;
	// field_shift gives the position of the mask's lowest set bit. Example: mask 0x3c gives shift
	// 2, so a register value of 0x14 reads as selector 5.
	return (int)((val & d->vsel_mask) >> field_shift(d->vsel_mask));
}

int regulator_set_voltage_sel_regmap(struct regulator_dev *rdev, unsigned sel)
{
	const struct regulator_desc *d = rdev_get_desc(rdev);
	return regmap_update_bits(rdev_get_regmap(rdev), d->vsel_reg, d->vsel_mask,
				  sel << field_shift(d->vsel_mask));
}

int regulator_enable_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *d = rdev_get_desc(rdev);
	unsigned int val;
	if (d->enable_is_inverted)
		val = d->disable_val;
	else
		val = d->enable_val ? d->enable_val : d->enable_mask;
	return regmap_update_bits(rdev_get_regmap(rdev), d->enable_reg, d->enable_mask, val);
}

int regulator_disable_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *d = rdev_get_desc(rdev);
	unsigned int val;
	if (d->enable_is_inverted)
		val = d->enable_val ? d->enable_val : d->enable_mask;
	else
		val = d->disable_val;
	return regmap_update_bits(rdev_get_regmap(rdev), d->enable_reg, d->enable_mask, val);
}

int regulator_is_enabled_regmap(struct regulator_dev *rdev)
{
	const struct regulator_desc *d = rdev_get_desc(rdev);
	unsigned int val;
	int ret = regmap_read(rdev_get_regmap(rdev), d->enable_reg, &val);
	if (ret)
		return ret;
	val &= d->enable_mask;
	// When inverted, on means the field does not hold the enable value, or, without an enable_val,
	// the field is 0.
	if (d->enable_is_inverted) {
		if (d->enable_val)
			return val != d->enable_val;
		return val == 0;
	}
	if (d->enable_val)
		return val == d->enable_val;
	return val != 0;
}
