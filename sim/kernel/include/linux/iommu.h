#pragma once
#include <linux/types.h>

struct device;
struct iommu_group;

/* A device is in a group when its device-tree node names an IOMMU ("iommus"). */
struct iommu_group *iommu_group_get(struct device *dev);
void iommu_group_put(struct iommu_group *group);
int iommu_group_id(struct iommu_group *group);
