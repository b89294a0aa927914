/*
 * Creates and removes platform devices for device-tree nodes. The populate calls take a root node,
 * a match table, an optional auxdata lookup and a parent device, and the depopulate calls undo
 * that work for a parent. The devm forms tie this to the lifetime of a device.
 */
#pragma once
#include <linux/of_device.h>
#include <linux/platform_device.h>

struct of_dev_auxdata;

extern const struct of_device_id of_default_bus_match_table[];

struct platform_device *of_find_device_by_node(struct device_node *np);
struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id,
						  struct device *parent);
int of_platform_device_destroy(struct device *dev, void *data);
int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent);
int of_platform_populate(struct device_node *root, const struct of_device_id *matches,
			 const struct of_dev_auxdata *lookup, struct device *parent);
int of_platform_default_populate(struct device_node *root, const struct of_dev_auxdata *lookup,
				 struct device *parent);
void of_platform_depopulate(struct device *parent);
int devm_of_platform_populate(struct device *dev);
void devm_of_platform_depopulate(struct device *dev);
