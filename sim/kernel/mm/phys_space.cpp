/*
 * Keeps the physical address space as a map of non-overlapping regions keyed by base. Each region
 * is either MMIO, dispatched to model callbacks, or RAM backed by host memory. RAM made here is a
 * memfd mapping, or anonymous if that fails, and is recorded by host address so map_ram_again can
 * map the same pages a second time. Aliases point at host buffers that PhysSpace does not own.
 * Lookups use find, which caches its last hit, and phys_of, which caches its last reverse hit;
 * remove clears both caches. When tracing is on, CPU accesses are appended to the trace, and CPU
 * writes into RAM are passed to the registered watchers.
 */
#include "phys_space.h"

#include "../core/sched.h"

#include <linux/errno.h>

#include "ram_alias.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace vesk {

namespace {
constexpr uint64_t page = 4096;
// Placed when a driver needs coherent memory and the board gave no RAM.
constexpr uint64_t default_ram_base = 0x80000000, default_ram_size = 256ull << 20;

const char *barrier_name(Barrier b)
{
	switch (b) {
	case Barrier::mb: return "mb";
	case Barrier::rmb: return "rmb";
	case Barrier::wmb: return "wmb";
	case Barrier::dma_rmb: return "dma_rmb";
	case Barrier::dma_wmb: return "dma_wmb";
	case Barrier::None: break;
	}
	// Reached for None, or for a value outside the enum.
	return "?";
}
} // namespace

std::string describe(const IoTraceEntry &e)
{
	if (e.op == IoOp::Barrier)
		return barrier_name(e.barrier);
	char buf[64];
	// The value is zero-padded to two hex digits per byte of width, so a width of 2 and value 0x5
	// print as 0x0005.
	std::snprintf(buf, sizeof(buf), "%c%u 0x%08llx = 0x%0*llx", e.op == IoOp::Read ? 'R' : 'W', e.width,
		      (unsigned long long)e.phys, (int)e.width * 2, (unsigned long long)e.value);
	return buf;
}

PhysSpace &phys()
{
	return Kernel::get().area<PhysSpace>();
}

PhysSpace::PhysSpace() = default;

namespace {

// The file behind each RAM region, by the host address of its mapping, so
// that memremap can map its pages a second time.
struct RamFile {
	int fd;
	size_t len;
};

// A function-local static shared by every PhysSpace, keyed by the host address that mmap returned.
std::map<uintptr_t, RamFile> &ram_files()
{
	static std::map<uintptr_t, RamFile> files;
	return files;
}

// Regions that fell back to anonymous memory have no file entry, so they are only unmapped.
void unmap_ram(uint8_t *host, size_t len)
{
	munmap(host, len);
	auto it = ram_files().find(reinterpret_cast<uintptr_t>(host));
	if (it != ram_files().end()) {
		close(it->second.fd);
		ram_files().erase(it);
	}
}

} // namespace

void *vesk::mm::map_ram_again(const void *host, size_t len, void **map_base, size_t *map_len)
{
	auto h = reinterpret_cast<uintptr_t>(host);
	// upper_bound followed by one step back finds the file mapping with the highest start at or
	// below host.
	auto it = ram_files().upper_bound(h);
	if (it == ram_files().begin())
		return nullptr;
	--it;
	uint64_t off = h - it->first;
	// Written as a subtraction so off + len cannot overflow. It rejects ranges that run past the
	// end of that file.
	if (off >= it->second.len || len > it->second.len - off)
		return nullptr;
	// mmap offsets must be page-aligned, so the range is widened to whole pages. With off 0x1804
	// and len 0x1000, first is 0x1000, span is 0x2000, and the result is the mapping plus 0x804.
	uint64_t first = off & ~(page - 1);
	size_t span = ((off + len + page - 1) & ~(page - 1)) - first;
	void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, it->second.fd, (off_t)first);
	if (m == MAP_FAILED)
		return nullptr;
	*map_base = m;
	*map_len = span;
	return static_cast<uint8_t *>(m) + (off - first);
}

