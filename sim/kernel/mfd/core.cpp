// Multi-function chips: each cell becomes a platform device under the chip's
// device, bound to the chip's child node of the cell's compatible when the
// board describes one (a disabled node leaves the cell out).
#include <linux/device.h>
#include <linux/kernel.h>
#include <linux/mfd/core.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/printk.h>

#include "core/kernel.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace {

// Cells added under each parent, and the nodes they took, newest last.
struct MfdArea : vesk::Area {
	// Newest last, so removal can unregister in the reverse order of adding.
	std::map<struct device *, std::vector<struct platform_device *>> cells;
};

MfdArea &area()
{
	return vesk::Kernel::get().area<MfdArea>();
}

bool node_taken(struct device *parent, const struct device_node *np)
{
	// A node counts as taken when a device already added under this parent carries it, so cells
	// sharing a compatible take successive child nodes.
	auto &added = area().cells[parent];
	return std::any_of(added.begin(), added.end(),
			   [np](struct platform_device *p) { return p->dev.of_node == np; });
}

int add_cell(struct device *parent, int id, const struct mfd_cell *cell)
{
	// A fixed id 5 with cell id 2 gives 7; the none and auto ids pass through unchanged.
	int platform_id = id == PLATFORM_DEVID_NONE || id == PLATFORM_DEVID_AUTO ? id : id + cell->id;
	struct device_node *np = nullptr;
	bool disabled = false;
	if (parent->of_node && cell->of_compatible) {
		struct device_node *child;
		// A disabled match only sets the flag and the search goes on, so an enabled later match
		// still wins.
		for_each_child_of_node(parent->of_node, child) {
			if (!of_device_is_compatible(child, cell->of_compatible))
				continue;
			if (!of_device_is_available(child)) {
				disabled = true;
				continue;
			}
			if (node_taken(parent, child))
				continue;
			// The get and the put balance, so np keeps the reference the loop iteration holds on
			// child.
			np = of_node_get(child);
			of_node_put(child);
			break;
		}
		// A skipped cell counts as success; with no match at all the device is still created,
		// without a node.
		if (!np && disabled)
			return 0; /* the board switched this function off */
		if (!np)
			pr_warn("%s: Failed to locate of_node [id: %d]\n", cell->name, platform_id);
	}
	struct platform_device *pdev = platform_device_alloc(cell->name, platform_id);
	if (!pdev) {
		of_node_put(np);
		return -ENOMEM;
	}
	pdev->dev.parent = parent;
	pdev->dev.of_node = np;
	int ret = 0;
	if (cell->platform_data)
		ret = platform_device_add_data(pdev, cell->platform_data, cell->pdata_size);
	if (!ret && cell->num_resources)
		ret = platform_device_add_resources(pdev, cell->resources, (unsigned)cell->num_resources);
	if (!ret)
		ret = platform_device_add(pdev);
	if (ret) {
		platform_device_put(pdev);
		return ret;
	}
	// Recorded only after platform_device_add succeeded.
	area().cells[parent].push_back(pdev);
	return 0;
}

void devm_mfd_release(void *data)
{
	mfd_remove_devices(static_cast<struct device *>(data));
}

} // namespace

int mfd_add_devices(struct device *parent, int id, const struct mfd_cell *cells, int n_devs,
		    struct resource *mem_base, int irq_base, struct irq_domain *irq_domain)
{
	(void)mem_base;
	(void)irq_base;
	(void)irq_domain;
	for (int i = 0; i < n_devs; i++) {
		int ret = add_cell(parent, id, &cells[i]);
		// Every cell recorded for this parent is unregistered, those from earlier calls too.
		if (ret) {
			mfd_remove_devices(parent);
			return ret;
		}
	}
	return 0;
}

void mfd_remove_devices(struct device *parent)
{
	auto it = area().cells.find(parent);
	if (it == area().cells.end())
		return;
	// The list leaves the map before any unregister, so a call made meanwhile finds nothing for
	// this parent.
	std::vector<struct platform_device *> added = std::move(it->second);
	area().cells.erase(it);
	for (auto p = added.rbegin(); p != added.rend(); ++p)
		platform_device_unregister(*p);
}

int devm_mfd_add_devices(struct device *dev, int id, const struct mfd_cell *cells, int n_devs,
			 struct resource *mem_base, int irq_base, struct irq_domain *irq_domain)
{
	int ret = mfd_add_devices(dev, id, cells, n_devs, mem_base, irq_base, irq_domain);
	if (ret)
		return ret;
	// On failure the action has already run and removed the cells.
	return devm_add_action_or_reset(dev, devm_mfd_release, dev);
}
