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
