// DMA memory: coherent buffers carved from System RAM below 4 GiB, which
// models reach through the physical address space, and streaming mappings
// that give a bus address to any kernel buffer. For a device behind an
// IOMMU both go through its default domain: the bus address is a device
// address, allocated top-down below the device's mask, mapped to the memory.
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/iommu.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/sched.h>

#include "dma_masks.h"
#include "failslab.h"
#include "core/kernel.h"
#include "iommu/iommu_core.h"
#include "phys_space.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {

namespace {

constexpr uint64_t page = 4096;

void dma_bug(const char *fmt, unsigned long long a, unsigned long long b)
{
	char text[160];
	snprintf(text, sizeof(text), fmt, a, b);
	printk(KERN_ERR "%s\n", text);
	report_bug("dma", text);
}

uint64_t pool_alloc(PhysSpace::Region &pool, uint64_t size)
{
	// Size 5000 rounds to a span of 8192 and an alignment of 8192; a free range [0x3000, 0x13000)
	// gives start 0x4000, a 0x1000 head and a 0xd000 tail, both put back on the free list.
	uint64_t span = (size + page - 1) & ~(page - 1);
	// The kernel hands out whole page orders, naturally aligned.
	uint64_t align = page;
	while (align < span)
		align <<= 1;
	// First fit in the order of the free list; UINT64_MAX when no range holds an aligned span.
	for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
		uint64_t start = (it->first + align - 1) & ~(align - 1);
		uint64_t end = it->first + it->second;
		if (start + span > end)
			continue;
		uint64_t head = start - it->first, tail = end - (start + span);
		uint64_t free_start = it->first;
		pool.free.erase(it);
		if (head)
			pool.free.emplace(free_start, head);
		if (tail)
			pool.free.emplace(start + span, tail);
		// used records the span at its offset; freeing and the IOMMU path read it back from there.
		pool.used.emplace(start, span);
		return start;
	}
	return UINT64_MAX;
}

void pool_free(PhysSpace::Region &pool, uint64_t off, uint64_t span)
{
	// Merges with the following range first, so it still names the inserted entry for the second
	// check: freeing 0x1000 bytes at 0x1000 between [0, 0x1000) and [0x2000, 0x3000) leaves one
	// range [0, 0x3000). The caller removes the used entry.
	auto [it, ok] = pool.free.emplace(off, span);
	(void)ok;
	auto next = std::next(it);
	if (next != pool.free.end() && it->first + it->second == next->first) {
		it->second += next->second;
		pool.free.erase(next);
	}
	if (it != pool.free.begin()) {
		auto prev = std::prev(it);
		if (prev->first + prev->second == it->first) {
			prev->second += it->second;
			pool.free.erase(it);
		}
	}
}

// Device addresses: small requests are rounded up to a power of two of
// pages, as the kernel's IOVA caches do.
uint64_t iova_pages(uint64_t bytes)
{
	uint64_t pages = (bytes + page - 1) / page;
	// 3 pages become 4; 40 stay 40.
	return pages < 32 ? std::bit_ceil(pages) : pages;
}

uint64_t iova_limit(iommu_domain *domain, u64 mask)
{
	if (domain->geometry.force_aperture)
		mask = std::min<u64>(mask, domain->geometry.aperture_end);
	// Returned as a page frame: a 32-bit mask gives 0xfffff.
	return mask / page;
}

// A bus address in the alias window for a host buffer outside RAM.
uint64_t make_alias(void *ptr, size_t size, u64 mask)
{
	PhysSpace &ps = phys();
	uint64_t in_page = reinterpret_cast<uintptr_t>(ptr) & (page - 1);
	uint64_t span = (in_page + size + page - 1) & ~(page - 1);
	uint64_t window = ps.alias_end - ps.alias_base;
	// Candidates step one page at a time from alias_next, wrapping to the window's base when the
	// span would pass its end, with one try per page of the window.
	for (uint64_t tried = 0; tried < window; tried += page) {
		if (ps.alias_next + span > ps.alias_end)
			ps.alias_next = ps.alias_base;
		uint64_t bus = ps.alias_next + in_page;
		ps.alias_next += page;
		// A candidate whose last byte lies above the mask ends the search with failure.
		if (bus + size - 1 > mask)
			return UINT64_MAX;
		if (ps.add_alias(bus, ptr, size) == 0) {
			// The next search starts past this span: a pointer at page offset 0x234 with 0x1000
			// bytes covers a 0x2000 span.
			ps.alias_next = bus - in_page + span;
			return bus;
		}
	}
	return UINT64_MAX;
}

void drop_alias(uint64_t bus)
{
	PhysSpace &ps = phys();
	auto it = ps.regions().find(bus);
	// Only an alias region starting exactly at bus is removed, so any bus address may be passed:
	// RAM addresses and unknown ones are left alone.
	if (it != ps.regions().end() && !it->second.mmio && it->second.kind == RamKind::Alias)
		ps.remove(bus);
}

int check_mask(u64 mask)
{
	PhysSpace::Region &pool = phys().dma_pool();
	// The mask must reach the pool's last byte, since a coherent buffer may come from anywhere in
	// it.
	return mask >= pool.base + pool.size - 1 ? 0 : -EIO;
}

