#include "iova.h"

#include <algorithm>
#include <bit>

namespace vesk::iommu {

uint64_t IovaSpace::alloc(uint64_t pages, uint64_t limit)
{
	if (!pages)
		return 0;
	uint64_t align = std::bit_ceil(pages);
	uint64_t high = limit + 1; // one past the highest page the range may use
	// Walk the gaps from the top down; the first that fits wins.
	auto it = ranges_.lower_bound(high);
	while (true) {
		uint64_t floor = start_;
		bool has_below = it != ranges_.begin();
		auto below = has_below ? std::prev(it) : it;
		if (has_below) {
			if (below->second >= high) { // that range reaches past the top
				high = std::min(high, below->first);
				it = below;
				continue;
			}
			floor = below->second + 1;
		}
		if (high >= pages) {
			uint64_t first = (high - pages) & ~(align - 1);
			if (first >= floor) {
				ranges_.emplace(first, first + pages - 1);
				return first;
			}
		}
		if (!has_below)
			return 0;
		high = below->first;
		it = below;
	}
}

bool IovaSpace::free(uint64_t first)
{
	return ranges_.erase(first) != 0;
}

void IovaSpace::reserve(uint64_t first, uint64_t last)
{
	ranges_.emplace(first, last);
}

} // namespace vesk::iommu
