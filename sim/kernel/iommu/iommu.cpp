// The IOMMU core: groups from the device tree's "iommus", the instances that
// IOMMU drivers register, domains, their page mappings and fault reports.
// A device behind a registered IOMMU gets a default DMA domain before any
// driver binds, with the direct mappings its reserved memory asks for
// ("iommu-addresses" naming the device with the same address as the region).
#include <linux/device.h>
#include <linux/iommu.h>
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>

#include "base/base.h"
#include "base/held.h"
#include "core/kernel.h"
#include "iommu_core.h"
#include "lib/fault_inject.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

/* One per IOMMU node that devices name in "iommus". */
struct iommu_group {
	int id;
	const device_node *iommu_np;
	std::vector<struct device *> devices;
	struct iommu_domain *default_domain = nullptr;
	struct iommu_domain *domain = nullptr;
	vesk::iommu::IovaSpace iovas;
};

namespace vesk::iommu {

namespace {

constexpr uint64_t page_shift = 12;

struct Range {
	unsigned long iova;
	size_t size;
};

// A driver's own domain: the device it was made for and the ranges mapped
// in it, each held until it is unmapped.
struct Owned {
	struct device *dev;
	std::map<unsigned long, std::unique_ptr<Range>> ranges;
};

struct IommuArea : Area {
	std::map<const device_node *, std::unique_ptr<iommu_group>> groups;
	std::vector<iommu_device *> instances;
	bool hooked = false;
	std::map<const iommu_domain *, Owned> owned;
	// Ranges still mapped when their domain was freed: held until reported.
	std::vector<std::unique_ptr<Range>> orphans;

	// Devices outlive the machine's teardown; their default domains do not.
	// Late, so that modules unloaded at shutdown still unmap through them.
	void late_shutdown() override
	{
		for (auto &[np, group] : groups)
			if (group->default_domain) {
				group->default_domain->ops->free(group->default_domain);
				group->default_domain = group->domain = nullptr;
			}
	}
};

IommuArea &area()
{
	return Kernel::get().area<IommuArea>();
}

iommu_device *instance_for(const iommu_group *group)
{
	for (iommu_device *iommu : area().instances)
		if (to_of_node(iommu->fwnode) == group->iommu_np)
			return iommu;
	return nullptr;
}

iommu_domain *alloc_domain(iommu_device *iommu, struct device *dev, unsigned int type)
{
	iommu_domain *domain = iommu->ops->domain_alloc_paging(dev);
	if (!domain)
		return nullptr;
	domain->type = type;
	if (!domain->ops)
		domain->ops = iommu->ops->default_domain_ops;
	if (!domain->pgsize_bitmap)
		domain->pgsize_bitmap = iommu->ops->pgsize_bitmap;
	return domain;
}

// The device's reserved regions that name it in "iommu-addresses": mapped
// one to one when the device address equals the region's, else only kept
// out of the DMA API's way.
void apply_reserved_regions(iommu_group *group, struct device *dev)
{
	for (int i = 0;; i++) {
		device_node *rmem = of_parse_phandle(dev->of_node, "memory-region", i);
		if (!rmem)
			break;
		struct resource res;
		int len = 0;
		auto *cells = static_cast<const __be32 *>(of_get_property(rmem, "iommu-addresses", &len));
		int na = of_n_addr_cells(rmem), ns = of_n_size_cells(rmem);
		if (cells && !of_address_to_resource(rmem, 0, &res)) {
			int entry = 1 + na + ns;
			for (int n = 0; (n + 1) * entry * 4 <= len; n++) {
				const __be32 *e = cells + n * entry;
				if ((u32)of_read_number(e, 1) != dev->of_node->phandle)
					continue;
				u64 iova = of_read_number(e + 1, na), size = of_read_number(e + 1 + na, ns);
				if (!size)
					continue;
				u64 first = iova >> page_shift, last = (iova + size - 1) >> page_shift;
				group->iovas.reserve(first, last);
				if (iova == res.start && size <= res.end - res.start + 1)
					iommu_map(group->default_domain, first << page_shift, first << page_shift,
						  (last - first + 1) << page_shift, IOMMU_READ | IOMMU_WRITE, GFP_KERNEL);
			}
		}
		of_node_put(rmem);
	}
}

// Gives the group its default DMA domain and attaches it, once both the
// group and its IOMMU instance exist.
void setup_default_domain(iommu_group *group)
{
	if (group->default_domain || group->devices.empty())
		return;
	iommu_device *iommu = instance_for(group);
	if (!iommu)
		return;
	struct device *dev = group->devices.front();
	iommu_domain *domain = alloc_domain(iommu, dev, IOMMU_DOMAIN_DMA);
	if (!domain) {
		dev_err(dev, "no default IOMMU domain\n");
		return;
	}
	group->default_domain = domain;
	for (struct device *d : group->devices)
		apply_reserved_regions(group, d);
	if (int err = domain->ops->attach_dev(domain, dev)) {
		dev_err(dev, "default IOMMU domain not attached: %d\n", err);
		return;
	}
	group->domain = domain;
}

std::function<std::string()> describe(const Range *r)
{
	return [r] {
		char text[64];
		std::snprintf(text, sizeof(text), "IOMMU mapping 0x%lx-0x%lx", r->iova, r->iova + r->size - 1);
		return std::string(text);
	};
}

void note_map(const iommu_domain *domain, unsigned long iova, size_t size)
{
	auto it = area().owned.find(domain);
	if (it == area().owned.end())
		return;
	auto r = std::make_unique<Range>(Range{iova, size});
	held::take(r.get(), it->second.dev, describe(r.get()));
	it->second.ranges.emplace(iova, std::move(r));
}

// What stays mapped of a range unmapped in part stays held, by its mapper.
void note_unmap(const iommu_domain *domain, unsigned long iova, size_t size)
{
	auto it = area().owned.find(domain);
	if (it == area().owned.end() || !size)
		return;
	auto &ranges = it->second.ranges;
	const unsigned long end = iova + size;
	std::vector<std::unique_ptr<Range>> rights;
	auto r = ranges.upper_bound(iova);
	if (r != ranges.begin())
		--r;
	while (r != ranges.end() && r->first < end) {
		Range *x = r->second.get();
		const unsigned long x_end = x->iova + x->size;
		if (x_end <= iova) {
			++r;
			continue;
		}
		if (x_end > end) {
			auto right = std::make_unique<Range>(Range{end, x_end - end});
			held::split(x, right.get(), describe(right.get()));
			rights.push_back(std::move(right));
		}
		if (x->iova < iova) {
			x->size = iova - x->iova;
			++r;
		} else {
			held::give(x);
			r = ranges.erase(r);
		}
	}
	for (auto &right : rights) {
		unsigned long start = right->iova;
		ranges.emplace(start, std::move(right));
	}
}

void note_free(const iommu_domain *domain)
{
	held::give(domain);
	auto it = area().owned.find(domain);
	if (it == area().owned.end())
		return;
	for (auto &[iova, r] : it->second.ranges)
		area().orphans.push_back(std::move(r));
	area().owned.erase(it);
}

void forget_device(struct device *dev)
{
	iommu_group *group = dev->iommu_group;
	if (!group)
		return;
	auto &devs = group->devices;
	devs.erase(std::remove(devs.begin(), devs.end(), dev), devs.end());
	dev->iommu_group = nullptr;
	// The last device gone: its default domain goes too, so that the IOMMU
	// neither translates for nor reports to a device that is no more.
	if (devs.empty() && group->default_domain) {
		group->default_domain->ops->free(group->default_domain);
		group->default_domain = group->domain = nullptr;
		group->iovas = IovaSpace();
	}
}

} // namespace

DmaDomain dma_domain(const struct device *dev)
{
	iommu_group *group = dev ? dev->iommu_group : nullptr;
	if (!group || !group->default_domain)
		return {nullptr, nullptr};
	return {group->default_domain, &group->iovas};
}

} // namespace vesk::iommu