struct FailCoherent : Area {
	std::function<bool(const struct device *, size_t, u64)> pred;
};

bool fail_coherent(const struct device *dev, size_t size, u64 mask)
{
	auto &pred = Kernel::get().area<FailCoherent>().pred;
	return pred && pred(dev, size, mask);
}

struct Managed {
	struct device *dev;
	size_t size;
	void *cpu;
	dma_addr_t handle;
};

void release_managed(void *data)
{
	auto *m = static_cast<Managed *>(data);
	dma_free_coherent(m->dev, m->size, m->cpu, m->handle);
	delete m;
}

} // namespace

void mm::set_fail_coherent(std::function<bool(const struct device *, size_t, u64)> pred)
{
	Kernel::get().area<FailCoherent>().pred = std::move(pred);
}

void mm::fail_next_coherent_alloc()
{
	set_fail_coherent([armed = true](const struct device *, size_t, u64) mutable {
		// Returns true once, then false for every later call while it stays set.
		return std::exchange(armed, false);
	});
}

} // namespace vesk

using vesk::phys;

int dma_set_mask(struct device *dev, u64 mask)
{
	// Behind an IOMMU any mask will do: device addresses are made to fit.
	int ret = vesk::iommu::dma_domain(dev).domain ? 0 : vesk::check_mask(mask);
	// A rejected mask leaves the previous one, by default 32 bits, in place.
	if (!ret)
		vesk::dma_masks_of(dev).dma_mask = mask;
	return ret;
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	int ret = vesk::iommu::dma_domain(dev).domain ? 0 : vesk::check_mask(mask);
	if (!ret)
		vesk::dma_masks_of(dev).coherent_mask = mask;
	return ret;
}

int dma_set_mask_and_coherent(struct device *dev, u64 mask)
{
	int ret = dma_set_mask(dev, mask);
	if (!ret)
		ret = dma_set_coherent_mask(dev, mask);
	return ret;
}

u64 dma_get_mask(struct device *dev)
{
	return vesk::dma_masks_of(dev).dma_mask;
}

void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	if (gfp & GFP_KERNEL)
		might_sleep();
	// Zero size and injected failures return before the pool is touched.
	if (!size || vesk::fail_coherent(dev, size, vesk::dma_masks_of(dev).coherent_mask))
		return nullptr;
	auto &pool = phys().dma_pool();
	uint64_t off = vesk::pool_alloc(pool, size);
	if (off == UINT64_MAX)
		return nullptr;
	u64 mask = vesk::dma_masks_of(dev).coherent_mask;
	if (auto dd = vesk::iommu::dma_domain(dev); dd.domain) {
		uint64_t span = pool.used.at(off);
		uint64_t first = dd.iovas->alloc(vesk::iova_pages(span), vesk::iova_limit(dd.domain, mask));
		// An IOVA frame of 0 stands for failure, so first is tested before mapping.
		int err = first ? iommu_map(dd.domain, first * vesk::page, pool.base + off, span,
					   IOMMU_READ | IOMMU_WRITE, gfp)
				: -ENOMEM;
		// Undone in reverse: the device address, then the pool span and its used entry.
		if (err) {
			if (first)
				dd.iovas->free(first);
			vesk::pool_free(pool, off, span);
			pool.used.erase(off);
			return nullptr;
		}
		std::memset(pool.host + off, 0, size);
		*dma_handle = first * vesk::page;
		return pool.host + off;
	}
	// Without an IOMMU the physical address is the bus address, so the buffer's last byte must lie
	// within the coherent mask, or the span goes back to the pool.
	if (pool.base + off + size - 1 > mask) {
		vesk::pool_free(pool, off, pool.used.at(off));
		pool.used.erase(off);
		return nullptr;
	}
	void *cpu = pool.host + off;
	std::memset(cpu, 0, size);
	*dma_handle = pool.base + off;
	return cpu;
}

void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle)
{
	if (!cpu_addr)
		return;
	auto &pool = phys().dma_pool();
	auto dd = vesk::iommu::dma_domain(dev);
	uint64_t bus = dma_handle;
	if (dd.domain) {
		// A handle is accepted only if it is page aligned and starts an allocated IOVA; it is then
		// translated to the physical address it maps, and anything else becomes 0.
		bool ours = dma_handle % vesk::page == 0 && dd.iovas->allocated(dma_handle / vesk::page);
		bus = ours ? iommu_iova_to_phys(dd.domain, dma_handle) : 0;
	}
	uint64_t off = bus - pool.base;
	auto it = pool.used.find(off);
	// The size is rounded to pages and compared with the recorded span: 5000 bytes were given span
	// 8192, so freeing them as 4096 bytes is reported and nothing is freed.
	if (bus < pool.base || it == pool.used.end() || pool.host + off != cpu_addr ||
	    ((size + 4095) & ~4095ull) != it->second) {
		vesk::dma_bug("dma_free_coherent of %#llx (%llu bytes), which was not allocated so",
			      (unsigned long long)dma_handle, (unsigned long long)size);
		return;
	}
	uint64_t span = it->second;
	// The device mapping goes before the memory returns to the pool.
	if (dd.domain) {
		iommu_unmap(dd.domain, dma_handle, span);
		dd.iovas->free(dma_handle / vesk::page);
	}
	pool.used.erase(it);
	vesk::pool_free(pool, off, span);
}

