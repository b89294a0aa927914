/*
 * Declares the call that builds a regulator's init data from a device-tree node.
 */
#pragma once
#include <linux/regulator/machine.h>

struct device;
struct device_node;
struct regulator_desc;

struct regulator_init_data *of_get_regulator_init_data(struct device *dev, struct device_node *node,
							const struct regulator_desc *desc);
