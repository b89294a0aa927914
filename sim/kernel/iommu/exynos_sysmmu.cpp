// The kernel image's Exynos System MMU driver: one instance per SysMMU node,
// a two-level page table per domain in DMA memory (36-bit physical addresses
// kept >> 4: first level, 4096 words of 1 MiB, (table >> 4) | 1; second
// level, 256 words of 4 KiB, (page >> 4) | 2), the table's frame number in
// PT_BASE_PFN, TLB flushes after every unmap, and the fault interrupt
// reported to the attached domain's handler.
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/iommu.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include "core/boot_hooks.h"
#include "core/kernel.h"

#include <algorithm>
#include <vector>

namespace {

// Offsets into the SysMMU register window mapped at probe; reg() adds them to sfrbase.
constexpr u32 REG_MMU_CTRL = 0x000;
constexpr u32 REG_PT_BASE_PFN = 0x00c;
constexpr u32 REG_MMU_FLUSH = 0x010;
constexpr u32 REG_MMU_FLUSH_ENTRY = 0x020;
constexpr u32 REG_INT_STATUS = 0x060;
constexpr u32 REG_INT_CLEAR = 0x064;
constexpr u32 REG_FAULT_AR_VA = 0x070;
constexpr u32 REG_FAULT_AW_VA = 0x080;

constexpr u32 CTRL_ENABLE = 1u << 0;
constexpr u32 INT_READ_FAULT = 1u << 0;
constexpr u32 INT_WRITE_FAULT = 1u << 1;

// 4096 first-level entries of 1 MiB each cover exactly 4 GiB, which is why map, unmap and
// iova_to_phys refuse any iova with bits above 31.
constexpr unsigned NUM_LV1 = 4096;
constexpr unsigned NUM_LV2 = 256;
constexpr size_t SPAGE = 4096;
// The low two bits of an entry give its kind, and exynos_iova_to_phys checks (e & 3) against
// LV2_PAGE; a zero word means nothing is mapped there.
constexpr u32 LV1_TABLE = 0x1;
constexpr u32 LV2_PAGE = 0x2;

struct sysmmu_drvdata;

// A page-table domain: lv2[i] is non-null exactly when lv1[i] points at a second-level table, and
// lv2_dma[i] is that table's bus address; lock serialises table edits in map and unmap.
struct exynos_iommu_domain {
	struct iommu_domain domain;
	struct device *table_dev; /* the SysMMU whose DMA memory holds the tables */
	u32 *lv1;
	dma_addr_t lv1_dma;
	u32 *lv2[NUM_LV1];
	dma_addr_t lv2_dma[NUM_LV1];
	spinlock_t lock;
	// Held by pointer because the struct comes from kzalloc, which runs no constructor;
	// exynos_domain_alloc_paging creates it with new and exynos_domain_free deletes it.
	std::vector<sysmmu_drvdata *> *attached;
};

// One per probed SysMMU; domain and master are set by exynos_attach_dev and cleared when that
// domain is freed.
struct sysmmu_drvdata {
	struct device *sysmmu;
	void __iomem *sfrbase;
	struct device *master;
	struct exynos_iommu_domain *domain;
	struct iommu_device iommu;
};

struct SysmmuArea : vesk::Area {
	std::vector<sysmmu_drvdata *> bound;
};

// Probe appends to this list, and exynos_sysmmu_forget or a failed registration removes the entry
// again.
std::vector<sysmmu_drvdata *> &instances()
{
	return vesk::Kernel::get().area<SysmmuArea>().bound;
}

exynos_iommu_domain *to_exynos(struct iommu_domain *dom)
{
	return container_of(dom, struct exynos_iommu_domain, domain);
}

void __iomem *reg(sysmmu_drvdata *data, u32 off)
{
	return (u8 __iomem *)data->sfrbase + off;
}

// Matches the master's first "iommus" phandle against every probed SysMMU; if several match, the
// last one wins, and nullptr means none matched.
sysmmu_drvdata *sysmmu_for(struct device *master)
{
	struct device_node *np = of_parse_phandle(master->of_node, "iommus", 0);
	sysmmu_drvdata *found = nullptr;
	for (sysmmu_drvdata *data : instances())
		if (data->sysmmu->of_node == np)
			found = data;
	of_node_put(np);
	return found;
}

// Called from exynos_unmap_pages with dom->lock held, so each SysMMU that walks this domain's
// tables drops its cached translation for iova.
void flush_entry(exynos_iommu_domain *dom, unsigned long iova)
{
	for (sysmmu_drvdata *data : *dom->attached)
		writel(iova, reg(data, REG_MMU_FLUSH_ENTRY));
}

// The tables are allocated from the DMA memory of the master's SysMMU, and that same device is
// used to free them; lv2 starts all null because of kzalloc.
struct iommu_domain *exynos_domain_alloc_paging(struct device *dev)
{
	sysmmu_drvdata *data = sysmmu_for(dev);
	if (!data)
		return nullptr;
	auto *dom = static_cast<exynos_iommu_domain *>(kzalloc(sizeof(exynos_iommu_domain), GFP_KERNEL));
	if (!dom)
		return nullptr;
	dom->table_dev = data->sysmmu;
	dom->lv1 = static_cast<u32 *>(
		dma_alloc_coherent(dom->table_dev, NUM_LV1 * sizeof(u32), &dom->lv1_dma, GFP_KERNEL));
	if (!dom->lv1) {
		kfree(dom);
		return nullptr;
	}
	spin_lock_init(&dom->lock);
	dom->attached = new std::vector<sysmmu_drvdata *>;
	// The aperture 0..0xffffffff matches the 32-bit iova limit enforced in map_pages.
	dom->domain.geometry.aperture_start = 0;
	dom->domain.geometry.aperture_end = ~0u;
	dom->domain.geometry.force_aperture = true;
	return &dom->domain;
}

// Each attached SysMMU is disabled and unlinked before the tables are freed, so no hardware keeps
// walking freed memory.
void exynos_domain_free(struct iommu_domain *domain)
{
	exynos_iommu_domain *dom = to_exynos(domain);
	for (sysmmu_drvdata *data : *dom->attached) {
		writel(0, reg(data, REG_MMU_CTRL));
		data->domain = nullptr;
		data->master = nullptr;
	}
	for (unsigned i = 0; i < NUM_LV1; i++)
		if (dom->lv2[i])
			dma_free_coherent(dom->table_dev, SPAGE, dom->lv2[i], dom->lv2_dma[i]);
	dma_free_coherent(dom->table_dev, NUM_LV1 * sizeof(u32), dom->lv1, dom->lv1_dma);
	delete dom->attached;
	kfree(dom);
}

int exynos_attach_dev(struct iommu_domain *domain, struct device *dev)
{
	exynos_iommu_domain *dom = to_exynos(domain);
	sysmmu_drvdata *data = sysmmu_for(dev);
	if (!data)
		return -ENODEV;
	// Removes this SysMMU from its previous domain's list, so that domain's flushes and free no
	// longer touch it.
	if (data->domain) {
		auto &old = *data->domain->attached;
		old.erase(std::remove(old.begin(), old.end(), data), old.end());
	}
	data->domain = dom;
	data->master = dev;
	dom->attached->push_back(data);
	// The table base is set first, then the whole TLB is flushed, and only then is translation
	// enabled; for example, lv1_dma 0x812345000 gives PFN 0x812345.
	writel(u32(dom->lv1_dma >> 12), reg(data, REG_PT_BASE_PFN));
	writel(1, reg(data, REG_MMU_FLUSH));
	writel(CTRL_ENABLE, reg(data, REG_MMU_CTRL));
	return 0;
}

// On an error, *mapped still counts the bytes already entered, so iommu_map can unmap exactly
// those.
int exynos_map_pages(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t pgsize,
		     size_t pgcount, int, gfp_t, size_t *mapped)
{
	exynos_iommu_domain *dom = to_exynos(domain);
	unsigned long flags;
	int ret = 0;
	*mapped = 0;
	spin_lock_irqsave(&dom->lock, flags);
	for (size_t i = 0; i < pgcount; i++, iova += pgsize, paddr += pgsize) {
		if (iova >> 32 || paddr >> 36) {
			ret = -EINVAL;
			break;
		}
		// Example: iova 0x12345000 gives l1 0x123 and l2 0x45.
		unsigned l1 = iova >> 20, l2 = (iova >> 12) & (NUM_LV2 - 1);
		if (!dom->lv2[l1]) {
			dom->lv2[l1] = static_cast<u32 *>(
				dma_alloc_coherent(dom->table_dev, SPAGE, &dom->lv2_dma[l1], GFP_ATOMIC));
			if (!dom->lv2[l1]) {
				ret = -ENOMEM;
				break;
			}
			// The first-level entry stores the table's bus address shifted right by 4, tagged
			// LV1_TABLE.
			dom->lv1[l1] = u32(dom->lv2_dma[l1] >> 4) | LV1_TABLE;
		}
		// Any non-zero entry counts as taken, so remapping a page without unmapping it first fails
		// with -EEXIST.
		if (dom->lv2[l1][l2]) {
			ret = -EEXIST;
			break;
		}
		// Example: paddr 0x800001000 gives (0x80000100) | 2 = 0x80000102.
		dom->lv2[l1][l2] = u32(paddr >> 4) | LV2_PAGE;
		*mapped += pgsize;
	}
	spin_unlock_irqrestore(&dom->lock, flags);
	return ret;
}

// Returns the bytes removed, stopping at the first page that was never mapped; iommu_unmap treats
// a zero return as the end.
size_t exynos_unmap_pages(struct iommu_domain *domain, unsigned long iova, size_t pgsize, size_t pgcount)
{
	exynos_iommu_domain *dom = to_exynos(domain);
	unsigned long flags;
	size_t done = 0;
	spin_lock_irqsave(&dom->lock, flags);
	for (; done < pgcount; done++, iova += pgsize) {
		unsigned l1 = (iova >> 20) & (NUM_LV1 - 1), l2 = (iova >> 12) & (NUM_LV2 - 1);
		if (iova >> 32 || !dom->lv2[l1] || !dom->lv2[l1][l2])
			break;
		dom->lv2[l1][l2] = 0;
		flush_entry(dom, iova);
	}
	spin_unlock_irqrestore(&dom->lock, flags);
	return done * pgsize;
}

phys_addr_t exynos_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova)
{
	exynos_iommu_domain *dom = to_exynos(domain);
	if (iova >> 32)
		return 0;
	unsigned l1 = iova >> 20, l2 = (iova >> 12) & (NUM_LV2 - 1);
	u32 e = dom->lv2[l1] ? dom->lv2[l1][l2] : 0;
	if ((e & 3) != LV2_PAGE)
		return 0;
	// Clearing the low byte and shifting left by 4 rebuilds the 36-bit page address: 0x80000102
	// becomes 0x800001000, and the page offset from iova is then added.
	return (phys_addr_t(e & ~0xffu) << 4) | (iova & (SPAGE - 1));
}

