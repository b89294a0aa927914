// Platform devices for the nodes of the root and of simple buses.
#include <linux/amba/bus.h>
#include <linux/of_address.h>
#include <linux/of_irq.h>
#include <linux/of_platform.h>

#include "irq/gic.h"

#include <string>
#include <vector>

namespace vesk::of {
void iommu_configure(struct device *dev);
void reserved_mem_scan();
} // namespace vesk::of

// Buses whose children get devices as well; the empty entry ends the table.
const struct of_device_id of_default_bus_match_table[] = {
	{.compatible = "simple-bus"},
	{.compatible = "simple-mfd"},
	{.compatible = "isa"},
	{.compatible = "arm,amba-bus"},
	{},
};

namespace vesk::of {
/* "19050000.decon": the translated unit address and the node name, else the path of names. */
std::string make_bus_id(device_node *node)
{
	// name collects the full names of the nodes passed on the way up, joined by ':' with the
	// topmost first.
	std::string name;
	for (; node->parent; node = node->parent) {
		const __be32 *reg = (const __be32 *)of_get_property(node, "reg", nullptr);
		u64 addr = reg ? of_translate_address(node, reg) : OF_BAD_ADDR;
		// The node itself or its nearest ancestor with a translatable reg gives the prefix, and
		// names gathered below follow after ':', as in "19050000.decon:port@0". A "mask" adds the
		// index of its lowest set bit, so mask 0x10 gives "19050000.4.decon".
		if (addr != OF_BAD_ADDR) {
			char buf[64];
			u32 mask;
			if (!of_property_read_u32(node, "mask", &mask))
				snprintf(buf, sizeof(buf), "%llx.%x.%s", (unsigned long long)addr,
					 __builtin_ffs((int)mask) - 1, node->name);
			else
				snprintf(buf, sizeof(buf), "%llx.%s", (unsigned long long)addr, node->name);
			return name.empty() ? buf : std::string(buf) + ":" + name;
		}
		name = name.empty() ? std::string(node->full_name) : std::string(node->full_name) + ":" + name;
	}
	// With no translatable address up to the root, the result is only the joined names, such as
	// "soc:panel".
	return name;
}
} // namespace vesk::of

struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id,
						  struct device *parent)
{
	// Test-and-set claims the node, so a second populate skips it; the failure paths below clear
	// the flag again so a later call can retry.
	if (!of_device_is_available(np) || of_node_test_and_set_flag(np, OF_POPULATED))
		return nullptr;
	std::vector<resource> res;
	// Resources are taken in index order until the first one that does not translate.
	for (int i = 0;; i++) {
		resource r;
		if (of_address_to_resource(np, i, &r))
			break;
		res.push_back(r);
	}
	platform_device *pdev = platform_device_alloc("", PLATFORM_DEVID_NONE);
	platform_device_add_resources(pdev, res.data(), (unsigned int)res.size());
	pdev->dev.of_node = of_node_get(np);
	pdev->dev.fwnode = of_fwnode_handle(np);
	pdev->dev.parent = parent ? parent : &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	if (bus_id)
		dev_set_name(&pdev->dev, "%s", bus_id);
	else
		dev_set_name(&pdev->dev, "%s", vesk::of::make_bus_id(np).c_str());
	// The device's name is its bus id, and pdev->name points at that same string.
	pdev->name = dev_name(&pdev->dev);
	vesk::of::iommu_configure(&pdev->dev);
	if (device_add(&pdev->dev)) {
		platform_device_put(pdev);
		of_node_clear_flag(np, OF_POPULATED);
		return nullptr;
	}
	return pdev;
}

/* A PrimeCell: its ID is read when a driver first looks at it. */
static struct amba_device *of_amba_device_create(device_node *node, device *parent)
{
	if (!of_device_is_available(node) || of_node_test_and_set_flag(node, OF_POPULATED))
		return nullptr;
	amba_device *dev = amba_device_alloc(nullptr, 0, 0);
	if (!dev) {
		of_node_clear_flag(node, OF_POPULATED);
		return nullptr;
	}
	dev->dev.of_node = of_node_get(node);
	dev->dev.fwnode = of_fwnode_handle(node);
	dev->dev.parent = parent ? parent : &platform_bus;
	dev_set_name(&dev->dev, "%s", vesk::of::make_bus_id(node).c_str());
	// A fixed ID in the tree stands in for the registers.
	of_property_read_u32(node, "arm,primecell-periphid", &dev->periphid);
	// Interrupts are read in order, up to AMBA_NR_IRQS, stopping at the first one missing.
	for (int i = 0; i < AMBA_NR_IRQS; i++) {
		int irq = of_irq_get(node, i);
		if (irq <= 0)
			break;
		dev->irq[i] = (unsigned int)irq;
	}
	// The first reg entry is required; without it the device is dropped and the node released.
	if (of_address_to_resource(node, 0, &dev->res) || amba_device_add(dev, &iomem_resource)) {
		amba_device_put(dev);
		of_node_clear_flag(node, OF_POPULATED);
		return nullptr;
	}
	return dev;
}