PhysSpace::~PhysSpace()
{
	// Only owned RAM is unmapped. Aliases and MMIO have no mapping of this space's own to release.
	for (auto &[base, r] : regions_)
		if (r.owned)
			unmap_ram(r.host, (r.size + page - 1) & ~(page - 1));
}

void PhysSpace::shutdown()
{
	// Clearing the hook and the watchers means no model callback runs after shutdown.
	trace_hook = nullptr;
	ram_watches_.clear();
}

void PhysSpace::watch_ram_writes(uint64_t base, uint64_t size, RamWriteFn fn)
{
	ram_watches_.push_back({base, size, std::move(fn)});
}

bool PhysSpace::overlaps(uint64_t base, uint64_t size) const
{
	// The first region starting after base must start at or past base + size. The region at or
	// before base, which includes one starting exactly at base, must end at or before base.
	auto it = regions_.upper_bound(base);
	if (it != regions_.end() && it->first < base + size)
		return true;
	if (it != regions_.begin()) {
		--it;
		if (it->first + it->second.size > base)
			return true;
	}
	return false;
}

int PhysSpace::check_free(uint64_t base, uint64_t size) const
{
	// base + size < base catches a range that wraps past 2^64, such as base 0xFFFFFFFFFFFFF000
	// with size 0x2000.
	if (!size || base + size < base)
		return -EINVAL;
	return overlaps(base, size) ? -EBUSY : 0;
}

int PhysSpace::add_mmio(uint64_t base, uint64_t size, std::string name, MmioOps ops)
{
	if (int err = check_free(base, size))
		return err;
	Region r;
	r.base = base;
	r.size = size;
	r.name = std::move(name);
	r.mmio = true;
	r.ops = std::move(ops);
	regions_.emplace(base, std::move(r));
	return 0;
}

uint8_t *PhysSpace::add_ram(uint64_t base, uint64_t size, std::string name, RamKind kind)
{
	if (check_free(base, size))
		return nullptr;
	// Reserved lazily by the host: a large board RAM costs only what is
	// touched. A file behind it lets memremap map it a second time.
	size_t len = (size + page - 1) & ~(page - 1);
	int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
	// If ftruncate fails, the fd is dropped and the anonymous mapping below is used instead, which
	// map_ram_again cannot map again.
	if (fd >= 0 && ftruncate(fd, (off_t)len)) {
		close(fd);
		fd = -1;
	}
	void *mem = fd >= 0 ? mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0)
			    : mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
				   -1, 0);
	if (mem == MAP_FAILED) {
		if (fd >= 0)
			close(fd);
		return nullptr;
	}
	if (fd >= 0)
		ram_files()[reinterpret_cast<uintptr_t>(mem)] = RamFile{fd, len};
	Region r;
	r.base = base;
	r.size = size;
	r.name = std::move(name);
	r.kind = kind;
	r.host = static_cast<uint8_t *>(mem);
	r.owned = true;
	// Only System RAM gets a free list, and it covers whole pages only: a size of 0x2800 gives one
	// free range [0, 0x2000).
	if (kind == RamKind::System)
		r.free.emplace(0, size & ~(page - 1));
	// check_free has ruled out any region at this base, so emplace inserts and its host pointer is
	// returned.
	return regions_.emplace(base, std::move(r)).first->second.host;
}

int PhysSpace::add_alias(uint64_t base, void *host, uint64_t size)
{
	if (int err = check_free(base, size))
		return err;
	Region r;
	r.base = base;
	r.size = size;
	// Not marked owned, so remove and the destructor leave the host buffer alone.
	r.name = "dma alias";
	r.kind = RamKind::Alias;
	r.host = static_cast<uint8_t *>(host);
	regions_.emplace(base, std::move(r));
	return 0;
}

int PhysSpace::remove(uint64_t base)
{
	auto it = regions_.find(base);
	if (it == regions_.end())
		return -ENOENT;
	// Cached pointers into the map are cleared before erase; otherwise find or phys_of could
	// return an erased region.
	if (last_ == &it->second)
		last_ = nullptr;
	if (last_host_ == &it->second)
		last_host_ = nullptr;
	if (it->second.owned)
		unmap_ram(it->second.host, (it->second.size + page - 1) & ~(page - 1));
	regions_.erase(it);
	return 0;
}

