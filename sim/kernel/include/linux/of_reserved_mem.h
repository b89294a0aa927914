#pragma once
#include <linux/types.h>

struct device_node;

/* A /reserved-memory child with a static "reg": RAM kept from the allocators. */
struct reserved_mem {
	const char *name;
	phys_addr_t base;
	phys_addr_t size;
	void *priv;
};

/* The region of a reserved-memory node; NULL for any other node. */
struct reserved_mem *of_reserved_mem_lookup(struct device_node *np);
