// The machine's physical address space: RAM regions backed by host memory and
// MMIO regions backed by models, plus the ordered trace of MMIO accesses and
// barriers. The handset places regions here; tests read the trace.
#pragma once

#include "../core/kernel.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk {

// A model's side of MMIO, offsets relative to the region's base.
struct MmioOps {
	std::function<uint64_t(uint64_t offset, unsigned size)> read;
	std::function<void(uint64_t offset, uint64_t value, unsigned size)> write;
};

enum class RamKind {
	System,   // the kernel's own memory; coherent DMA comes from here
	Reserved, // carved out (a bootloader's picture, firmware memory)
	Alias,    // a host buffer given a bus address by dma_map_single
};

enum class IoOp { Read, Write, Barrier };
enum class Barrier { None, mb, rmb, wmb, dma_rmb, dma_wmb };

struct IoTraceEntry {
	IoOp op;
	uint64_t phys = 0;  // 0 for barriers
	unsigned width = 0; // bytes
	uint64_t value = 0;
	Barrier barrier = Barrier::None;
	uint64_t ns = 0;
};
// "W4 0x19050070 = 0x00000001", "R1 0x13000000 = 0x5a", "wmb"
std::string describe(const IoTraceEntry &e);

class PhysSpace : public Area {
public:
	PhysSpace();
	~PhysSpace() override;
	void shutdown() override;

	// Both refuse (-EBUSY / nullptr) a range that overlaps another region.
	int add_mmio(uint64_t base, uint64_t size, std::string name, MmioOps ops);
	// Zero-filled host memory behind [base, base + size).
	uint8_t *add_ram(uint64_t base, uint64_t size, std::string name, RamKind kind = RamKind::System);
	// Maps an existing host buffer (not owned) at a bus address.
	int add_alias(uint64_t base, void *host, uint64_t size);
	int remove(uint64_t base);

	// Host memory behind [phys, phys + len) when it is all one RAM region.
	uint8_t *ram_ptr(uint64_t phys, size_t len, RamKind *kind = nullptr);
	// The physical address of host memory inside a RAM region.
	std::optional<uint64_t> phys_of(const void *host, size_t len) const;
	bool is_mmio(uint64_t phys) const;
	// Takes [phys, phys + size) of System RAM away from the coherent
	// allocator: 0, or -EBUSY when part of it is already allocated.
	int carve(uint64_t phys, uint64_t size);

	// Bus-master access (models' DMA): RAM only.
	bool read(uint64_t phys, std::span<uint8_t> out);
	bool write(uint64_t phys, std::span<const uint8_t> in);

	// CPU access through an I/O mapping; traced, a switch point.
	uint64_t io_read(uint64_t phys, unsigned width);
	void io_write(uint64_t phys, uint64_t value, unsigned width);
	void io_barrier(Barrier b);
	// A CPU block copy through a mapping of RAM, in one step: false (nothing
	// done) unless [phys, phys + len) is one RAM region and the trace is off,
	// which wants every word. Write watchers see one store of len bytes.
	bool io_copy_to(uint64_t phys, const void *src, size_t len);
	bool io_copy_from(uint64_t phys, void *dst, size_t len);

	// The access trace, off until enabled.
	void enable_trace(bool on) { tracing_ = on; }
	const std::vector<IoTraceEntry> &trace() const { return trace_; }
	std::vector<IoTraceEntry> take_trace();
	// Called with every entry while tracing, as it happens.
	std::function<void(const IoTraceEntry &)> trace_hook;
	// A peer that sees CPU stores into shared RAM as they land (a firmware
	// racing the kernel on a word): fn runs after each I/O-accessor write
	// into [base, base + size); value is the stored word for widths up to 8.
	using RamWriteFn = std::function<void(uint64_t phys, uint64_t value, unsigned width)>;
	void watch_ram_writes(uint64_t base, uint64_t size, RamWriteFn fn);

	// The region coherent DMA allocations come from: the first System RAM
	// below 4 GiB (a default one is placed if the board gave none).
	struct Region;
	Region &dma_pool();
	// Where dma_map_single puts host buffers that are not RAM.
	uint64_t alias_base = 0xE0000000, alias_end = 0xF0000000;
	uint64_t alias_next = 0xE0000000;

	struct Region {
		uint64_t base = 0, size = 0;
		std::string name;
		bool mmio = false;
		RamKind kind = RamKind::System;
		uint8_t *host = nullptr;
		bool owned = false;
		MmioOps ops;
		// Coherent allocator state (System RAM): free ranges by offset.
		std::map<uint64_t, uint64_t> free;
		std::map<uint64_t, uint64_t> used;
	};

	const std::map<uint64_t, Region> &regions() const { return regions_; }

private:
	Region *find(uint64_t phys);
	const Region *find(uint64_t phys) const;
	bool overlaps(uint64_t base, uint64_t size) const;
	// 0, or why a new region cannot take the range: -EINVAL (empty or
	// wrapping) or -EBUSY (taken).
	int check_free(uint64_t base, uint64_t size) const;
	void record(IoTraceEntry e);

	std::map<uint64_t, Region> regions_;
	Region *last_ = nullptr;
	mutable const Region *last_host_ = nullptr;
	bool tracing_ = false;
	std::vector<IoTraceEntry> trace_;
	struct RamWatch {
		uint64_t base, size;
		RamWriteFn fn;
	};
	std::vector<RamWatch> ram_watches_;
};

PhysSpace &phys();

} // namespace vesk
