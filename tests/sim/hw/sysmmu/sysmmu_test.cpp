// The System MMU as its master and the kernel see it: page-table walks, the
// TLB that keeps translations until a flush, and faults latched in the fault
// registers and raised on the interrupt line.
#include "sysmmu/sysmmu.h"

#include "fake_hw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using vesk::hw::SysMmu;

// One 4-byte entry per MiB of the 32-bit space, selected by iova >> 20: 4096 entries make 16 KiB.
constexpr uint64_t TABLE = 0x80000000;     // first level, 16 KiB
// Each second-level table holds 256 four-byte entries, one per 4 KiB page of a MiB. SetUp backs
// 0x8000 bytes at TABLE, so there is room for 16 of them after the first level.
constexpr uint64_t LV2 = 0x80004000;       // second-level tables, 1 KiB each
constexpr uint64_t RAM = 0x90000000;       // what the pages map to
// Entries hold the address shifted right by 4, so a 32-bit entry reaches 36 bits: 0x880000000 >> 4
// is 0x88000000.
constexpr uint64_t HIGH_RAM = 0x880000000; // above 4 GiB: 36-bit entries

class SysMmuTest : public ::testing::Test {
protected:
	vesk::hw::test::FakeClock clock;
	vesk::hw::test::FakeMemory memory;
	vesk::hw::ProtocolChecker checker;
	vesk::hw::ModelContext ctx{clock, memory, checker};
	SysMmu mmu{"sysmmu", ctx};
	// Index of the next free second-level table in the LV2 area; map takes them in order and never
	// reuses one.
	unsigned next_lv2 = 0;
	// Every level the interrupt line is driven to, in order, so a raise that is never repeated
	// shows as a single entry.
	std::vector<bool> irq_levels;

	void SetUp() override
	{
		memory.add(TABLE, 0x8000);
		memory.add(RAM, 0x100000);
		memory.add(HIGH_RAM, 0x1000);
		mmu.irq(0)->connect([this](bool level) { irq_levels.push_back(level); });
	}
	// take() returns and empties the violations the checker recorded; any entry fails the test.
	void TearDown() override { EXPECT_TRUE(checker.take().empty()); }

	void reg(uint32_t off, uint32_t v) { mmu.mmio(0)->write(off, v, 4); }
	uint32_t reg(uint32_t off) { return (uint32_t)mmu.mmio(0)->read(off, 4); }
	// The table base is set and the TLB flushed before translation is switched on.
	void enable()
	{
		reg(SysMmu::PT_BASE_PFN, uint32_t(TABLE >> 12));
		reg(SysMmu::MMU_FLUSH, 1);
		reg(SysMmu::MMU_CTRL, SysMmu::CTRL_ENABLE);
	}
	// Writes the table entries for one 4 KiB page, as the kernel's driver does.
	void map(uint32_t iova, uint64_t pa)
	{
		// For example, iova 0x10000000 gives index 0x100, so the entry sits at TABLE + 0x400.
		uint64_t l1 = TABLE + (iova >> 20) * 4;
		uint32_t e;
		ASSERT_TRUE(memory.read32(l1, e));
		// The low two bits tag the entry type. A new second-level table is taken only when the MiB
		// has none yet, so pages of one MiB share a table.
		if ((e & 3) != SysMmu::LV1_TABLE) {
			uint64_t t = LV2 + 0x400 * next_lv2++;
			// A 1 KiB-aligned table address shifted right by 4 leaves the low bits free for the
			// type tag.
			e = uint32_t(t >> 4) | SysMmu::LV1_TABLE;
			ASSERT_TRUE(memory.write32(l1, e));
		}
		// (e & ~3) << 4 recovers the table address, and bits 12..19 of the iova pick the entry.
		// For example, 0x10001000 selects entry 1, at table + 4.
		uint64_t l2 = (uint64_t(e & ~3u) << 4) + ((iova >> 12) & 0xff) * 4;
		// A 4 KiB-aligned pa shifted right by 4 has its low 8 bits clear, which leaves room for
		// the LV2_PAGE tag.
		ASSERT_TRUE(memory.write32(l2, uint32_t(pa >> 4) | SysMmu::LV2_PAGE));
	}
	// Needs the MiB's first-level entry to already point to a table. Only the second-level entry
	// is cleared; any cached translation stays in the TLB.
	void unmap(uint32_t iova)
	{
		uint32_t e;
		ASSERT_TRUE(memory.read32(TABLE + (iova >> 20) * 4, e));
		ASSERT_TRUE(memory.write32((uint64_t(e & ~3u) << 4) + ((iova >> 12) & 0xff) * 4, 0));
	}
	// Accesses as the master issues them: translated once enabled, and reporting false where
	// translation fails.
	bool master_read(uint64_t iova, uint32_t &v) { return mmu.master_port().read32(iova, v); }
	bool master_write(uint64_t iova, uint32_t v) { return mmu.master_port().write32(iova, v); }
};

// Without enable() the address reaches memory unchanged.
TEST_F(SysMmuTest, DisabledItPassesAddressesThrough)
{
	ASSERT_TRUE(master_write(RAM + 8, 0x11223344));
	uint32_t v;
	ASSERT_TRUE(memory.read32(RAM + 8, v));
	EXPECT_EQ(v, 0x11223344u);
	EXPECT_EQ(reg(SysMmu::MMU_VERSION), SysMmu::VERSION);
}