PhysSpace::Region *PhysSpace::find(uint64_t phys)
{
	// The unsigned subtraction covers both bounds in one test, because a phys below base wraps to
	// a huge value and fails.
	if (last_ && phys - last_->base < last_->size)
		return last_;
	auto it = regions_.upper_bound(phys);
	if (it == regions_.begin())
		return nullptr;
	--it;
	if (phys - it->first >= it->second.size)
		return nullptr;
	// The hit is cached for the next call. The const overload below leaves the cache untouched.
	return last_ = &it->second;
}

const PhysSpace::Region *PhysSpace::find(uint64_t phys) const
{
	auto it = regions_.upper_bound(phys);
	if (it == regions_.begin())
		return nullptr;
	--it;
	return phys - it->first < it->second.size ? &it->second : nullptr;
}

uint8_t *PhysSpace::ram_ptr(uint64_t phys, size_t len, RamKind *kind)
{
	Region *r = find(phys);
	// MMIO is rejected, along with ranges that run past the region's end. The subtraction form
	// avoids overflowing phys + len.
	if (!r || r->mmio || len > r->size - (phys - r->base))
		return nullptr;
	if (kind)
		*kind = r->kind;
	return r->host + (phys - r->base);
}

std::optional<uint64_t> PhysSpace::phys_of(const void *host, size_t len) const
{
	auto p = reinterpret_cast<uintptr_t>(host);
	auto inside = [p, len](const Region &r) {
		auto h = reinterpret_cast<uintptr_t>(r.host);
		// Alias regions are excluded, so a host buffer given a bus address is never resolved back
		// through its alias.
		return !r.mmio && r.kind != RamKind::Alias && p >= h && p - h < r.size && len <= r.size - (p - h);
	};
	// Shared memory is walked word by word: the last region found comes first.
	if (last_host_ && inside(*last_host_))
		return last_host_->base + (p - reinterpret_cast<uintptr_t>(last_host_->host));
	// On a cache miss, every region is walked in base order.
	for (const auto &[base, r] : regions_) {
		if (inside(r)) {
			last_host_ = &r;
			return base + (p - reinterpret_cast<uintptr_t>(r.host));
		}
	}
	return std::nullopt;
}

int PhysSpace::carve(uint64_t phys, uint64_t size)
{
	Region *r = find(phys);
	if (!r || r->mmio || r->kind != RamKind::System)
		return -EINVAL;
	// start is rounded down and end rounded up, so the carve takes every page it touches: an
	// offset of 0x1800 with size 0x1000 takes [0x1000, 0x3000).
	uint64_t start = (phys - r->base) & ~(page - 1);
	uint64_t end = (phys - r->base + size + page - 1) & ~(page - 1);
	// Whole pages of it must still be free.
	auto it = r->free.upper_bound(start);
	if (it == r->free.begin())
		return -EBUSY;
	--it;
	// The whole carve must fit inside the single free range that starts at or before start.
	if (it->first + it->second < end)
		return -EBUSY;
	uint64_t free_start = it->first, free_end = it->first + it->second;
	r->free.erase(it);
	// The free range is split, and whatever lies before and after the carve stays free.
	if (start > free_start)
		r->free.emplace(free_start, start - free_start);
	if (free_end > end)
		r->free.emplace(end, free_end - end);
	return 0;
}

bool PhysSpace::is_mmio(uint64_t phys) const
{
	const Region *r = find(phys);
	return r && r->mmio;
}

bool PhysSpace::read(uint64_t phys, std::span<uint8_t> out)
{
	// Bus-master access goes straight to RAM. It is not traced, and unlike io_write it calls no
	// watchers.
	uint8_t *p = ram_ptr(phys, out.size());
	if (!p)
		return false;
	std::memcpy(out.data(), p, out.size());
	return true;
}

