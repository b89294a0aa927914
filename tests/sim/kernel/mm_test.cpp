// The physical address space: MMIO decoded to the right model, the ordered
// access trace, RAM mappings and DMA memory that a bus master reaches.
#include <linux/platform_device.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/slab.h>

#include "kernel_fixture.h"
#include "mm/failslab.h"
#include "mm/io_maps.h"
#include "mm/phys_space.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using vesk::test::KernelTest;

// A register window that remembers what reached it.
struct FakeBlock {
	// Set by aggregate initialisation at the fixture's members; nothing else reads it.
	std::string name;
	// Every access in arrival order, as "r<size>@<offset>" or "w<size>@<offset>=<value>", with
	// offset and value in decimal; a 4-byte read at block offset 0x70 is recorded as "r4@112".
	std::vector<std::string> seen;
	vesk::MmioOps ops()
	{
		// A read returns 0xa0000000 ORed with the offset inside the block, so a test can tell from
		// the value alone which offset the access decoded to.
		return {[this](uint64_t off, unsigned size) -> uint64_t {
				seen.push_back("r" + std::to_string(size) + "@" + std::to_string(off));
				return 0xa0000000u | (uint32_t)off;
			},
			[this](uint64_t off, uint64_t v, unsigned size) {
				seen.push_back("w" + std::to_string(size) + "@" + std::to_string(off) + "=" +
					       std::to_string(v));
			}};
	}
};

// Before each test, two register windows are registered at fixed physical addresses: decon covers
// 64 KiB from 0x19050000, and dsim covers 256 bytes from 0x19080000.
class PhysSpaceTest : public KernelTest {
protected:
	FakeBlock decon{"decon"}, dsim{"dsim"};
	void SetUp() override
	{
		KernelTest::SetUp();
		ASSERT_EQ(vesk::phys().add_mmio(0x19050000, 0x10000, "decon", decon.ops()), 0);
		ASSERT_EQ(vesk::phys().add_mmio(0x19080000, 0x100, "dsim", dsim.ops()), 0);
	}
	// Drains the recorded trace, so each call returns only the entries since the previous call,
	// rendered by describe.
	std::vector<std::string> trace()
	{
		std::vector<std::string> out;
		for (const auto &e : vesk::phys().take_trace())
			out.push_back(vesk::describe(e));
		return out;
	}
};

TEST_F(PhysSpaceTest, AccessesDecodeToTheModelAtThatAddress)
{
	void __iomem *d = ioremap(0x19050000, 0x10000);
	void __iomem *s = ioremap(0x19080040, 0x40); // a mapping that starts inside a block
	ASSERT_TRUE(d && s);
	// The offset is taken relative to the block's base, so 0x70 reads back as 0xa0000070.
	EXPECT_EQ(readl((char __iomem *)d + 0x70), 0xa0000070u);
	// s maps physical 0x19080040, so +0x18 is dsim offset 0x58, recorded as "w4@88=5".
	writel(5, (char __iomem *)s + 0x18);
	writeb(1, (char __iomem *)d + 0x3);
	writeq_relaxed(7, (char __iomem *)d + 0x200);
	// s itself is dsim offset 0x40; the 2-byte read keeps only the low half of 0xa0000040, which
	// is 0x0040.
	EXPECT_EQ(readw_relaxed((char __iomem *)s), 0x0040u);
	EXPECT_EQ(decon.seen, (std::vector<std::string>{"r4@112", "w1@3=1", "w8@512=7"}));
	EXPECT_EQ(dsim.seen, (std::vector<std::string>{"w4@88=5", "r2@64"}));
	// What is mapped where, for tests that look for leftovers.
	EXPECT_EQ(vesk::mm::io_mappings_of(0x19050000), 1u);
	// A mapping is counted at its own start address even when that lies inside a block.
	EXPECT_EQ(vesk::mm::io_mappings_of(0x19080040), 1u);
	// s covers 0x19080040 up to 0x19080080, end exclusive, so this address, though inside dsim,
	// has no mapping.
	EXPECT_EQ(vesk::mm::io_mappings_of(0x19080080), 0u);
	iounmap(d);
	// Each iounmap drops only the count of its own mapping.
	EXPECT_EQ(vesk::mm::io_mappings_of(0x19050000), 0u);
	iounmap(s);
	EXPECT_EQ(vesk::mm::io_mappings_of(0x19080040), 0u);
}

