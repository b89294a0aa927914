// Register tables: what the bus sees and what the model's hooks see.
#include "support/register_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk::hw;

// A status/control block shaped like a display controller's.
constexpr uint32_t CTRL = 0x00, STATUS = 0x04, IRQ = 0x08, COUNT = 0x0c, FIFO = 0x10, ID = 0x14;

// Each test starts from a fresh six-register block. CTRL's read-only mask 0xff00 keeps bits 8 to
// 15 at their reset byte, so writing 0xffff0000 over 0x113 leaves 0xffff0100.
class Block : public ::testing::Test {
protected:
	// The block reports misuse here rather than throwing, so tests drain it with take() or check
	// it is empty.
	ProtocolChecker checker;
	// Collects each value written to FIFO, taken from last_written in the post-write hook.
	std::vector<uint32_t> fifo;
	// Records hook calls in order, so a test can check that the pre-write hook runs on writes and
	// the post-read hook on reads.
	std::vector<std::string> hooks;
	// 0x20 bytes hold eight 4-byte slots; 0x18 and 0x1c have no register, so accesses there count
	// as unknown.
	RegisterBlock regs{"blk",
			   0x20,
			   {
				   {.name = "CTRL", .offset = CTRL, .reset = 0x113, .ro = 0x0000ff00},
				   {.name = "STATUS", .offset = STATUS, .reset = 0x20, .ro = ~0u},
				   {.name = "IRQ", .offset = IRQ, .reset = 0x3010, .w1c = 0x3010},
				   {.name = "COUNT", .offset = COUNT, .reset = 7, .ro = ~0u, .cor = ~0u},
				   {.name = "FIFO",
				    .offset = FIFO,
				    .write_only = true,
				    .post_write = [this](Register &r, uint32_t) { fifo.push_back(r.last_written); }},
				   {.name = "ID",
				    .offset = ID,
				    .reset = 0x9820,
				    .pre_write = [this](Register &r, uint32_t v) {
					    // Whatever this hook returns is what gets stored, as the ID test shows:
					    // writing 5 leaves 0x9820.
					    hooks.push_back("pre " + std::to_string(v));
					    return r.value; // the ID never changes
				    },
				    .post_read = [this](Register &, uint32_t v) {
					    // The returned value goes to the bus while the stored value stays the
					    // same: 0x9820 reads as 0x19820.
					    hooks.push_back("read " + std::to_string(v));
					    return v | 0x10000;
				    }},
			   },
			   &checker};
};

// One write check: the register's offset, the value written and the value expected both stored and
// read back.
struct WriteCase {
	const char *what;
	uint32_t offset;
	uint32_t written;
	uint32_t after;
};

TEST_F(Block, WritesApplyTheMasksOfTheTable)
{
	// IRQ resets to 0x3010 with W1C mask 0x3010. Writing 0x3011 clears bits 12, 13 and 4 and sets
	// plain bit 0, which gives 0x0001.
	static const WriteCase cases[] = {
		{"plain bits take the value, read-only bits stay", CTRL, 0xffff0000, 0xffff0100},
		{"a read-only register ignores writes", STATUS, 0xffffffff, 0x20},
		{"a one clears a W1C bit, a zero leaves it", IRQ, 0x1000, 0x2010},
		{"W1C bits are never set by a write", IRQ, 0x0000, 0x3010},
		{"bits outside the W1C mask are plain", IRQ, 0x3011, 0x0001},
	};
	for (const auto &c : cases) {
		// Resetting first keeps earlier cases from changing what the next one sees.
		regs.reset();
		regs.write(c.offset, c.written, 4);
		EXPECT_EQ(regs.value(c.offset), c.after) << c.what;
		EXPECT_EQ(regs.read(c.offset, 4), c.after) << c.what;
	}
	EXPECT_TRUE(checker.empty());
}

TEST_F(Block, ResetRestoresEveryResetValue)
{
	regs.write(CTRL, 0, 4);
	regs.write(IRQ, 0x3010, 4);
	regs.reset();
	EXPECT_EQ(regs.read(CTRL, 4), 0x113u);
	EXPECT_EQ(regs.read(IRQ, 4), 0x3010u);
}

