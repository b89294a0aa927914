// Stand-ins for the MMIO map until the hardware-model side provides it: its
// definitions replace these weak ones. A mapping here is plain zeroed memory.
// TODO(merge): delete this file once sim/kernel has the real linux/io.h backend.
#include <linux/io.h>

#include "core/kernel.h"

#include <cstdlib>
#include <map>

namespace {
struct StubMaps : vesk::Area {
	std::map<const volatile void *, void *> maps;
	~StubMaps() override
	{
		for (auto &[k, v] : maps)
			free(v);
	}
};
void *stub_map(size_t size)
{
	void *p = calloc(1, size ? size : 1);
	vesk::Kernel::get().area<StubMaps>().maps[p] = p;
	return p;
}
void stub_unmap(const volatile void *addr)
{
	auto &maps = vesk::Kernel::get().area<StubMaps>().maps;
	auto it = maps.find(addr);
	if (it == maps.end())
		return;
	free(it->second);
	maps.erase(it);
}
} // namespace

__attribute__((weak)) void __iomem *ioremap(phys_addr_t, size_t size)
{
	return stub_map(size);
}

__attribute__((weak)) void __iomem *ioremap_wc(phys_addr_t, size_t size)
{
	return stub_map(size);
}

__attribute__((weak)) void iounmap(volatile void __iomem *addr)
{
	stub_unmap(addr);
}

__attribute__((weak)) void *memremap(phys_addr_t, size_t size, unsigned long)
{
	return stub_map(size);
}

__attribute__((weak)) void memunmap(void *addr)
{
	stub_unmap(addr);
}