TEST_F(PhysSpaceTest, TraceKeepsAccessesAndBarriersInProgramOrder)
{
	void __iomem *d = ioremap(0x19050000, 0x1000);
	// Recording starts only once enabled; accesses made before this point are not in the trace.
	vesk::phys().enable_trace(true);
	writel(1, (char __iomem *)d + 0x70);
	writel_relaxed(0x3010, (char __iomem *)d + 0x4c);
	dma_wmb();
	(void)readl_relaxed((char __iomem *)d + 0x4c);
	(void)readl((char __iomem *)d);
	mb();
	// A writel shows up as "wmb" before its store, and a readl as "rmb" after its load; the
	// relaxed forms add no barrier, and explicit barriers appear under their own names.
	EXPECT_EQ(trace(), (std::vector<std::string>{
				   "wmb",
				   "W4 0x19050070 = 0x00000001",
				   "W4 0x1905004c = 0x00003010",
				   "dma_wmb",
				   "R4 0x1905004c = 0xa000004c",
				   "R4 0x19050000 = 0xa0000000",
				   "rmb",
				   "mb",
			   }));
	vesk::phys().enable_trace(false);
	writel(1, d);
	// Once tracing is disabled, even a barriered writel leaves no entry.
	EXPECT_TRUE(trace().empty());
	iounmap(d);
}

TEST_F(PhysSpaceTest, TraceStampsTheVirtualTime)
{
	void __iomem *d = ioremap(0x19050000, 0x1000);
	vesk::phys().enable_trace(true);
	writel_relaxed(1, d);
	// udelay advances the virtual clock by exactly the requested 20 µs, so the two stamps differ
	// by 20000 ns.
	udelay(20);
	writel_relaxed(2, d);
	auto t = vesk::phys().take_trace();
	ASSERT_EQ(t.size(), 2u);
	EXPECT_EQ(t[1].ns - t[0].ns, 20000u);
	iounmap(d);
}

TEST_F(PhysSpaceTest, BlockCopiesUseWideAccessesWhereAligned)
{
	void __iomem *d = ioremap(0x19050000, 0x1000);
	const unsigned char src[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
	// 11 bytes from offset 7: the single byte at 7 reaches the 8-aligned offset 8, bytes 2..9 go
	// as one little-endian 8-byte store at 8, and the last two go one byte each at 16 and 17.
	memcpy_toio((char __iomem *)d + 0x7, src, sizeof(src));
	EXPECT_EQ(decon.seen, (std::vector<std::string>{"w1@7=1", "w8@8=" + std::to_string(0x0908070605040302ull),
							"w1@16=10", "w1@17=11"}));
	iounmap(d);
}

TEST_F(PhysSpaceTest, StrayAccessesAreKernelBugs)
{
	void __iomem *hole = ioremap(0x10000000, 0x100); // nothing lives there
	// A read from an address nothing backs returns 0 and files one "bad-mmio" report naming the
	// size and the address.
	EXPECT_EQ(readl(hole), 0u);
	auto bugs = take_bugs("bad-mmio");
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_EQ(bugs[0].text, "4-byte read of unbacked physical address 0x10000000");
	void __iomem *d = ioremap(0x19050000, 0x10);
	iounmap(d);
	writel(1, d); // after unmap
	// A write through the stale pointer is one more report and never reaches decon, as the last
	// check confirms.
	EXPECT_EQ(take_bugs("bad-mmio").size(), 1u);
	iounmap(hole);
	EXPECT_TRUE(decon.seen.empty());
}

TEST_F(PhysSpaceTest, OverlappingRegionsAreRefused)
{
	// 0x1905f000 + 0x2000 ends at 0x19061000, so the region overlaps decon's last 0x1000 bytes.
	EXPECT_EQ(vesk::phys().add_mmio(0x1905f000, 0x2000, "x", {}), -EBUSY);
	// RAM is refused on overlap too; add_ram reports this with nullptr rather than an error code.
	EXPECT_EQ(vesk::phys().add_ram(0x19080000, 0x1000, "y"), nullptr);
}

TEST_F(PhysSpaceTest, MemremapGivesTheBootPictureAndRefusesMmio)
{
	// add_ram returns the host pointer to the region's backing store, so the test can fill it
	// directly.
	uint8_t *fb = vesk::phys().add_ram(0xf1000000, 0x1000, "boot fb", vesk::RamKind::Reserved);
	ASSERT_NE(fb, nullptr);
	memset(fb, 0x5a, 0x1000);
	// The mapping starts 0x10 into the region, so p[0] is fb[0x10].
	auto *p = static_cast<uint8_t *>(memremap(0xf1000000 + 0x10, 0x100, MEMREMAP_WC));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p[0], 0x5a);
	EXPECT_EQ(memremap(0xf1000000, 0x2000, MEMREMAP_WC), nullptr); // runs past the region
	// MMIO is never handed out through memremap.
	EXPECT_EQ(memremap(0x19050000, 0x100, MEMREMAP_WB), nullptr);
	memunmap(p);
	// A reserved region may also be reached through ioremap_wc.
	void __iomem *io = ioremap_wc(0xf1000000, 0x1000);
	// Each of the four bytes read is 0x5a, which gives 0x5a5a5a5a.
	EXPECT_EQ(readl(io), 0x5a5a5a5au);
	iounmap(io);
}