const struct iommu_domain_ops exynos_domain_ops = {
	.attach_dev = exynos_attach_dev,
	.map_pages = exynos_map_pages,
	.unmap_pages = exynos_unmap_pages,
	.iova_to_phys = exynos_iova_to_phys,
	.free = exynos_domain_free,
};

const struct iommu_ops exynos_iommu_ops = {
	.domain_alloc_paging = exynos_domain_alloc_paging,
	.default_domain_ops = &exynos_domain_ops,
	.pgsize_bitmap = SPAGE,
};

// Each pending fault kind is reported with its own VA register, and all the status bits that were
// read are cleared together at the end; returns IRQ_NONE when nothing is pending.
irqreturn_t exynos_sysmmu_irq(int, void *dev_id)
{
	auto *data = static_cast<sysmmu_drvdata *>(dev_id);
	u32 status = readl(reg(data, REG_INT_STATUS));
	if (!status)
		return IRQ_NONE;
	for (u32 bit : {INT_READ_FAULT, INT_WRITE_FAULT}) {
		if (!(status & bit))
			continue;
		bool write = bit == INT_WRITE_FAULT;
		u32 va = readl(reg(data, write ? REG_FAULT_AW_VA : REG_FAULT_AR_VA));
		int ret = -ENOSYS;
		if (data->domain)
			ret = report_iommu_fault(&data->domain->domain, data->master, va,
						 write ? IOMMU_FAULT_WRITE : IOMMU_FAULT_READ);
		if (ret)
			dev_err_ratelimited(data->sysmmu, "%s fault at %#010x from %s not handled: %d\n",
					    write ? "write" : "read", va,
					    data->master ? dev_name(data->master) : "no master", ret);
	}
	writel(status, reg(data, REG_INT_CLEAR));
	return IRQ_HANDLED;
}

