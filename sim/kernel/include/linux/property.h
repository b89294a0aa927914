#pragma once
#include <linux/device.h>
#include <linux/fwnode.h>

const void *device_get_match_data(const struct device *dev);
bool device_property_present(const struct device *dev, const char *propname);
bool device_property_read_bool(const struct device *dev, const char *propname);
int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_string(const struct device *dev, const char *propname, const char **val);
static inline int device_property_read_u32(const struct device *dev, const char *propname, u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}

/* Firmware nodes, here always device-tree nodes. */
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val,
				   size_t nval);
static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *propname, u32 *val)
{
	return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
/* The next available child of the device's node, with a reference taken (and the previous one dropped). */
struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child);
void fwnode_handle_put(struct fwnode_handle *fwnode);