struct WalkCase {
	const char *what;
	uint64_t iova;
	bool reaches;
	uint64_t pa; // where the access lands
};

TEST_F(SysMmuTest, AccessesWalkThePageTable)
{
	map(0x10000000, RAM + 0x3000);
	map(0x10001000, RAM);
	map(0xfffff000, HIGH_RAM);
	enable();
	// The last four cases fail at different points: an empty second-level entry in a mapped MiB
	// (two cases), a MiB with no first-level entry, and an address beyond 32 bits.
	static const WalkCase cases[] = {
		{"first page", 0x10000010, true, RAM + 0x3010},
		{"next page maps elsewhere", 0x10001ffc, true, RAM + 0xffc},
		{"top page, 36-bit target", 0xfffff004, true, HIGH_RAM + 4},
		{"page after the mapped ones", 0x10002000, false, 0},
		{"same MiB, no table entry", 0x100ff000, false, 0},
		{"other MiB, no first-level entry", 0x20000000, false, 0},
		{"above the 32-bit bus", 0x110000000, false, 0},
	};
	for (const auto &c : cases) {
		// Each case writes its own value, so a write landing in the wrong place is caught;
		// 0x10000010 writes 0xc0de0010.
		uint32_t marker = 0xc0de0000 | uint32_t(c.iova & 0xffff);
		EXPECT_EQ(master_write(c.iova, marker), c.reaches) << c.what;
		if (!c.reaches)
			continue;
		uint32_t v = 0;
		ASSERT_TRUE(memory.read32(c.pa, v)) << c.what;
		EXPECT_EQ(v, marker) << c.what;
		ASSERT_TRUE(master_read(c.iova, v)) << c.what;
		EXPECT_EQ(v, marker) << c.what;
	}
	// An access across a page boundary is translated page by page.
	const uint8_t span[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	// The first four bytes fall in page 0x10000000 and end at RAM + 0x3fff. The next four start
	// page 0x10001000, which maps to RAM.
	ASSERT_TRUE(mmu.master_port().write(0x10000ffc, span));
	uint8_t got[4];
	ASSERT_TRUE(memory.read(RAM + 0x3ffc, got));
	EXPECT_EQ(got[0], 1);
	ASSERT_TRUE(memory.read(RAM, got));
	EXPECT_EQ(got[0], 5);
	// Clears the fault bits latched by the unreachable cases above, which all failed as master
	// writes.
	reg(SysMmu::INT_CLEAR, 3);
}

TEST_F(SysMmuTest, FaultsLatchTheFirstAddressAndRaiseTheLineUntilCleared)
{
	enable();
	uint32_t v;
	// The first read fault latches its address and raises the line.
	EXPECT_FALSE(master_read(0x40001234, v));
	EXPECT_FALSE(master_read(0x50000000, v)); // a second read fault keeps the first address
	// A single entry: the second fault did not drive the line again.
	EXPECT_EQ(irq_levels, std::vector<bool>{true});
	EXPECT_EQ(reg(SysMmu::INT_STATUS), SysMmu::INT_READ_FAULT);
	EXPECT_EQ(reg(SysMmu::FAULT_AR_VA), 0x40001234u);
	EXPECT_FALSE(master_write(0x60000008, 1));
	EXPECT_EQ(reg(SysMmu::INT_STATUS), SysMmu::INT_READ_FAULT | SysMmu::INT_WRITE_FAULT);
	EXPECT_EQ(reg(SysMmu::FAULT_AW_VA), 0x60000008u);
	reg(SysMmu::INT_CLEAR, SysMmu::INT_READ_FAULT);
	// Clearing one bit keeps the line high while another fault bit is still set.
	EXPECT_EQ(irq_levels, std::vector<bool>{true}); // the write fault still pends
	reg(SysMmu::INT_CLEAR, SysMmu::INT_WRITE_FAULT);
	EXPECT_EQ(irq_levels, (std::vector<bool>{true, false}));
	// Counts every fault, including the read fault whose address was not latched.
	EXPECT_EQ(mmu.faults(), 3u);
	// Writes to the read-only registers change nothing.
	reg(SysMmu::INT_STATUS, 3);
	EXPECT_EQ(reg(SysMmu::INT_STATUS), 0u);
}

TEST_F(SysMmuTest, TheTlbKeepsAnUnmappedPageUntilItIsFlushed)
{
	map(0x10000000, RAM);
	map(0x10001000, RAM + 0x1000);
	enable();
	uint32_t v;
	ASSERT_TRUE(master_read(0x10000000, v));
	ASSERT_TRUE(master_read(0x10001000, v));
	unmap(0x10000000);
	unmap(0x10001000);
	// Served from the TLB entry filled by the read before the unmap.
	EXPECT_TRUE(master_read(0x10000000, v)) << "stale until flushed";
	// Takes the device address of the one page to drop.
	reg(SysMmu::MMU_FLUSH_ENTRY, 0x10000000);
	EXPECT_FALSE(master_read(0x10000000, v));
	EXPECT_TRUE(master_read(0x10001000, v)) << "only that entry was flushed";
	reg(SysMmu::MMU_FLUSH, 1);
	EXPECT_FALSE(master_read(0x10001000, v));
	// Clears the faults latched by the two reads that failed after the flushes.
	reg(SysMmu::INT_CLEAR, 3);
}

} // namespace
