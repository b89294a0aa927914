// Matching devices to drivers by their node's compatible strings.
#include <linux/of_device.h>
#include <linux/property.h>

#include "core/kernel.h"

#include <map>
#include <memory>

const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev)
{
	// A device without a node matches nothing; dev itself must be non-null.
	if (!matches || !dev->of_node)
		return nullptr;
	return of_match_node(matches, dev->of_node);
}

int of_driver_match_device(struct device *dev, const struct device_driver *drv)
{
	// Turns the match into 1 or 0.
	return of_match_device(drv->of_match_table, dev) != nullptr;
}

const void *of_device_get_match_data(const struct device *dev)
{
	// Uses the table of the driver already bound to dev, so it returns null before binding.
	if (!dev->driver)
		return nullptr;
	const of_device_id *match = of_match_device(dev->driver->of_match_table, dev);
	return match ? match->data : nullptr;
}

const void *device_get_match_data(const struct device *dev)
{
	// Only device-tree match data is consulted.
	return of_device_get_match_data(dev);
}

bool device_property_present(const struct device *dev, const char *propname)
{
	return of_property_present(dev->of_node, propname);
}

bool device_property_read_bool(const struct device *dev, const char *propname)
{
	return of_property_read_bool(dev->of_node, propname);
}

int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val, size_t nval)
{
	return of_property_read_u32_array(dev->of_node, propname, val, nval);
}

int device_property_read_string(const struct device *dev, const char *propname, const char **val)
{
	return of_property_read_string(dev->of_node, propname, val);
}

bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return of_property_present(to_of_node(fwnode), propname);
}

int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val)
{
	return of_property_read_string(to_of_node(fwnode), propname, val);
}

int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
	// Without a buffer the call counts the values.
	if (!val)
		return fwnode_property_count_u32(fwnode, propname);
	// With a buffer, nval values are read; a property shorter than that gives -EOVERFLOW.
	return of_property_read_u32_array(to_of_node(fwnode), propname, val, nval);
}

const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	const device_node *np = to_of_node(fwnode);
	// The full name includes any unit address, such as "uart@1000".
	return np ? of_node_full_name(np) : nullptr;
}

struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child)
{
	// Skips unavailable children. The reference on child is dropped and the returned node carries
	// a new one, so an iteration holds one reference at a time.
	device_node *next = of_get_next_available_child(dev->of_node, to_of_node(child));
	return of_fwnode_handle(next);
}

void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	// Drops the reference on the underlying node; null is accepted.
	of_node_put(to_of_node(fwnode));
}
