// What the kernel's I/O mappings cover, for tests that check a driver left
// none behind.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::mm {
// Live ioremap mappings that cover the physical address.
size_t io_mappings_of(uint64_t phys);
// All live ioremap mappings.
size_t io_mappings();
} // namespace vesk::mm
