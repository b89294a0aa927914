#pragma once
#include <linux/types.h>

struct device;
struct fwnode_operations;

/* The firmware description a device came from; here always a device-tree node. */
struct fwnode_handle {
	const struct fwnode_operations *ops;
	struct device *dev;
};