TEST_F(Block, ClearOnReadReturnsTheValueOnceThenZero)
{
	EXPECT_EQ(regs.read(COUNT, 4), 7u);
	EXPECT_EQ(regs.read(COUNT, 4), 0u);
	// value() gives direct access to the stored word, past the read-only mask, which sets up a
	// two-lane count.
	regs.value(COUNT) = 0x0102;
	EXPECT_EQ(regs.read(COUNT, 1), 0x02u); // only the lane read is cleared
	EXPECT_EQ(regs.read(COUNT + 1, 1), 0x01u);
	EXPECT_EQ(regs.read(COUNT, 4), 0u);
}

TEST_F(Block, NarrowWritesChangeOnlyTheirByteLanes)
{
	// A 1-byte write at offset 2 lands in bits 16 to 23 and leaves the rest of 0x113 alone.
	regs.write(CTRL + 2, 0xab, 1);
	EXPECT_EQ(regs.value(CTRL), 0x00ab0113u);
	regs.write(CTRL + 2, 0x1234, 2);
	EXPECT_EQ(regs.value(CTRL), 0x12340113u);
	EXPECT_EQ(regs.read(CTRL + 2, 2), 0x1234u);
	regs.write(IRQ + 1, 0x10, 1); // clears bit 12 only
	EXPECT_EQ(regs.value(IRQ), 0x2010u);
}

TEST_F(Block, SixtyFourBitAccessesSpanTwoRegisters)
{
	// The low word comes from CTRL and the high word from STATUS at the next offset.
	EXPECT_EQ(regs.read(CTRL, 8), 0x0000002000000113ull);
	regs.write(CTRL, 0xffffffff00000000ull, 8);
	EXPECT_EQ(regs.value(CTRL), 0x100u);
	EXPECT_EQ(regs.value(STATUS), 0x20u);
}

TEST_F(Block, HooksSeeTheValueAndShapeWhatIsStoredAndRead)
{
	regs.write(ID, 5, 4);
	EXPECT_EQ(regs.value(ID), 0x9820u);
	EXPECT_EQ(regs.read(ID, 4), 0x19820u);
	EXPECT_EQ(hooks, (std::vector<std::string>{"pre 5", "read " + std::to_string(0x9820)}));

	regs.write(FIFO, 0x11, 4);
	regs.write(FIFO, 0x22, 4);
	EXPECT_EQ(fifo, (std::vector<uint32_t>{0x11, 0x22}));
}

TEST_F(Block, MisuseIsReportedAndHarmless)
{
	// Each bad access reads as zero and adds one report, in the order the accesses were made.
	EXPECT_EQ(regs.read(FIFO, 4), 0u);
	EXPECT_EQ(regs.read(0x18, 4), 0u);
	regs.write(0x1c, 0x5, 4);
	EXPECT_EQ(regs.read(0x2, 4), 0u);
	EXPECT_EQ(regs.read(0x20, 4), 0u);
	EXPECT_TRUE(fifo.empty());
	EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{
					  {"blk", "read of write-only register FIFO"},
					  {"blk", "read of unknown register 0x018"},
					  {"blk", "write of unknown register 0x01c (0x00000005)"},
					  {"blk", "bad read of 4 bytes at 0x002"},
					  {"blk", "bad read of 4 bytes at 0x020"},
				  }));
}

TEST_F(Block, TraceLogsEveryAccessInOrder)
{
	std::vector<std::string> lines;
	// The trace also sees accesses to unknown offsets; those lines name no register and print as
	// many digits as the access has bytes.
	regs.trace = [&](const RegisterAccess &a) { lines.push_back(regs.describe(a)); };
	regs.write(IRQ, 0x1000, 4);
	regs.read(CTRL, 4);
	regs.read(0x18, 2);
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "blk: write IRQ @0x008 = 0x00001000",
				 "blk: read CTRL @0x000 = 0x00000113",
				 "blk: read @0x018 = 0x0000",
			 }));
	// Drains the report left by the unknown-offset read.
	checker.take();
}

TEST(RegisterTable, OverlapsAndStrayOffsetsAreRefused)
{
	// A duplicate offset, an offset at or past the size and a misaligned offset are all rejected
	// at construction.
	EXPECT_THROW(RegisterBlock("x", 0x10, {{.name = "A", .offset = 0}, {.name = "B", .offset = 0}}),
		     std::logic_error);
	EXPECT_THROW(RegisterBlock("x", 0x10, {{.name = "A", .offset = 0x10}}), std::logic_error);
	EXPECT_THROW(RegisterBlock("x", 0x10, {{.name = "A", .offset = 0x2}}), std::logic_error);
}

} // namespace