namespace vesk::of {
void iommu_configure(struct device *dev)
{
	using namespace vesk::iommu;
	device_node *np = of_parse_phandle(dev->of_node, "iommus", 0);
	if (!np)
		return;
	IommuArea &a = area();
	if (!a.hooked) {
		base::hooks().device_removed.push_back(forget_device);
		a.hooked = true;
	}
	auto &g = a.groups[np];
	if (!g) {
		g = std::make_unique<iommu_group>();
		g->id = (int)a.groups.size() - 1;
		g->iommu_np = np;
	}
	dev->iommu_group = g.get();
	g->devices.push_back(dev);
	of_node_put(np);
	setup_default_domain(g.get());
}
} // namespace vesk::of

int iommu_device_register(struct iommu_device *iommu, const struct iommu_ops *ops, struct device *hwdev)
{
	using namespace vesk::iommu;
	iommu->ops = ops;
	iommu->dev = hwdev;
	if (!iommu->fwnode)
		iommu->fwnode = hwdev->fwnode;
	area().instances.push_back(iommu);
	// Devices created before their IOMMU was ready get their domains now.
	for (auto &[np, group] : area().groups)
		setup_default_domain(group.get());
	return 0;
}

void iommu_device_unregister(struct iommu_device *iommu)
{
	using namespace vesk::iommu;
	auto &v = area().instances;
	v.erase(std::remove(v.begin(), v.end(), iommu), v.end());
	for (auto &[np, group] : area().groups) {
		if (group->iommu_np != to_of_node(iommu->fwnode))
			continue;
		// The groups stay; their domains die with the instance.
		if (group->default_domain)
			group->default_domain->ops->free(group->default_domain);
		group->default_domain = group->domain = nullptr;
		group->iovas = IovaSpace();
	}
}

struct iommu_group *iommu_group_get(struct device *dev)
{
	return dev->iommu_group;
}

void iommu_group_put(struct iommu_group *) {}

int iommu_group_id(struct iommu_group *group)
{
	return group ? group->id : -1;
}

