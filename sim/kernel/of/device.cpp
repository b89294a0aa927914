// Matching devices to drivers by their node's compatible strings.
#include <linux/iommu.h>
#include <linux/of_device.h>
#include <linux/property.h>

#include "core/kernel.h"

#include <map>
#include <memory>

const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev)
{
	if (!matches || !dev->of_node)
		return nullptr;
	return of_match_node(matches, dev->of_node);
}

int of_driver_match_device(struct device *dev, const struct device_driver *drv)
{
	return of_match_device(drv->of_match_table, dev) != nullptr;
}

const void *of_device_get_match_data(const struct device *dev)
{
	if (!dev->driver)
		return nullptr;
	const of_device_id *match = of_match_device(dev->driver->of_match_table, dev);
	return match ? match->data : nullptr;
}

const void *device_get_match_data(const struct device *dev)
{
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

/* IOMMU groups: one per IOMMU node that devices name in "iommus". */
struct iommu_group {
	int id;
	const device_node *iommu;
};

namespace {
struct IommuArea : vesk::Area {
	std::map<const device_node *, std::unique_ptr<iommu_group>> groups;
};
} // namespace

namespace vesk::of {
void iommu_configure(struct device *dev)
{
	device_node *iommu = of_parse_phandle(dev->of_node, "iommus", 0);
	if (!iommu)
		return;
	auto &groups = Kernel::get().area<IommuArea>().groups;
	auto &g = groups[iommu];
	if (!g)
		g = std::make_unique<iommu_group>(iommu_group{(int)groups.size() - 1, iommu});
	dev->iommu_group = g.get();
	of_node_put(iommu);
}
} // namespace vesk::of

struct iommu_group *iommu_group_get(struct device *dev)
{
	return dev->iommu_group;
}

void iommu_group_put(struct iommu_group *) {}

int iommu_group_id(struct iommu_group *group)
{
	return group ? group->id : -1;
}
