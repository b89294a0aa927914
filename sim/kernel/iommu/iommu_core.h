// The IOMMU core's side that the DMA API uses: the default DMA domain of a
// device behind an IOMMU and the device addresses it hands out.
#pragma once

#include <linux/iommu.h>

#include "iova.h"

namespace vesk::iommu {

struct DmaDomain {
	iommu_domain *domain;
	IovaSpace *iovas;
};

// The default domain of the device's group, when the DMA API goes through
// an IOMMU for it; domain is nullptr otherwise.
DmaDomain dma_domain(const struct device *dev);

} // namespace vesk::iommu