// Runs as a devm action on unbind, or straight away if adding the action fails.
void exynos_sysmmu_forget(void *d)
{
	auto *data = static_cast<sysmmu_drvdata *>(d);
	iommu_device_unregister(&data->iommu);
	auto &all = instances();
	all.erase(std::remove(all.begin(), all.end(), data), all.end());
}

int exynos_sysmmu_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	auto *data = static_cast<sysmmu_drvdata *>(devm_kzalloc(dev, sizeof(sysmmu_drvdata), GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	data->sysmmu = dev;
	data->sfrbase = devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(data->sfrbase))
		return PTR_ERR(data->sfrbase);
	int irq = platform_get_irq_optional(pdev, 0);
	if (irq > 0) {
		int ret = devm_request_irq(dev, irq, exynos_sysmmu_irq, 0, dev_name(dev), data);
		if (ret)
			return ret;
	}
	platform_set_drvdata(pdev, data);
	// Appended before iommu_device_register because registration sets up default domains, which
	// reach exynos_domain_alloc_paging, and sysmmu_for must already find this instance there.
	instances().push_back(data);
	int ret = iommu_device_register(&data->iommu, &exynos_iommu_ops, dev);
	if (ret) {
		// Undoes the push above, since this instance is the last one appended.
		instances().pop_back();
		return ret;
	}
	return devm_add_action_or_reset(dev, exynos_sysmmu_forget, data);
}

const struct of_device_id sysmmu_of_match[] = {
	{.compatible = "samsung,exynos-sysmmu"},
	{},
};

struct platform_driver exynos_sysmmu_driver = {
	.probe = exynos_sysmmu_probe,
	.driver = {.name = "exynos-sysmmu", .suppress_bind_attrs = true, .of_match_table = sysmmu_of_match},
};

vesk::BootHook builtin(40, [] { platform_driver_register(&exynos_sysmmu_driver); });

} // namespace
