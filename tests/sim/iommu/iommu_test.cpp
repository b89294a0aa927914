// The IOMMU as drivers and bus masters see it: paging domains and their
// errors, a master's accesses through the System MMU reaching memory or
// faulting to the domain's handler, and the DMA API's device addresses.
#include <linux/dma-mapping.h>
#include <linux/iommu.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/of_reserved_mem.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#include "core/sched.h"
#include "machine.h"
#include "mm/phys_space.h"
#include "model_registry.h"
#include "printk/log.h"
#include "sysmmu/sysmmu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vesk;

// A bus master: all it does is read and write memory at device addresses.
class DmaMaster : public hw::Model {
public:
	// Reads and writes go to the memory of the context the machine hands this model, so any
	// translation the board places in front of the master applies to them.
	DmaMaster(std::string name, hw::ModelContext &ctx) : hw::Model(std::move(name)), ctx_(ctx) {}
	bool dma_read(uint64_t addr, std::span<uint8_t> out) { return ctx_.memory.read(addr, out); }
	bool dma_write(uint64_t addr, std::span<const uint8_t> in) { return ctx_.memory.write(addr, in); }

private:
	hw::ModelContext &ctx_;
};

// Lets the machine build a DmaMaster, named after its node, for each board node with this
// compatible.
const handset::RegisterModel master_model("vesk,test-dma-master",
					  [](const handset::BoardNode &node, hw::ModelContext &ctx) {
						  return std::make_unique<DmaMaster>(node.name, ctx);
					  });

// One call to on_fault, kept in arrival order.
struct Fault {
	struct device *dev;
	unsigned long iova;
	int flags;
};

class Iommu : public ::testing::Test {
protected:
	std::unique_ptr<handset::Machine> machine;
	struct device *master = nullptr, *direct = nullptr;
	struct iommu_domain *domain = nullptr;
	std::vector<Fault> faults;
	// What on_fault hands back to the IOMMU code. The last test sets -ENOSYS to get the "not
	// handled" log line.
	int fault_result = 0;

	void SetUp() override
	{
		machine = std::make_unique<handset::Machine>();
		machine->kernel().report_hook = nullptr;
		std::string err;
		ASSERT_TRUE(machine->load_board(VESK_IOMMU_DTB, err)) << err;
		ASSERT_EQ(machine->boot(), 0);
		// The master sits behind the System MMU. The direct device has no IOMMU and therefore no
		// domain.
		master = device_at("/soc@0/dma-master@18c50000");
		direct = device_at("/soc@0/dma-master@18c60000");
	}
	void TearDown() override
	{
		// A domain from own_domain is detached before it is freed. Tests that free it themselves
		// set it back to null.
		if (domain) {
			iommu_detach_device(domain, master);
			iommu_domain_free(domain);
		}
		for (const auto &b : machine->kernel().bugs())
			ADD_FAILURE() << "kernel reported " << b.kind << ": " << b.text;
		for (const auto &v : machine->checker().take())
			ADD_FAILURE() << "protocol violation: " << v.model << ": " << v.text;
		if (HasFailure())
			std::fprintf(stderr, "--- kernel log ---\n%s", log().dmesg().c_str());
		machine.reset();
	}
	struct device *device_at(const char *path)
	{
		// The node and device references taken by the lookups are dropped at once, so the fixture
		// holds no reference to release. The pointer is used only while the machine lives.
		device_node *np = of_find_node_by_path(path);
		struct platform_device *pdev = of_find_device_by_node(np);
		of_node_put(np);
		EXPECT_NE(pdev, nullptr) << path;
		if (pdev)
			put_device(&pdev->dev);
		return pdev ? &pdev->dev : nullptr;
	}
	size_t log_count(const std::string &text)
	{
		size_t n = 0;
		for (const auto &r : log().records)
			n += r.text.find(text) != std::string::npos;
		return n;
	}
	// Dereferenced without a check, so the name must belong to a model of that type.
	DmaMaster &model(const char *name) { return *dynamic_cast<DmaMaster *>(machine->model(name)); }
	DmaMaster &master_model() { return model("dma-master@18c50000"); }
	hw::SysMmu &mmu() { return *dynamic_cast<hw::SysMmu *>(machine->model("sysmmu@18c40000")); }

