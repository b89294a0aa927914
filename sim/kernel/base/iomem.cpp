// Claims on the physical address space: a range is claimed once; an
// overlapping claim fails as the kernel's request_mem_region does.
#include <linux/device.h>
#include <linux/ioport.h>
#include <linux/slab.h>

#include "core/kernel.h"

#include <algorithm>
#include <memory>
#include <vector>

// Root for memory claims, spanning the whole address range; its type bits give claims under it
// IORESOURCE_MEM.
struct resource iomem_resource = {0, ~(resource_size_t)0, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
// Root for port claims, covering 0 to 0xffff.
struct resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};

namespace {

struct Claims : vesk::Area {
	// Owns every live claim. Pointers handed out stay valid until release, because unique_ptr
	// keeps each resource in place as the vector grows.
	std::vector<std::unique_ptr<resource>> regions;
};

Claims &claims()
{
	return vesk::Kernel::get().area<Claims>();
}

} // namespace

// A zero-length claim fails. end is inclusive: start 0x1000 with n 0x100 gives end 0x10ff. The
// claim is built first and dropped if it overlaps any claim under the same parent. Claims under
// different parents never conflict, and the range is not checked against the parent's bounds.
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				  const char *name, int flags)
{
	if (!n)
		return nullptr;
	auto res = std::make_unique<resource>();
	res->start = start;
	res->end = start + n - 1;
	res->name = name;
	// Takes its type bits from the parent, then adds BUSY and the caller's flags.
	res->flags = (parent->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY | (unsigned long)flags;
	res->parent = parent;
	auto &regions = claims().regions;
	for (auto &r : regions)
		if (r->parent == parent && resource_overlaps(r.get(), res.get()))
			return nullptr;
	regions.push_back(std::move(res));
	return regions.back().get();
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	auto &regions = claims().regions;
	// Only an exact match on parent, start and end is released. Releasing part of a claim finds
	// nothing and is reported.
	resource_size_t end = start + n - 1;
	auto it = std::find_if(regions.begin(), regions.end(), [&](const auto &r) {
		return r->parent == parent && r->start == start && r->end == end;
	});
	if (it == regions.end()) {
		printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
		       (unsigned long long)start, (unsigned long long)end);
		vesk::report_bug("warning", "release of a region that was not claimed");
		return;
	}
	regions.erase(it);
}

struct region_devres {
	struct resource *parent;
	resource_size_t start;
	resource_size_t n;
};

static void devm_region_release(struct device *, void *res)
{
	auto *r = static_cast<region_devres *>(res);
	__release_region(r->parent, r->start, r->n);
}

static int devm_region_match(struct device *, void *res, void *match_data)
{
	auto *a = static_cast<region_devres *>(res), *b = static_cast<region_devres *>(match_data);
	// Matches on all three fields, so only the exact claim made by __devm_request_region is found.
	return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name)
{
	// The devres node is made before the claim, so a successful claim can't be followed by a
	// failed allocation. If the claim conflicts, the node is freed and null is returned.
	auto *dr = static_cast<region_devres *>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
	if (!dr)
		return nullptr;
	dr->parent = parent;
	dr->start = start;
	dr->n = n;
	struct resource *res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
	region_devres match{parent, start, n};
	// devres_release runs devm_region_release, which frees the claim now. WARN fires when dev has
	// no managed claim with exactly these values.
	WARN_ON(devres_release(dev, devm_region_release, devm_region_match, &match));
}
