#include "dma_masks.h"

#include "../core/kernel.h"

#include <linux/dma-mapping.h>

#include <unordered_map>

namespace vesk {
namespace {
struct DmaMaskTable : Area {
	std::unordered_map<const struct device *, DmaMasks> masks;
};
} // namespace

DmaMasks &dma_masks_of(const struct device *dev)
{
	auto &t = Kernel::get().area<DmaMaskTable>().masks;
	// A platform device starts with 32-bit masks, as the kernel gives it.
	return t.try_emplace(dev, DmaMasks{DMA_BIT_MASK(32), DMA_BIT_MASK(32)}).first->second;
}

void dma_forget_device(const struct device *dev)
{
	Kernel::get().area<DmaMaskTable>().masks.erase(dev);
}
} // namespace vesk
