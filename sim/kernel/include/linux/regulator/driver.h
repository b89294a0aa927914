/*
 * Declares the provider side of regulators. A driver describes each output in a regulator_desc,
 * points it at an ops table, and registers it with a regulator_config to get a regulator_dev. The
 * *_regmap helpers can serve as ops for chips whose enable and voltage-select controls are
 * register fields named in the desc. The linear helpers convert between selectors and microvolts
 * using the desc's min_uV, uV_step and linear_min_sel.
 */
#pragma once
#include <linux/device.h>
#include <linux/regulator/consumer.h>
#include <linux/regulator/machine.h>
#include <linux/types.h>

struct gpio_desc;
struct regmap;
struct regulator_dev;
struct module;

/* Voltages are in microvolts, and selectors index the n_voltages levels that the desc declares. */
struct regulator_ops {
	int (*list_voltage)(struct regulator_dev *rdev, unsigned selector);
	int (*set_voltage)(struct regulator_dev *rdev, int min_uV, int max_uV, unsigned *selector);
	int (*map_voltage)(struct regulator_dev *rdev, int min_uV, int max_uV);
	int (*set_voltage_sel)(struct regulator_dev *rdev, unsigned selector);
	int (*get_voltage)(struct regulator_dev *rdev);
	int (*get_voltage_sel)(struct regulator_dev *rdev);
	int (*enable)(struct regulator_dev *rdev);
	int (*disable)(struct regulator_dev *rdev);
	int (*is_enabled)(struct regulator_dev *rdev);
	int (*enable_time)(struct regulator_dev *rdev);
	int (*set_voltage_time_sel)(struct regulator_dev *rdev, unsigned int old_selector,
				    unsigned int new_selector);
};

enum regulator_type {
	REGULATOR_VOLTAGE,
	REGULATOR_CURRENT,
};

struct regulator_desc {
	const char *name;
	const char *supply_name;
	const char *of_match;
	const char *regulators_node;
	int id;
	unsigned n_voltages;
	const struct regulator_ops *ops;
	enum regulator_type type;
	struct module *owner;

	/* For the linear helpers a selector maps as min_uV + (sel - linear_min_sel) * uV_step; for
	   example, 600000 + 8 * 12500 = 700000 uV for sel 8 with linear_min_sel 0. */
	unsigned int min_uV;
	unsigned int uV_step;
	unsigned int linear_min_sel;
	int fixed_uV;
	unsigned int ramp_delay;

	/* Register fields read by the *_regmap ops: vsel_mask selects the voltage bits within
	   vsel_reg, and enable_mask selects the enable bits within enable_reg. */
	unsigned int vsel_reg;
	unsigned int vsel_mask;
	unsigned int enable_reg;
	unsigned int enable_mask;
	/* The values written under enable_mask; enable_is_inverted swaps which state counts as on. */
	unsigned int enable_val;
	unsigned int disable_val;
	bool enable_is_inverted;

	unsigned int enable_time;
	unsigned int off_on_delay;
};

/* Inputs for one registration; driver_data is what rdev_get_drvdata hands back later. */
struct regulator_config {
	struct device *dev;
	const struct regulator_init_data *init_data;
	void *driver_data;
	struct device_node *of_node;
	struct regmap *regmap;
	struct gpio_desc *ena_gpiod;
};

/* Returns a regulator_dev or an ERR_PTR; the devm form unregisters along with the device. */
struct regulator_dev *regulator_register(struct device *dev, const struct regulator_desc *regulator_desc,
					 const struct regulator_config *config);
struct regulator_dev *devm_regulator_register(struct device *dev, const struct regulator_desc *regulator_desc,
					      const struct regulator_config *config);
void regulator_unregister(struct regulator_dev *rdev);

void *rdev_get_drvdata(struct regulator_dev *rdev);
int rdev_get_id(struct regulator_dev *rdev);
struct device *rdev_get_dev(struct regulator_dev *rdev);
struct regmap *rdev_get_regmap(struct regulator_dev *rdev);
const struct regulator_desc *rdev_get_desc(struct regulator_dev *rdev);
const char *rdev_get_name(struct regulator_dev *rdev);

int regulator_list_voltage_linear(struct regulator_dev *rdev, unsigned int selector);
int regulator_map_voltage_linear(struct regulator_dev *rdev, int min_uV, int max_uV);
int regulator_map_voltage_iterate(struct regulator_dev *rdev, int min_uV, int max_uV);
int regulator_set_voltage_time_sel(struct regulator_dev *rdev, unsigned int old_selector,
				   unsigned int new_selector);

/* Operations for chips whose outputs are bits in a register map. */
int regulator_get_voltage_sel_regmap(struct regulator_dev *rdev);
int regulator_set_voltage_sel_regmap(struct regulator_dev *rdev, unsigned sel);
int regulator_enable_regmap(struct regulator_dev *rdev);
int regulator_disable_regmap(struct regulator_dev *rdev);
int regulator_is_enabled_regmap(struct regulator_dev *rdev);
