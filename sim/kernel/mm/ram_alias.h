// RAM mapped a second time at a host address of its own, as memremap gives
// the kernel a mapping that memunmap takes away again while the RAM stays.
#pragma once

#include <cstddef>

namespace vesk::mm {
// A second mapping of the RAM pages holding [host, host + len): the address
// of `host` in it, or nullptr when that RAM cannot be mapped twice.
// *map_base and *map_len receive the page-aligned mapping to unmap.
void *map_ram_again(const void *host, size_t len, void **map_base, size_t *map_len);
} // namespace vesk::mm
