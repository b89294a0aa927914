// Lets remap_pfn_range() and friends reach physical memory as host memory.
#include "core/boot_hooks.h"
#include "fs/hooks.h"
#include "phys_space.h"

namespace vesk {
namespace {
BootHook phys_for_mmap(34, [] {
	fs::hooks().phys_to_host = [](phys_addr_t addr, size_t len) -> void * {
		return phys().ram_ptr(addr, len);
	};
});
} // namespace
} // namespace vesk
