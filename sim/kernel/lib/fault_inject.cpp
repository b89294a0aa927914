/*
 * Holds the single predicate that inject() asks. set_inject replaces it, and an empty function
 * turns injection off, so inject() then returns false without calling anything.
 */
#include "fault_inject.h"

#include <utility>

namespace {
std::function<bool(vesk::fault::Resource)> predicate;
} // namespace

const char *vesk::fault::name(Resource r)
{
	static const char *const names[] = {
		"clock get",   "clock prepare", "regulator get", "regulator enable", "IRQ lookup",
		"IRQ request", "ioremap",       "GPIO get",      "firmware",         "DMA channel",
		"IOMMU domain", "IOMMU attach", "PHY get",       "PHY power on",     "syscon",
	};
	static_assert(sizeof(names) / sizeof(names[0]) == (size_t)Resource::Count);
	// r must be a real resource below Count; the static_assert keeps one name per resource.
	return names[(size_t)r];
}

void vesk::fault::set_inject(std::function<bool(Resource r)> pred)
{
	predicate = std::move(pred);
}

bool vesk::fault::inject(Resource r)
{
	return predicate && predicate(r);
}
