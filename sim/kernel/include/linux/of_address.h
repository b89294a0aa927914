/*
 * Declarations for turning a device-tree node's address entries, picked by index, into CPU
 * addresses, resources and I/O mappings.
 */
#pragma once
#include <linux/ioport.h>
#include <linux/of.h>

/* The u64 with every bit set, used as the sentinel for an address that could not be translated. */
#define OF_BAD_ADDR ((u64)-1)

u64 of_translate_address(struct device_node *np, const __be32 *addr);
const __be32 *of_get_address(struct device_node *dev, int index, u64 *size, unsigned int *flags);
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
void __iomem *of_iomap(struct device_node *node, int index);
void __iomem *of_io_request_and_map(struct device_node *device, int index, const char *name);
