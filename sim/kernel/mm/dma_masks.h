// The DMA masks of a device. struct device belongs to the device model; until
// it carries dma_mask and coherent_dma_mask, they are kept here by device.
#pragma once

#include <linux/types.h>

struct device;

namespace vesk {
struct DmaMasks {
	u64 dma_mask;
	u64 coherent_mask;
};
DmaMasks &dma_masks_of(const struct device *dev);
// The device model calls this when a device is released.
void dma_forget_device(const struct device *dev);
} // namespace vesk
