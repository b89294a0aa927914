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
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
bool fwnode_device_is_available(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
/* The node a phandle property names (index-th entry), with a reference taken; ERR_PTR(-ENOENT) without. */
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name, unsigned int index);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val,
				   size_t nval);
/* Number of u32 / u64 cells of a property (nval 0 with val null), as the kernel allows. */
int fwnode_property_count_u32(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_count_u64(const struct fwnode_handle *fwnode, const char *propname);
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val,
				   size_t nval);
static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *propname, u32 *val)
{
	return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}

/* The graph: ports with endpoints whose "remote-endpoint" names their peer. */
struct fwnode_endpoint {
	unsigned int port;
	unsigned int id;
	const struct fwnode_handle *local_fwnode;
};

#define FWNODE_GRAPH_ENDPOINT_NEXT (1U << 0)
#define FWNODE_GRAPH_DEVICE_DISABLED (1U << 1)

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
						     struct fwnode_handle *prev);
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						      unsigned long flags);
struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint);
struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode);
int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint);
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
/* The next available child of the device's node, with a reference taken (and the previous one dropped). */
struct fwnode_handle *device_get_next_child_node(const struct device *dev, struct fwnode_handle *child);
void fwnode_handle_put(struct fwnode_handle *fwnode);
