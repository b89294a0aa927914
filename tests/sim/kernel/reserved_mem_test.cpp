// Reserved memory: the static regions of /reserved-memory are RAM that the
// coherent allocator never hands out, found through a device's
// "memory-region" phandle.
#include <linux/dma-mapping.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/of_reserved_mem.h>
#include <linux/platform_device.h>

#include "kernel_fixture.h"
#include "mm/phys_space.h"
#include "of/of_tree.h"

#include <cstring>
#include <string>

namespace {

class ReservedMem : public vesk::test::KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_EQ(vesk::of::load_dtb_file(VESK_TEST_DTB_DIR "/memory-board.dtb"), 0);
		ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
	}
};

struct LookupCase {
	const char *what;
	const char *path;        // the node looked up (nullptr: none)
	const char *name;        // nullptr: not reserved memory
	phys_addr_t base, size;
};

TEST_F(ReservedMem, LookupFindsOnlyStaticRegions)
{
	static const LookupCase cases[] = {
		{"no-map region", "/reserved-memory/firmware@94000000", "firmware@94000000", 0x94000000, 0x2400000},
		{"mapped region", "/reserved-memory/modem_spare@d0000000", "modem_spare@d0000000", 0xd0000000,
		 0x1600000},
		{"region inside System RAM", "/reserved-memory/carveout@80000000", "carveout@80000000", 0x80000000,
		 0x100000},
		{"dynamic region (size only)", "/reserved-memory/pool", nullptr, 0, 0},
		{"disabled region", "/reserved-memory/gone@e0000000", nullptr, 0, 0},
		{"ordinary device node", "/soc@0/sram@18d00000", nullptr, 0, 0},
		{"the container itself", "/reserved-memory", nullptr, 0, 0},
		{"no node", nullptr, nullptr, 0, 0},
	};
	for (const auto &c : cases) {
		device_node *np = c.path ? node(c.path) : nullptr;
		if (c.path) {
			ASSERT_NE(np, nullptr) << c.what;
		}
		struct reserved_mem *rmem = of_reserved_mem_lookup(np);
		if (!c.name) {
			EXPECT_EQ(rmem, nullptr) << c.what;
			continue;
		}
		ASSERT_NE(rmem, nullptr) << c.what;
		EXPECT_STREQ(rmem->name, c.name) << c.what;
		EXPECT_EQ(rmem->base, c.base) << c.what;
		EXPECT_EQ(rmem->size, c.size) << c.what;
	}
}

TEST_F(ReservedMem, MemoryRegionPhandleLeadsToTheRegion)
{
	device_node *master = node("/soc@0/dma-master@18c50000");
	device_node *np = of_parse_phandle(master, "memory-region", 0);
	struct reserved_mem *rmem = of_reserved_mem_lookup(np);
	of_node_put(np);
	ASSERT_NE(rmem, nullptr);
	EXPECT_EQ(rmem->base, 0x94000000u);

	// A phandle to a node that is not reserved memory, and no phandle at all.
	np = of_parse_phandle(node("/soc@0/stray@18c60000"), "memory-region", 0);
	ASSERT_NE(np, nullptr);
	EXPECT_EQ(of_reserved_mem_lookup(np), nullptr);
	of_node_put(np);
	EXPECT_EQ(of_parse_phandle(node("/soc@0/plain@18c70000"), "memory-region", 0), nullptr);
}

TEST_F(ReservedMem, RegionsAreRamThatMastersAndTheCpuShare)
{
	for (phys_addr_t base : {0x94000000ull, 0xd0000000ull}) {
		// The last word of the region, written by the CPU through a
		// write-combined mapping, is what a bus master reads there.
		phys_addr_t size = base == 0x94000000ull ? 0x2400000 : 0x1600000;
		auto *p = static_cast<u8 *>(memremap(base, size, MEMREMAP_WC));
		ASSERT_FALSE(IS_ERR_OR_NULL(p)) << std::hex << base;
		const u32 word = 0x5a5aa5a5;
		std::memcpy(p + size - 4, &word, 4);
		uint8_t seen[4];
		ASSERT_TRUE(vesk::phys().read(base + size - 4, seen));
		EXPECT_EQ(std::memcmp(seen, &word, 4), 0);
		vesk::RamKind kind;
		ASSERT_NE(vesk::phys().ram_ptr(base, size, &kind), nullptr);
		EXPECT_EQ(kind, vesk::RamKind::Reserved);
		memunmap(p);
	}
	// A disabled region is not placed.
	EXPECT_EQ(vesk::phys().ram_ptr(0xe0000000, 0x1000), nullptr);
}

TEST_F(ReservedMem, CoherentAllocationsAvoidRegionsInsideSystemRam)
{
	struct platform_device *pdev = of_find_device_by_node(node("/soc@0/plain@18c70000"));
	ASSERT_NE(pdev, nullptr);
	// First fit would give the start of RAM, which the carveout holds.
	dma_addr_t bus;
	void *cpu = dma_alloc_coherent(&pdev->dev, 0x100000, &bus, GFP_KERNEL);
	ASSERT_NE(cpu, nullptr);
	EXPECT_GE(bus, 0x80100000u);
	dma_addr_t small;
	void *cpu2 = dma_alloc_coherent(&pdev->dev, 4096, &small, GFP_KERNEL);
	ASSERT_NE(cpu2, nullptr);
	EXPECT_GE(small, 0x80100000u);
	dma_free_coherent(&pdev->dev, 4096, cpu2, small);
	dma_free_coherent(&pdev->dev, 0x100000, cpu, bus);
	put_device(&pdev->dev);
}

} // namespace
