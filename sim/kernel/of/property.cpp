// Firmware-node references, counted properties and the graph of ports and
// endpoints, over the device tree (the only firmware description here).
#include <linux/of.h>
#include <linux/property.h>

#include <climits>
#include <cstring>

namespace {

struct device_node *node_of(const struct fwnode_handle *f)
{
	return f ? to_of_node(f) : nullptr;
}

// A missing "reg" reads as 0, so an unnumbered port or endpoint counts as number 0.
u32 reg_or_zero(const struct device_node *np)
{
	u32 reg = 0;
	of_property_read_u32(np, "reg", &reg);
	return reg;
}

// The node that holds a device's ports: its "ports" child if there is one.
struct device_node *ports_holder(const struct device_node *np)
{
	struct device_node *ports = of_get_child_by_name(np, "ports");
	// Either way the result holds a reference that the caller must drop.
	return ports ? ports : of_node_get(const_cast<struct device_node *>(np));
}

bool is_port(const struct device_node *np)
{
	return of_node_name_eq(np, "port");
}

} // namespace

struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	// Takes a node reference and returns the same handle, so it can be used inline.
	if (fwnode)
		of_node_get(node_of(fwnode));
	return fwnode;
}

bool fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	return fwnode && of_device_is_available(node_of(fwnode));
}

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	// A null handle or a node without a parent gives a null handle.
	struct device_node *p = fwnode ? of_get_parent(node_of(fwnode)) : nullptr;
	return of_fwnode_handle(p);
}

struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name, unsigned int index)
{
	struct device_node *np = fwnode ? of_parse_phandle(node_of(fwnode), name, (int)index) : nullptr;
	// Failure is an error pointer, not null, so callers test the result with IS_ERR.
	if (!np)
		return static_cast<struct fwnode_handle *>(ERR_PTR(-ENOENT));
	return of_fwnode_handle(np);
}

int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
	if (!fwnode)
		return -EINVAL;
	// A null buffer asks for the number of 64-bit values instead.
	if (!val)
		return fwnode_property_count_u64(fwnode, propname);
	return of_property_read_u64_array(node_of(fwnode), propname, val, nval);
}

int fwnode_property_count_u32(const struct fwnode_handle *fwnode, const char *propname)
{
	int len = 0;
	if (!fwnode || !of_find_property(node_of(fwnode), propname, &len))
		return -EINVAL;
	// The count is the property length in bytes over the cell size, so 12 bytes give 3; a trailing
	// partial value is not counted.
	return len / 4;
}

int fwnode_property_count_u64(const struct fwnode_handle *fwnode, const char *propname)
{
	int len = 0;
	if (!fwnode || !of_find_property(node_of(fwnode), propname, &len))
		return -EINVAL;
	return len / 8;
}

struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode, struct fwnode_handle *prev)
{
	if (!fwnode) {
		fwnode_handle_put(prev);
		return nullptr;
	}
	struct device_node *holder = ports_holder(node_of(fwnode));
	const struct device_node *after = node_of(prev);
	// With no prev the first endpoint is returned. Otherwise past flips when prev is seen, and the
	// endpoint after it is returned, even if it lies in a later port.
	bool past = !after;
	struct device_node *found = nullptr;
	for (struct device_node *port = of_get_next_child(holder, nullptr); port && !found;
	     port = of_get_next_child(holder, port)) {
		if (!is_port(port))
			continue;
		for (struct device_node *ep = of_get_next_child(port, nullptr); ep; ep = of_get_next_child(port, ep)) {
			if (!of_node_name_eq(ep, "endpoint"))
				continue;
			if (past) {
				// found keeps the reference the child iterator holds; the iterator would drop it
				// on its next step.
				found = ep;
				break;
			}
			past = ep == after;
		}
		if (found) {
			// The loop is left without advancing, so the port's reference is dropped here.
			of_node_put(port);
			break;
		}
	}
	of_node_put(holder);
	// prev's reference is consumed, so callers loop by passing the last result back in.
	fwnode_handle_put(prev);
	return of_fwnode_handle(found);
}

struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						      unsigned long flags)
{
	struct fwnode_handle *best = nullptr;
	u32 best_id = UINT_MAX;
	bool next = flags & FWNODE_GRAPH_ENDPOINT_NEXT;
	for (struct fwnode_handle *ep = fwnode_graph_get_next_endpoint(fwnode, nullptr); ep;
	     ep = fwnode_graph_get_next_endpoint(fwnode, ep)) {
		// Unless FWNODE_GRAPH_DEVICE_DISABLED is given, endpoints that lead to a disabled device
		// are skipped; one with no remote counts as available.
		if (!(flags & FWNODE_GRAPH_DEVICE_DISABLED)) {
			struct fwnode_handle *remote = fwnode_graph_get_remote_port_parent(ep);
			bool available = !remote || fwnode_device_is_available(remote);
			fwnode_handle_put(remote);
			if (!available)
				continue;
		}
		struct fwnode_endpoint fe;
		if (fwnode_graph_parse_endpoint(ep, &fe) || fe.port != port)
			continue;
		// An exact id wins at once and keeps the iterator's reference.
		if (fe.id == endpoint) {
			fwnode_handle_put(best);
			return ep;
		}
		// With FWNODE_GRAPH_ENDPOINT_NEXT the closest higher id on the port is kept, with its own
		// reference because the iterator drops ep. Example: asking for id 1 with ids 0, 2 and 3
		// present returns 2.
		if (next && fe.id > endpoint && fe.id < best_id) {
			fwnode_handle_put(best);
			best = fwnode_handle_get(ep);
			best_id = fe.id;
		}
	}
	return best;
}

struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	if (!fwnode)
		return nullptr;
	return of_fwnode_handle(of_parse_phandle(node_of(fwnode), "remote-endpoint", 0));
}

struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint)
{
	if (!endpoint)
		return nullptr;
	// The walk goes from endpoint to port to device, stepping over a "ports" container in between,
	// so /dev/ports/port@0/endpoint gives /dev.
	struct device_node *port = of_get_parent(node_of(endpoint));
	struct device_node *parent = port ? of_get_parent(port) : nullptr;
	of_node_put(port);
	if (parent && of_node_name_eq(parent, "ports")) {
		struct device_node *up = of_get_parent(parent);
		of_node_put(parent);
		parent = up;
	}
	return of_fwnode_handle(parent);
}

struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *remote = fwnode_graph_get_remote_endpoint(fwnode);
	if (!remote)
		return nullptr;
	struct fwnode_handle *parent = fwnode_graph_get_port_parent(remote);
	fwnode_handle_put(remote);
	return parent;
}

int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
	if (!fwnode)
		return -EINVAL;
	struct device_node *np = node_of(fwnode);
	struct device_node *port = of_get_parent(np);
	if (!port)
		return -EINVAL;
	*endpoint = {};
	endpoint->local_fwnode = fwnode;
	// The port number comes from the parent's reg and the endpoint id from the node's own reg,
	// each 0 when absent.
	endpoint->port = reg_or_zero(port);
	endpoint->id = reg_or_zero(np);
	of_node_put(port);
	return 0;
}