struct iommu_domain *iommu_paging_domain_alloc(struct device *dev)
{
	iommu_group *group = dev->iommu_group;
	iommu_device *iommu = group ? vesk::iommu::instance_for(group) : nullptr;
	if (!iommu)
		return (struct iommu_domain *)ERR_PTR(-ENODEV);
	if (vesk::fault::inject(vesk::fault::Resource::IommuDomain))
		return (struct iommu_domain *)ERR_PTR(-ENOMEM);
	iommu_domain *domain = vesk::iommu::alloc_domain(iommu, dev, IOMMU_DOMAIN_UNMANAGED);
	if (!domain)
		return (struct iommu_domain *)ERR_PTR(-ENOMEM);
	vesk::iommu::area().owned[domain].dev = dev;
	vesk::held::take(domain, dev, [] { return std::string("IOMMU domain"); },
			 [domain] { iommu_domain_free(domain); });
	return domain;
}

void iommu_domain_free(struct iommu_domain *domain)
{
	if (!domain)
		return;
	vesk::iommu::note_free(domain);
	domain->ops->free(domain);
}

int iommu_attach_device(struct iommu_domain *domain, struct device *dev)
{
	iommu_group *group = dev->iommu_group;
	if (!group || vesk::fault::inject(vesk::fault::Resource::IommuAttach))
		return -ENODEV;
	// Only a group of one device may leave its default domain.
	if (group->devices.size() != 1)
		return -EINVAL;
	if (group->domain != group->default_domain)
		return -EBUSY;
	int ret = domain->ops->attach_dev(domain, dev);
	if (ret)
		return ret;
	group->domain = domain;
	vesk::held::take(group, dev, [] { return std::string("IOMMU attachment to its own domain"); },
			 [domain, dev] { iommu_detach_device(domain, dev); });
	return 0;
}

void iommu_detach_device(struct iommu_domain *domain, struct device *dev)
{
	iommu_group *group = dev->iommu_group;
	if (!group || WARN_ON(group->domain != domain))
		return;
	vesk::held::give(group);
	group->domain = group->default_domain;
	if (group->default_domain)
		group->default_domain->ops->attach_dev(group->default_domain, dev);
}

struct iommu_domain *iommu_get_domain_for_dev(struct device *dev)
{
	return dev->iommu_group ? dev->iommu_group->domain : nullptr;
}

int iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int prot,
	      gfp_t gfp)
{
	if (gfp & GFP_KERNEL)
		might_sleep();
	if (WARN_ON(!domain->ops->map_pages || !domain->pgsize_bitmap))
		return -ENODEV;
	if (WARN_ON(!(domain->type & __IOMMU_DOMAIN_PAGING)))
		return -EINVAL;
	unsigned long min_pagesz = 1UL << __builtin_ctzl(domain->pgsize_bitmap);
	if (!IS_ALIGNED(iova | paddr | size, min_pagesz)) {
		pr_err("unaligned: iova 0x%lx pa %#llx size 0x%zx min_pagesz 0x%lx\n", iova,
		       (unsigned long long)paddr, size, min_pagesz);
		return -EINVAL;
	}
	size_t done = 0;
	int ret = 0;
	while (done < size) {
		size_t mapped = 0;
		ret = domain->ops->map_pages(domain, iova + done, paddr + done, min_pagesz,
					     (size - done) / min_pagesz, prot, gfp, &mapped);
		done += mapped;
		if (ret)
			break;
	}
	// A failure undoes what this call mapped.
	if (ret && done)
		iommu_unmap(domain, iova, done);
	if (!ret)
		vesk::iommu::note_map(domain, iova, size);
	return ret;
}

size_t iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size)
{
	if (WARN_ON(!domain->ops->unmap_pages || !domain->pgsize_bitmap))
		return 0;
	unsigned long min_pagesz = 1UL << __builtin_ctzl(domain->pgsize_bitmap);
	if (!IS_ALIGNED(iova | size, min_pagesz)) {
		pr_err("unaligned: iova 0x%lx size 0x%zx min_pagesz 0x%lx\n", iova, size, min_pagesz);
		return 0;
	}
	// Stops at the first page that was not mapped.
	size_t unmapped = 0;
	while (unmapped < size) {
		size_t n = domain->ops->unmap_pages(domain, iova + unmapped, min_pagesz,
						    (size - unmapped) / min_pagesz);
		if (!n)
			break;
		unmapped += n;
	}
	vesk::iommu::note_unmap(domain, iova, unmapped);
	return unmapped;
}

phys_addr_t iommu_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova)
{
	return domain->ops->iova_to_phys(domain, iova);
}

void iommu_set_fault_handler(struct iommu_domain *domain, iommu_fault_handler_t handler, void *token)
{
	if (WARN_ON(!domain))
		return;
	domain->handler = handler;
	domain->handler_token = token;
}

int report_iommu_fault(struct iommu_domain *domain, struct device *dev, unsigned long iova, int flags)
{
	if (!domain->handler)
		return -ENOSYS;
	return domain->handler(domain, dev, iova, flags, domain->handler_token);
}
