// Allocation fault injection, as the kernel's failslab: while a predicate is
// set, every kmalloc it returns true for fails. Tests set it and clear it;
// the machine's teardown forgets the coherent one.
#pragma once

#include <linux/types.h>

#include <cstddef>
#include <functional>

struct device;

namespace vesk::mm {
void set_failslab(std::function<bool(size_t size)> pred);
// The same for dma_alloc_coherent: the predicate also sees the device and
// its coherent mask at the time of the call.
void set_fail_coherent(std::function<bool(const struct device *dev, size_t size, u64 mask)> pred);
// Only the next coherent allocation fails.
void fail_next_coherent_alloc();
} // namespace vesk::mm