	static int on_fault(struct iommu_domain *, struct device *dev, unsigned long iova, int flags, void *token)
	{
		// token is the fixture pointer passed to iommu_set_fault_handler in own_domain.
		auto *self = static_cast<Iommu *>(token);
		self->faults.push_back({dev, iova, flags});
		return self->fault_result;
	}
	// The driver's own domain, attached, as a firmware-mode driver makes it.
	void own_domain()
	{
		domain = iommu_paging_domain_alloc(master);
		ASSERT_FALSE(IS_ERR(domain));
		ASSERT_EQ(iommu_attach_device(domain, master), 0);
		iommu_set_fault_handler(domain, on_fault, this);
	}
	// The base of the master's reserved memory-region, or 0 when the lookup finds none.
	phys_addr_t fw_base()
	{
		device_node *np = of_parse_phandle(master->of_node, "memory-region", 0);
		struct reserved_mem *rmem = of_reserved_mem_lookup(np);
		of_node_put(np);
		return rmem ? rmem->base : 0;
	}
};

struct MapCase {
	const char *what;
	unsigned long iova;
	phys_addr_t pa;
	size_t size;
	int result;
};

TEST_F(Iommu, MapRefusesMisalignedAndOverlappingRanges)
{
	own_domain();
	const phys_addr_t fw = fw_base();
	// A page mapped in advance, which the overlap cases run into.
	ASSERT_EQ(iommu_map(domain, 0x80002000, fw + 0x2000, 0x1000, IOMMU_READ | IOMMU_WRITE, GFP_KERNEL), 0);
	// "Running into" covers 0x80000000..0x80002fff and so hits the pre-mapped third page. In the
	// case 0xfffff000 + 0x2000 the range goes past 4 GiB.
	static const MapCase cases[] = {
		{"misaligned device address", 0x80000800, 0x94000000, 0x1000, -EINVAL},
		{"misaligned physical address", 0x80000000, 0x94000200, 0x1000, -EINVAL},
		{"size not whole pages", 0x80000000, 0x94000000, 0x1800, -EINVAL},
		{"onto a mapped page", 0x80002000, 0x94100000, 0x1000, -EEXIST},
		{"running into a mapped page", 0x80000000, 0x94000000, 0x3000, -EEXIST},
		{"past the 32-bit address space", 0xfffff000, 0x94000000, 0x2000, -EINVAL},
		{"two free pages", 0x80004000, 0x94004000, 0x2000, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(iommu_map(domain, c.iova, c.pa, c.size, IOMMU_READ | IOMMU_WRITE, GFP_KERNEL), c.result)
			<< c.what;
	// A failed map leaves nothing of itself behind.
	EXPECT_EQ(iommu_iova_to_phys(domain, 0x80000000), 0u);
	EXPECT_EQ(iommu_iova_to_phys(domain, 0x80001000), 0u);
	EXPECT_EQ(iommu_iova_to_phys(domain, 0xfffff000), 0u);
	EXPECT_EQ(iommu_iova_to_phys(domain, 0x80002abc), fw + 0x2abc);
	// The second page of the "two free pages" case: 0x80005000 maps to 0x94005000, plus the offset
	// 4.
	EXPECT_EQ(iommu_iova_to_phys(domain, 0x80005004), 0x94005004u);
}

struct UnmapCase {
	const char *what;
	unsigned long iova;
	size_t size;
	size_t unmapped;
};

TEST_F(Iommu, UnmapReturnsTheBytesItUnmapped)
{
	own_domain();
	// Pages 0x80000000..0x80002fff and 0x80005000 are mapped.
	ASSERT_EQ(iommu_map(domain, 0x80000000, 0x94000000, 0x3000, IOMMU_READ, GFP_KERNEL), 0);
	ASSERT_EQ(iommu_map(domain, 0x80005000, 0x94005000, 0x1000, IOMMU_READ, GFP_KERNEL), 0);
	// 0x80001000 with size 0x4000 covers pages 1 to 4. Pages 1 and 2 are mapped and page 3 is the
	// hole, so 0x2000 is unmapped and page 4 is not reached.
	static const UnmapCase cases[] = {
		{"misaligned", 0x80000800, 0x1000, 0},
		{"size not whole pages", 0x80000000, 0x1800, 0},
		{"nothing mapped there", 0x80003000, 0x1000, 0},
		{"stops at the first hole", 0x80001000, 0x4000, 0x2000},
		{"one page", 0x80000000, 0x1000, 0x1000},
		{"already unmapped", 0x80000000, 0x1000, 0},
		{"the last page", 0x80005000, 0x1000, 0x1000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(iommu_unmap(domain, c.iova, c.size), c.unmapped) << c.what;
	for (unsigned long iova : {0x80000000ul, 0x80001000ul, 0x80002000ul, 0x80005000ul})
		EXPECT_EQ(iommu_iova_to_phys(domain, iova), 0u) << std::hex << iova;
}

TEST_F(Iommu, DomainsFollowAttachAndDetach)
{
	// The default domain is a DMA domain that the DMA API uses for the master.
	struct iommu_domain *dflt = iommu_get_domain_for_dev(master);
	ASSERT_NE(dflt, nullptr);
	EXPECT_EQ(dflt->type, (unsigned)IOMMU_DOMAIN_DMA);
	EXPECT_EQ(iommu_get_domain_for_dev(direct), nullptr);
	EXPECT_EQ(PTR_ERR(iommu_paging_domain_alloc(direct)), -ENODEV);

	own_domain();
	EXPECT_EQ(iommu_get_domain_for_dev(master), domain);
	struct iommu_domain *second = iommu_paging_domain_alloc(master);
	ASSERT_FALSE(IS_ERR(second));
	// A device already attached to a domain of its own refuses a second one.
	EXPECT_EQ(iommu_attach_device(second, master), -EBUSY);
	iommu_domain_free(second);

	iommu_detach_device(domain, master);
	// Detaching puts the device back in its default domain.
	EXPECT_EQ(iommu_get_domain_for_dev(master), dflt);
	iommu_domain_free(domain);
	// Cleared so TearDown neither detaches nor frees this domain again.
	domain = nullptr;
}

TEST_F(Iommu, MasterReachesMemoryOnlyThroughItsDomain)
{
	own_domain();
	const phys_addr_t fw = fw_base();
	ASSERT_EQ(iommu_map(domain, 0x80000000, fw, 0x2000, IOMMU_READ | IOMMU_WRITE, GFP_KERNEL), 0);
	const uint8_t frame[6] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};
	// Across the page boundary: both pages land where they were mapped.
	ASSERT_TRUE(master_model().dma_write(0x80000ffd, frame));
	uint8_t seen[6];
	ASSERT_TRUE(phys().read(fw + 0xffd, seen));
	EXPECT_EQ(std::memcmp(seen, frame, 6), 0);
	uint8_t back[6] = {};
	ASSERT_TRUE(master_model().dma_read(0x80000ffd, back));
	EXPECT_EQ(std::memcmp(back, frame, 6), 0);
	// System RAM at the same physical address is not touched.
	ASSERT_TRUE(phys().read(0x80000ffd, seen));
	EXPECT_NE(std::memcmp(seen, frame, 6), 0);

	// An unmapped address: the access fails and the handler hears of it.
	EXPECT_FALSE(master_model().dma_read(0x80002000, back));
	// The fault reaches the handler only after simulated time moves on, so the scheduler is run
	// before the faults are checked.
	sched().run_until(sched().now() + 1000);
	ASSERT_EQ(faults.size(), 1u);
	EXPECT_EQ(faults[0].dev, master);
	EXPECT_EQ(faults[0].iova, 0x80002000ul);
	EXPECT_EQ(faults[0].flags, IOMMU_FAULT_READ);
	EXPECT_EQ(mmu().regs().value(hw::SysMmu::INT_STATUS), 0u) << "the interrupt was acknowledged";

	// After an unmap the page is gone for the master too, not only for the kernel.
	EXPECT_EQ(iommu_unmap(domain, 0x80000000, 0x1000), 0x1000u);
	// -ENOSYS is -38, the number the log line below prints for an unhandled fault.
	fault_result = -ENOSYS;
	EXPECT_FALSE(master_model().dma_write(0x80000010, frame));
	sched().run_until(sched().now() + 1000);
	ASSERT_EQ(faults.size(), 2u);
	EXPECT_EQ(faults[1].iova, 0x80000010ul);
	EXPECT_EQ(faults[1].flags, IOMMU_FAULT_WRITE);
	EXPECT_TRUE(log().has("exynos-sysmmu 18c40000.sysmmu: write fault at 0x80000010 from "
			      "18c50000.dma-master not handled: -38"))
		<< log().dmesg();
}

TEST_F(Iommu, CoherentBuffersGetDeviceAddressesTopDownBelowTheMask)
{
	// The top MiB is the bootloader's buffer, mapped one to one and kept free.
	struct iommu_domain *dflt = iommu_get_domain_for_dev(master);
	// The device address and the physical address are equal in the top MiB.
	EXPECT_EQ(iommu_iova_to_phys(dflt, 0xfff00010), 0xfff00010u);
	dma_addr_t a, b, c;
	void *pa = dma_alloc_coherent(master, 4096, &a, GFP_KERNEL);
	void *pb = dma_alloc_coherent(master, 8192, &b, GFP_KERNEL);
	void *pc = dma_alloc_coherent(master, 3 * 4096, &c, GFP_KERNEL); // takes four pages' room
	ASSERT_TRUE(pa && pb && pc);
	// The addresses go downwards from 0xfff00000, each block aligned to its size. 4 KiB goes at
	// 0xffeff000; 8 KiB aligned to 8 KiB goes at 0xffefc000, leaving 0xffefe000 unused; 12 KiB
	// takes 16 KiB at 0xffef8000.
	EXPECT_EQ(a, 0xffeff000u);
	EXPECT_EQ(b, 0xffefc000u);
	EXPECT_EQ(c, 0xffef8000u);

	// The master sees through its address what the CPU wrote.
	std::memcpy(static_cast<u8 *>(pb) + 4, "\x12\x34", 2);
	uint8_t got[2];
	ASSERT_TRUE(master_model().dma_read(b + 4, got));
	EXPECT_EQ(got[0], 0x12);
	EXPECT_EQ(got[1], 0x34);

	// A freed range is handed out again; a stale handle is refused.
	dma_free_coherent(master, 4096, pa, a);
	// Freeing also unmaps, so the master's read faults.
	EXPECT_FALSE(master_model().dma_read(a, got));
	sched().run_until(sched().now() + 1000);
	// Exactly one log record for this fault.
	EXPECT_EQ(log_count("read fault at 0xffeff000"), 1u);
	// The lowest free slot below the top is the one just freed.
	void *pa2 = dma_alloc_coherent(master, 4096, &a, GFP_KERNEL);
	EXPECT_EQ(a, 0xffeff000u);
	dma_free_coherent(master, 4096, pa2, a);
	// A second free of the same handle is refused and logged as one "dma" bug.
	dma_free_coherent(master, 4096, pa2, a);
	EXPECT_EQ(machine->kernel().take_bugs("dma").size(), 1u);

	// A codec's window: 8 MiB just below 0x10800000 lands at 0x10000000.
	ASSERT_EQ(dma_set_mask_and_coherent(master, 0x107fffff), 0);
	dma_addr_t pool;
	void *pp = dma_alloc_coherent(master, 8 << 20, &pool, GFP_KERNEL);
	ASSERT_NE(pp, nullptr);
	EXPECT_EQ(pool, 0x10000000u);
	// The mask goes back to 32 bits before the frees below.
	ASSERT_EQ(dma_set_mask_and_coherent(master, DMA_BIT_MASK(32)), 0);
	dma_free_coherent(master, 8 << 20, pp, pool);
	dma_free_coherent(master, 8192, pb, b);
	dma_free_coherent(master, 3 * 4096, pc, c);

	// Without an IOMMU the bus address is the physical one.
	dma_addr_t d;
	void *pd = dma_alloc_coherent(direct, 4096, &d, GFP_KERNEL);
	ASSERT_NE(pd, nullptr);
	EXPECT_EQ(phys().phys_of(pd, 4096), std::optional<uint64_t>(d));
	dma_free_coherent(direct, 4096, pd, d);
}

TEST_F(Iommu, StreamingMappingsGoThroughTheDefaultDomain)
{
	auto *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	std::memset(buf, 0, 64);
	// buf + 3 is not page-aligned. The write to bus lands on buf[3], so the device address keeps
	// the offset within the page.
	dma_addr_t bus = dma_map_single(master, buf + 3, 32, DMA_FROM_DEVICE);
	ASSERT_FALSE(dma_mapping_error(master, bus));
	// Streaming mappings take addresses in the MiB just below the bootloader's top MiB.
	EXPECT_GE(bus, 0xffe00000u);
	EXPECT_LT(bus, 0xfff00000u);
	const uint8_t frame[3] = {0xca, 0xfe, 0x01};
	ASSERT_TRUE(master_model().dma_write(bus, frame));
	EXPECT_EQ(buf[3], 0xca);
	dma_unmap_single(master, bus, 32, DMA_FROM_DEVICE);
	EXPECT_FALSE(master_model().dma_write(bus, frame));
	// Lets the fault from the write after the unmap be handled before the buffer is freed.
	sched().run_until(sched().now() + 1000);
	kfree(buf);
}

} // namespace