bool PhysSpace::write(uint64_t phys, std::span<const uint8_t> in)
{
	uint8_t *p = ram_ptr(phys, in.size());
	if (!p)
		return false;
	std::memcpy(p, in.data(), in.size());
	return true;
}

PhysSpace::Region &PhysSpace::dma_pool()
{
	// The first System RAM region by base that ends at or below 4 GiB is chosen.
	for (auto &[base, r] : regions_)
		if (!r.mmio && r.kind == RamKind::System && base + r.size <= (1ull << 32))
			return r;
	add_ram(default_ram_base, default_ram_size, "System RAM");
	return regions_.at(default_ram_base);
}

void PhysSpace::record(IoTraceEntry e)
{
	// The entry is stamped with the scheduler's current time.
	e.ns = sched().now();
	trace_.push_back(e);
	if (trace_hook)
		trace_hook(trace_.back());
}

std::vector<IoTraceEntry> PhysSpace::take_trace()
{
	std::vector<IoTraceEntry> out;
	// Swapping hands the whole trace to the caller and leaves it empty.
	out.swap(trace_);
	return out;
}

uint64_t PhysSpace::io_read(uint64_t phys, unsigned width)
{
	uint64_t v = 0;
	Region *r = find(phys);
	// Unbacked accesses, and those that straddle a region's end, are reported as bugs and read as
	// 0. They are still traced.
	if (!r || width > r->size - (phys - r->base)) {
		char text[96];
		std::snprintf(text, sizeof(text), "%u-byte read of unbacked physical address 0x%llx", width,
			      (unsigned long long)phys);
		report_bug("bad-mmio", text);
	} else if (r->mmio) {
		// An MMIO region with no read callback reads as 0.
		v = r->ops.read ? r->ops.read(phys - r->base, width) : 0;
	} else {
		std::memcpy(&v, r->host + (phys - r->base), width);
	}
	if (tracing_)
		record({IoOp::Read, phys, width, v});
	return v;
}

void PhysSpace::io_write(uint64_t phys, uint64_t value, unsigned width)
{
	// The write is traced before the callback runs, so any I/O that the callback does lands after
	// it in the trace.
	if (tracing_)
		record({IoOp::Write, phys, width, value});
	Region *r = find(phys);
	if (!r || width > r->size - (phys - r->base)) {
		char text[112];
		std::snprintf(text, sizeof(text), "%u-byte write of 0x%llx to unbacked physical address 0x%llx",
			      width, (unsigned long long)value, (unsigned long long)phys);
		report_bug("bad-mmio", text);
	} else if (r->mmio) {
		if (r->ops.write)
			r->ops.write(phys - r->base, value, width);
	} else {
		std::memcpy(r->host + (phys - r->base), &value, width);
		// Watchers run only for RAM, after the store has landed. Their range test uses the same
		// wrapping subtraction as find.
		for (const auto &w : ram_watches_)
			if (phys - w.base < w.size)
				w.fn(phys, value, width);
	}
}

bool PhysSpace::io_copy_to(uint64_t phys, const void *src, size_t len)
{
	Region *r = find(phys);
	// Every check comes before the copy, so nothing is written when false is returned.
	if (tracing_ || !r || r->mmio || len > r->size - (phys - r->base))
		return false;
	std::memcpy(r->host + (phys - r->base), src, len);
	for (const auto &w : ram_watches_)
		if (phys - w.base < w.size)
			w.fn(phys, 0, (unsigned)len);
	return true;
}

bool PhysSpace::io_copy_from(uint64_t phys, void *dst, size_t len)
{
	Region *r = find(phys);
	if (tracing_ || !r || r->mmio || len > r->size - (phys - r->base))
		return false;
	std::memcpy(dst, r->host + (phys - r->base), len);
	return true;
}

void PhysSpace::io_barrier(Barrier b)
{
	// Barriers have no effect on memory here and exist only as trace entries.
	if (tracing_)
		record({IoOp::Barrier, 0, 0, 0, b});
}

} // namespace vesk