// RAM that memunmap or its device's release took away is out of reach: an
// access through the stale pointer, by the accessors or by the CPU, is
// reported with the code that made it.
struct StaleRamCase {
	const char *name;
	// When set, the mapping comes from devm_memremap and ends with the device's last put_device,
	// not with memunmap.
	bool devm;
	// Makes one access through the stale pointer; it is marked noinline so that the report's
	// location names it.
	void (*touch)(uint8_t *p);
	// A substring that the single report's text must contain.
	const char *text_has;
};

// gtest calls this to print the parameter in failure messages.
void PrintTo(const StaleRamCase &c, std::ostream *os)
{
	*os << c.name;
}

class StaleRam : public PhysSpaceTest, public ::testing::WithParamInterface<StaleRamCase> {};

TEST_P(StaleRam, AccessAfterUnmapIsReported)
{
	const StaleRamCase &c = GetParam();
	uint8_t *ram = vesk::phys().add_ram(0xf1000000, 0x2000, "carveout", vesk::RamKind::Reserved);
	ASSERT_NE(ram, nullptr);
	// The device lives on this stack frame, so its release callback has nothing to free.
	static void (*noop)(struct device *) = [](struct device *) {};
	struct device dev = {};
	dev.init_name = "holder";
	dev.release = noop;
	device_initialize(&dev);
	// Both mappings cover 0x100 bytes at offset 0x100 of the carveout.
	auto *p = static_cast<uint8_t *>(c.devm ? devm_memremap(&dev, 0xf1000100, 0x100, MEMREMAP_WC)
						: memremap(0xf1000100, 0x100, MEMREMAP_WC));
	ASSERT_FALSE(IS_ERR_OR_NULL(p));
	p[0] = 0x5a;
	EXPECT_EQ(ram[0x100], 0x5a); // one RAM behind both mappings
	// Before unmapping, an accessor read sees the same byte as the CPU store made through p.
	EXPECT_EQ(readb(p), 0x5a);
	// In the devm case, dropping the only reference ends the mapping; in the plain case, memunmap
	// ends it first.
	if (c.devm)
		put_device(&dev);
	else {
		memunmap(p);
		put_device(&dev);
	}
	// Unmapping itself files no report; only the later access does.
	EXPECT_TRUE(kernel().bugs().empty());
	c.touch(p);
	auto bugs = take_bugs("use-after-unmap");
	ASSERT_EQ(bugs.size(), 1u) << dmesg();
	EXPECT_NE(bugs[0].text.find(c.text_has), std::string::npos) << bugs[0].text;
	// The report's location must name the touch function, not this test body.
	EXPECT_NE(bugs[0].where.find("touch"), std::string::npos) << bugs[0].where;
	// The stale access is blocked or recorded, never applied: offset 0x100 still holds 0x5a.
	EXPECT_EQ(ram[0x100], 0x5a); // the RAM itself is untouched
}

__attribute__((noinline)) void touch_by_cpu_read(uint8_t *p)
{
	uint8_t v = *(volatile uint8_t *)(p + 8); // read here, not inside the assertion
	EXPECT_EQ(v, 0);
}
__attribute__((noinline)) void touch_by_cpu_write(uint8_t *p)
{
	*(volatile uint8_t *)p = 1;
}
__attribute__((noinline)) void touch_by_memset(uint8_t *p)
{
	volatile size_t n = 0x100; // a call into the C library, not inline stores
	memset(p, 0, n);
	asm volatile("" ::: "memory"); // and no tail call: this frame stays
}
__attribute__((noinline)) void touch_by_readl(uint8_t *p)
{
	// An accessor read through the stale pointer yields 0.
	EXPECT_EQ(readl(p + 4), 0u);
}
__attribute__((noinline)) void touch_by_memcpy_toio(uint8_t *p)
{
	const uint8_t bytes[16] = {};
	memcpy_toio(p, bytes, sizeof(bytes));
}

