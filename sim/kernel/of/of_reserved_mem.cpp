// Reserved memory: the static regions of /reserved-memory, set aside before
// any device is created. Each is RAM in the physical address space; one that
// lies inside System RAM is taken out of the coherent DMA allocator, whether
// it is "no-map" or not, as the kernel keeps both from its page allocator.
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_reserved_mem.h>
#include <linux/printk.h>

#include "mm/phys_space.h"
#include "of/of_tree.h"

#include <deque>
#include <string>

namespace vesk::of {

namespace {

struct Region {
	reserved_mem rmem{};
	std::string name;
	const device_node *node = nullptr;
	bool no_map = false;
};

struct ReservedMemArea : Area {
	const device_node *scanned_root = nullptr;
	std::deque<Region> regions;
};

// Places RAM behind a region, or takes it out of the System RAM it lies in.
void claim(Region &r)
{
	PhysSpace &ps = phys();
	uint64_t base = r.rmem.base, size = r.rmem.size;
	RamKind kind;
	if (ps.ram_ptr(base, size, &kind) && kind == RamKind::System) {
		if (ps.carve(base, size))
			pr_err("OF: reserved mem: %s at %#llx is already in use\n", r.name.c_str(),
			       (unsigned long long)base);
		return;
	}
	// Memory a model or test placed there holds what the bootloader left.
	if (ps.ram_ptr(base, 1, &kind) && kind == RamKind::Reserved)
		return;
	if (!ps.add_ram(base, size, r.name, RamKind::Reserved))
		pr_err("OF: reserved mem: %s at %#llx overlaps other memory\n", r.name.c_str(),
		       (unsigned long long)base);
}

} // namespace

void reserved_mem_scan()
{
	auto &area = Kernel::get().area<ReservedMemArea>();
	device_node *root = tree().root;
	if (!root || area.scanned_root == root)
		return;
	area.scanned_root = root;
	area.regions.clear();
	device_node *parent = of_find_node_by_path("/reserved-memory");
	if (!parent)
		return;
	// Coherent memory first, so that regions inside it are carved from it.
	phys().dma_pool();
	for (device_node *np = parent->child; np; np = np->sibling) {
		struct resource res;
		if (!of_device_is_available(np) || of_address_to_resource(np, 0, &res))
			continue; // dynamic regions ("size" without "reg") are not placed here
		Region &r = area.regions.emplace_back();
		r.node = np;
		r.name = np->full_name;
		r.rmem.base = res.start;
		r.rmem.size = res.end - res.start + 1;
		r.no_map = of_property_read_bool(np, "no-map");
		r.rmem.name = r.name.c_str();
		claim(r);
		pr_info("OF: reserved mem: %#018llx..%#018llx (%llu KiB) %s %s\n",
			(unsigned long long)r.rmem.base, (unsigned long long)(r.rmem.base + r.rmem.size - 1),
			(unsigned long long)(r.rmem.size >> 10), r.no_map ? "nomap" : "map", r.rmem.name);
	}
	of_node_put(parent);
}

} // namespace vesk::of

struct reserved_mem *of_reserved_mem_lookup(struct device_node *np)
{
	if (!np)
		return nullptr;
	vesk::of::reserved_mem_scan();
	for (auto &r : vesk::Kernel::get().area<vesk::of::ReservedMemArea>().regions)
		if (r.node == np)
			return &r.rmem;
	return nullptr;
}