void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	void *cpu = dma_alloc_coherent(dev, size, dma_handle, gfp);
	if (!cpu)
		return nullptr;
	auto *m = new vesk::Managed{dev, size, cpu, *dma_handle};
	// On failure the action has already freed the buffer and m.
	if (devm_add_action_or_reset(dev, vesk::release_managed, m))
		return nullptr;
	return cpu;
}

int dma_mmap_coherent(struct device *, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t, size_t size)
{
	// The CPU's side of the buffer tells where it lies, IOMMU or not.
	unsigned long count = (size + vesk::page - 1) / vesk::page;
	unsigned long user = (vma->vm_end - vma->vm_start + vesk::page - 1) / vesk::page;
	auto pa = phys().phys_of(cpu_addr, size);
	// Fails when the offset lies beyond the buffer or the mapping runs past its end: an 8192-byte
	// buffer is 2 pages, so vm_pgoff 1 allows at most 1 page.
	if (!pa || vma->vm_pgoff >= count || user > count - vma->vm_pgoff)
		return -ENXIO;
	return remap_pfn_range(vma, vma->vm_start, (unsigned long)(*pa / vesk::page + vma->vm_pgoff),
			       vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

int dma_mmap_wc(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size)
{
	return dma_mmap_coherent(dev, vma, cpu_addr, dma_addr, size);
}

dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
	if (dir == DMA_NONE || !size)
		return DMA_MAPPING_ERROR;
	vesk::PhysSpace &ps = phys();
	u64 mask = vesk::dma_masks_of(dev).dma_mask;
	auto dd = vesk::iommu::dma_domain(dev);
	if (!dd.domain) {
		// Without an IOMMU a RAM buffer's physical address is its bus address and must fit the
		// mask entirely.
		if (auto p = ps.phys_of(ptr, size))
			return *p + size - 1 <= mask ? *p : DMA_MAPPING_ERROR;
		// A kernel buffer outside RAM regions: give it a bus address of its own.
		uint64_t bus = vesk::make_alias(ptr, size, mask);
		return bus == UINT64_MAX ? DMA_MAPPING_ERROR : bus;
	}
	std::optional<uint64_t> p = ps.phys_of(ptr, size);
	// Behind an IOMMU the alias can lie anywhere, because the device sees only the IOVA.
	uint64_t pa = p ? *p : vesk::make_alias(ptr, size, ~0ull);
	if (pa == UINT64_MAX)
		return DMA_MAPPING_ERROR;
	uint64_t in_page = pa & (vesk::page - 1);
	// pa 0x1234 with 0x1000 bytes gives offset 0x234, span 0x2000 and two IOVA pages.
	uint64_t span = (in_page + size + vesk::page - 1) & ~(vesk::page - 1);
	uint64_t first = dd.iovas->alloc(vesk::iova_pages(span), vesk::iova_limit(dd.domain, mask));
	int prot = dir == DMA_TO_DEVICE ? IOMMU_READ : dir == DMA_FROM_DEVICE ? IOMMU_WRITE : IOMMU_READ | IOMMU_WRITE;
	if (first && !iommu_map(dd.domain, first * vesk::page, pa - in_page, span, prot, GFP_ATOMIC))
		return first * vesk::page + in_page;
	if (first)
		dd.iovas->free(first);
	if (!p)
		vesk::drop_alias(pa);
	return DMA_MAPPING_ERROR;
}

void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction)
{
	auto dd = vesk::iommu::dma_domain(dev);
	if (!dd.domain) {
		// Without an IOMMU only an alias needs dropping; a RAM address is left as it is.
		vesk::drop_alias(addr);
		return;
	}
	uint64_t in_page = addr & (vesk::page - 1);
	uint64_t first = addr / vesk::page;
	// addr must lie in the first page of a mapping, as dma_map_single returns it.
	if (!dd.iovas->allocated(first)) {
		vesk::dma_bug("dma_unmap_single of %#llx (%llu bytes), which was not mapped so",
			      (unsigned long long)addr, (unsigned long long)size);
		return;
	}
	// Translated before the unmap removes the translation; for an aliased buffer this is the
	// alias's key.
	uint64_t pa = iommu_iova_to_phys(dd.domain, addr);
	// The span is recomputed from addr and size, so the size given at mapping is needed to unmap
	// the whole span.
	uint64_t span = (in_page + size + vesk::page - 1) & ~(vesk::page - 1);
	iommu_unmap(dd.domain, first * vesk::page, span);
	dd.iovas->free(first);
	vesk::drop_alias(pa);
}

int dma_mapping_error(struct device *, dma_addr_t dma_addr)
{
	return dma_addr == DMA_MAPPING_ERROR ? -ENOMEM : 0;
}