// The third argument names each instance after its case, for example
// StaleRam.AccessAfterUnmapIsReported/cpu_read.
INSTANTIATE_TEST_SUITE_P(
	Mm, StaleRam,
	::testing::Values(StaleRamCase{"cpu_read", false, touch_by_cpu_read, "to RAM after memunmap"},
			  StaleRamCase{"cpu_write", false, touch_by_cpu_write, "to RAM after memunmap"},
			  StaleRamCase{"cpu_memset", false, touch_by_memset, "to RAM after memunmap"},
			  StaleRamCase{"readl", false, touch_by_readl, "4-byte access at "},
			  StaleRamCase{"memcpy_toio", false, touch_by_memcpy_toio, "16-byte access at "},
			  StaleRamCase{"devm_cpu_read", true, touch_by_cpu_read, "to RAM after memunmap"},
			  StaleRamCase{"devm_readl", true, touch_by_readl, "4-byte access at "}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(PhysSpaceTest, IoremapOfSystemRamWarnsAndFails)
{
	// The region is added with no RamKind, unlike the reserved carveouts above.
	ASSERT_NE(vesk::phys().add_ram(0x80000000, 0x100000, "System RAM"), nullptr);
	EXPECT_EQ(ioremap(0x80001000, 0x1000), nullptr);
	auto bugs = take_bugs("warning");
	ASSERT_EQ(bugs.size(), 1u);
	// The warning gives the range with an inclusive end: 0x80001000 plus 0x1000 bytes ends at
	// 0x80001fff.
	EXPECT_EQ(bugs[0].text, "ioremap on RAM at 0x0000000080001000 - 0x0000000080001fff");
}

// A platform device is registered for each test and unregistered in TearDown, so DMA calls have a
// struct device to act on.
class Dma : public KernelTest {
protected:
	void SetUp() override
	{
		KernelTest::SetUp();
		pdev = platform_device_register_simple("dma-test", -1, nullptr, 0);
		ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
		dev = &pdev->dev;
	}
	void TearDown() override
	{
		platform_device_unregister(pdev);
		KernelTest::TearDown();
	}
	struct platform_device *pdev = nullptr;
	struct device *dev = nullptr;
};

TEST_F(Dma, CoherentMemoryIsSharedWithBusMastersBelow4G)
{
	ASSERT_EQ(dma_set_mask_and_coherent(dev, DMA_BIT_MASK(32)), 0);
	dma_addr_t bus;
	// 3*4096 + 8 bytes needs four pages, so the allocation takes an order-2 block of 16384 bytes,
	// which must lie wholly below 4 GiB under the 32-bit mask.
	auto *cpu = static_cast<u32 *>(dma_alloc_coherent(dev, 3 * 4096 + 8, &bus, GFP_KERNEL));
	ASSERT_NE(cpu, nullptr);
	EXPECT_LT(bus + 4 * 4096, 1ull << 32);
	EXPECT_EQ(bus % (4 * 4096), 0u); // a whole page order, naturally aligned
	EXPECT_EQ(cpu[5], 0u);
	cpu[5] = 0xcafef00d;
	uint8_t b[4];
	// A bus-master read at byte offset 20 sees cpu[5]; the least significant byte, 0x0d, comes
	// first.
	ASSERT_TRUE(vesk::phys().read(bus + 20, b));
	EXPECT_EQ(b[0], 0x0d);
	const uint8_t reply[4] = {1, 2, 3, 4};
	ASSERT_TRUE(vesk::phys().write(bus + 4, reply));
	// Bytes 1, 2, 3, 4 written at bus+4 land in cpu[1] and read back little-endian as 0x04030201.
	EXPECT_EQ(cpu[1], 0x04030201u);

	dma_addr_t bus2;
	void *cpu2 = dma_alloc_coherent(dev, 100, &bus2, GFP_KERNEL);
	// The second buffer, rounded up to one page, may not overlap the first buffer's four pages.
	EXPECT_TRUE(bus2 >= bus + 4 * 4096 || bus2 + 4096 <= bus);
	dma_free_coherent(dev, 3 * 4096 + 8, cpu, bus);
	dma_free_coherent(dev, 100, cpu2, bus2);
	// Freeing the same buffer a second time is filed as exactly one "dma" report.
	dma_free_coherent(dev, 100, cpu2, bus2);
	EXPECT_EQ(take_bugs("dma").size(), 1u);
}

TEST_F(Dma, MasksBelowTheMemoryAreRefused)
{
	// A 24-bit mask is refused with -EIO, and the previous 32-bit mask stays in force.
	EXPECT_EQ(dma_set_mask(dev, DMA_BIT_MASK(24)), -EIO);
	EXPECT_EQ(dma_get_mask(dev), DMA_BIT_MASK(32));
	EXPECT_EQ(dma_set_mask(dev, DMA_BIT_MASK(64)), 0);
	EXPECT_EQ(dma_get_mask(dev), DMA_BIT_MASK(64));
}

TEST_F(Dma, InjectedFailureTakesOnlyTheNextCoherentAllocation)
{
	dma_addr_t bus;
	// Arms a failure for exactly one coherent allocation; the next call succeeds.
	vesk::mm::fail_next_coherent_alloc();
	EXPECT_EQ(dma_alloc_coherent(dev, 4096, &bus, GFP_KERNEL), nullptr);
	void *cpu = dma_alloc_coherent(dev, 4096, &bus, GFP_KERNEL);
	ASSERT_NE(cpu, nullptr);
	dma_free_coherent(dev, 4096, cpu, bus);

	// A predicate sees the device, the size and the mask of the moment.
	std::vector<u64> masks;
	// The predicate is asked for every coherent allocation; returning true fails that allocation.
	vesk::mm::set_fail_coherent([&](const struct device *d, size_t size, u64 mask) {
		masks.push_back(mask);
		return d == dev && size > 8192;
	});
	ASSERT_EQ(dma_set_mask_and_coherent(dev, DMA_BIT_MASK(36)), 0);
	// 16384 > 8192, so the predicate fails this one; the 8192-byte request below passes.
	EXPECT_EQ(dma_alloc_coherent(dev, 16384, &bus, GFP_KERNEL), nullptr);
	cpu = dma_alloc_coherent(dev, 8192, &bus, GFP_KERNEL);
	EXPECT_NE(cpu, nullptr);
	dma_free_coherent(dev, 8192, cpu, bus);
	EXPECT_EQ(masks, (std::vector<u64>{DMA_BIT_MASK(36), DMA_BIT_MASK(36)}));
	// Removes the predicate so later allocations are not filtered.
	vesk::mm::set_fail_coherent(nullptr);
}

TEST_F(Dma, StreamingMappingsReachKernelBuffers)
{
	auto *buf = static_cast<u8 *>(kmalloc(64, GFP_KERNEL));
	memset(buf, 0, 64);
	// buf+3 with 32 bytes: the device may reach only those bytes, and under the default mask the
	// bus address stays below 4 GiB.
	dma_addr_t bus = dma_map_single(dev, buf + 3, 32, DMA_FROM_DEVICE);
	ASSERT_FALSE(dma_mapping_error(dev, bus));
	EXPECT_LT(bus, 1ull << 32);
	const uint8_t frame[3] = {0xde, 0xad, 0x01};
	// A device write at the bus address lands at buf[3].
	ASSERT_TRUE(vesk::phys().write(bus, frame));
	EXPECT_EQ(buf[3], 0xde);
	// Three bytes at bus+31 would run to bus+34, past the 32 mapped bytes, so the whole write is
	// refused.
	EXPECT_FALSE(vesk::phys().write(bus + 31, frame)); // past the mapping
	dma_unmap_single(dev, bus, 32, DMA_FROM_DEVICE);
	// After unmapping, even an in-range device write fails.
	EXPECT_FALSE(vesk::phys().write(bus, frame));
	kfree(buf);

	dma_addr_t coh;
	auto *cpu = static_cast<u8 *>(dma_alloc_coherent(dev, 64, &coh, GFP_KERNEL));
	EXPECT_EQ(dma_map_single(dev, cpu + 8, 8, DMA_TO_DEVICE), coh + 8); // RAM maps to itself
	dma_free_coherent(dev, 64, cpu, coh);
}

TEST_F(Dma, ManagedBuffersAreFreedWithoutLeaks)
{
	dma_addr_t bus;
	EXPECT_NE(dmam_alloc_coherent(dev, 4096, &bus, GFP_KERNEL), nullptr);
	platform_device_unregister(pdev); /* releases the buffer */
	// A fresh device is registered so that TearDown has one to unregister.
	pdev = platform_device_register_simple("dma-test", -1, nullptr, 0);
}

} // namespace
