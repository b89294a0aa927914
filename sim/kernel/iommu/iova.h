// Device-address allocation for a DMA domain, as the kernel's IOVA allocator
// does it: ranges of whole pages, handed out top-down below a limit, each
// aligned to its size rounded up to a power of two.
#pragma once

#include <cstdint>
#include <map>

namespace vesk::iommu {

class IovaSpace {
public:
	// Page numbers; `start` is the lowest page that may be handed out.
	explicit IovaSpace(uint64_t start = 1) : start_(start) {}

	// The first page of `pages` free pages, highest first, at or below
	// `limit` (a page number); 0 when there is no room.
	uint64_t alloc(uint64_t pages, uint64_t limit);
	// Frees the range starting at `first`; false when none starts there.
	bool free(uint64_t first);
	// Keeps [first, last] from ever being handed out.
	void reserve(uint64_t first, uint64_t last);
	bool allocated(uint64_t first) const { return ranges_.count(first) != 0; }

private:
	uint64_t start_;
	std::map<uint64_t, uint64_t> ranges_; // first page -> last page
};

} // namespace vesk::iommu