static int bus_create(device_node *bus, const of_device_id *matches, device *parent, bool strict)
{
	// Strict mode, used by of_platform_populate, gives no device to nodes without "compatible".
	if (strict && !of_property_present(bus, "compatible"))
		return 0;
	// A bus already walked is not walked again.
	if (of_node_check_flag(bus, OF_POPULATED_BUS))
		return 0;
	if (vesk::irq::is_gic_node(bus))
		return 0; /* the interrupt controller is set up by the IRQ core */
	// A PrimeCell becomes an AMBA device and its children are not visited.
	if (of_device_is_compatible(bus, "arm,primecell")) {
		of_amba_device_create(bus, parent);
		return 0;
	}
	platform_device *dev = of_platform_device_create(bus, nullptr, parent);
	// Children are visited only when this node got a device and matches the bus table. A node
	// already flagged populated gets no device here, so its children are skipped as well.
	if (!dev || !of_match_node(matches, bus))
		return 0;
	for (device_node *child = bus->child; child; child = child->sibling) {
		int rc = bus_create(child, matches, &dev->dev, strict);
		if (rc)
			return rc;
	}
	of_node_set_flag(bus, OF_POPULATED_BUS);
	return 0;
}

int of_platform_populate(struct device_node *root, const struct of_device_id *matches,
			 const struct of_dev_auxdata *, struct device *parent)
{
	root = root ? root : of_root;
	if (!root)
		return -EINVAL;
	// The kernel sets reserved memory aside before it creates any device.
	vesk::of::reserved_mem_scan();
	for (device_node *child = root->child; child; child = child->sibling) {
		int rc = bus_create(child, matches, parent, true);
		if (rc)
			return rc;
	}
	of_node_set_flag(root, OF_POPULATED_BUS);
	return 0;
}

int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches, struct device *parent)
{
	root = root ? root : of_root;
	if (!root)
		return -EINVAL;
	// If the root itself matches it is treated as the bus; otherwise only matching children are
	// walked, and their results are not checked.
	if (of_match_node(matches, root))
		return bus_create(root, matches, parent, false);
	for (device_node *child = root->child; child; child = child->sibling)
		if (of_match_node(matches, child))
			bus_create(child, matches, parent, false);
	return 0;
}

int of_platform_default_populate(struct device_node *root, const struct of_dev_auxdata *lookup,
				 struct device *parent)
{
	return of_platform_populate(root, of_default_bus_match_table, lookup, parent);
}

struct platform_device *of_find_device_by_node(struct device_node *np)
{
	struct device *dev = bus_find_device_by_of_node(&platform_bus_type, np);
	return dev ? to_platform_device(dev) : nullptr;
}

int of_platform_device_destroy(struct device *dev, void *)
{
	// Runs as a device_for_each_child callback and returns 0 to keep iterating; devices not
	// created from the tree are left alone.
	if (!dev->of_node || !of_node_check_flag(dev->of_node, OF_POPULATED))
		return 0;
	// A bus's children are destroyed before the bus device itself.
	if (of_node_check_flag(dev->of_node, OF_POPULATED_BUS))
		device_for_each_child(dev, nullptr, of_platform_device_destroy);
	// Clearing both flags lets a later populate create the device again.
	of_node_clear_flag(dev->of_node, OF_POPULATED);
	of_node_clear_flag(dev->of_node, OF_POPULATED_BUS);
	if (dev->bus == &platform_bus_type)
		platform_device_unregister(to_platform_device(dev));
	else if (dev->bus == &amba_bustype)
		amba_device_unregister(to_amba_device(dev));
	return 0;
}

void of_platform_depopulate(struct device *parent)
{
	if (parent->of_node && of_node_check_flag(parent->of_node, OF_POPULATED_BUS)) {
		// Children go in the reverse of their creation order.
		device_for_each_child_reverse(parent, nullptr, of_platform_device_destroy);
		of_node_clear_flag(parent->of_node, OF_POPULATED_BUS);
	}
}

static void devm_of_platform_populate_release(void *dev)
{
	of_platform_depopulate((struct device *)dev);
}

int devm_of_platform_populate(struct device *dev)
{
	int ret = of_platform_populate(dev->of_node, nullptr, nullptr, dev);
	if (ret)
		return ret;
	// If the action cannot be registered, devm_add_action_or_reset runs the release at once,
	// undoing the populate.
	return devm_add_action_or_reset(dev, devm_of_platform_populate_release, dev);
}

void devm_of_platform_depopulate(struct device *dev)
{
	// Runs the release now and removes it from the device's actions.
	devm_release_action(dev, devm_of_platform_populate_release, dev);
}
