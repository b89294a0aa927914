/*
 * Declarations for finding a device-tree node's interrupts by index or name, counting them,
 * locating the interrupt parent, and turning entries into Linux interrupt numbers or resources.
 */
#pragma once
#include <linux/irqdomain.h>
#include <linux/of.h>

struct resource;

int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq);
struct device_node *of_irq_find_parent(struct device_node *child);
int of_irq_get(struct device_node *dev, int index);
int of_irq_get_byname(struct device_node *dev, const char *name);
int of_irq_count(struct device_node *dev);
unsigned int irq_of_parse_and_map(struct device_node *node, int index);
int of_irq_to_resource(struct device_node *dev, int index, struct resource *r);
