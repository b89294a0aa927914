// What reaches the panel: the buffer GF0 holds at a frame start, shadow
// updates taken only then, and the W1C status registers.
#include "display_rig.h"

namespace vesk::hw::test {
namespace {

using D = Decon0;

class Decon0Scanout : public DisplayRig {
protected:
	static constexpr uint64_t FB2 = 0x90000000;

	// Runs the clock to the end of frame n's active period, counted from TE pulse n. The panel
	// only has a frame's picture once this point is passed.
	void frame_ends_after(uint64_t n) { clock.run_until(te(n) + D::FRAME_ACTIVE_NS); }
	// Writes the address into the IDMA base register, then sets the shadow request together with
	// the given window bits. The tests expect the address to reach the active register only at the
	// next frame start, and only when the bits name a window on GF0.
	void scan_out(uint64_t addr, uint32_t window_bits)
	{
		// Only the low 32 bits of the address are written; every address used here fits in them.
		wr(decon.idma_regs(), D::IDMA_BASE_ADDR, uint32_t(addr));
		wr(D::DECON_SHADOW_UPDATE, D::SHADOW_REQUEST | window_bits);
	}
};

TEST_F(Decon0Scanout, FrameShowsTheBootPictureOnlyOnceItEnds)
{
	// One nanosecond before frame 1 ends, nothing has arrived, not even part of a picture.
	clock.run_until(te(1) + D::FRAME_ACTIVE_NS - 1);
	EXPECT_EQ(panel.frames_received(), 0u);
	EXPECT_EQ(panel.shown_picture().pixel(5, 5), 0u);
	frame_ends_after(1);
	EXPECT_EQ(panel.frames_received(), 1u);
	EXPECT_TRUE(shows(0));
	EXPECT_TRUE(checker.empty());
}

TEST_F(Decon0Scanout, ShadowUpdateIsTakenAtTheNextFrameStart)
{
	fill(FB2, W, W, H, 5);
	frame_ends_after(1);
	scan_out(FB2, 1);
	// The pending request reads back as it was written, until a frame start takes it.
	EXPECT_EQ(rd(D::DECON_SHADOW_UPDATE), 0x80000001u);
	EXPECT_EQ(rd(decon.idma_regs(), D::IDMA_BASE_ADDR), uint32_t(FB2)) << "reads give the shadow";
	EXPECT_EQ(decon.active_base_addr(), uint32_t(BOOT_FB));

	// One nanosecond before TE 2 the request is still pending; exactly at TE 2 it reads 0 and the
	// active base has switched.
	clock.run_until(te(2) - 1);
	EXPECT_NE(rd(D::DECON_SHADOW_UPDATE), 0u);
	clock.run_until(te(2));
	EXPECT_EQ(rd(D::DECON_SHADOW_UPDATE), 0u);
	EXPECT_EQ(decon.active_base_addr(), uint32_t(FB2));
	// The switch at TE 2 only changes what frame 2 fetches, so frame 1's picture stays on the
	// panel until frame 2 ends.
	EXPECT_TRUE(shows(0)) << "the new frame is still on its way";
	frame_ends_after(2);
	EXPECT_TRUE(shows(5));
}

TEST_F(Decon0Scanout, UpdateForAnotherWindowLeavesGf0)
{
	fill(FB2, W, W, H, 5);
	scan_out(FB2, 1u << 1); // window 1 is on channel 1, not GF0
	frame_ends_after(1);
	// The frame start clears the request even though its bit names no window on GF0, and the
	// active base is left unchanged.
	EXPECT_EQ(rd(D::DECON_SHADOW_UPDATE), 0u);
	EXPECT_EQ(decon.active_base_addr(), uint32_t(BOOT_FB));
	EXPECT_TRUE(shows(0));
}

TEST_F(Decon0Scanout, WindowOtherThanZeroOnGf0TakesItsOwnBit)
{
	set("win_enable", "0x100");     // window 2 alone
	set("win_channel", "0x543010"); // window 2 on GF0
	fill(FB2, W, W, H, 5);
	// Bit 2 matches window 2, which the knobs above put on GF0, so this update is taken.
	scan_out(FB2, 1u << 2);
	frame_ends_after(1);
	EXPECT_TRUE(shows(5));
}

TEST_F(Decon0Scanout, StuckShadowUpdateIsNeverTaken)
{
	set("shadow_update_stuck", "1");
	fill(FB2, W, W, H, 5);
	scan_out(FB2, 1);
	frame_ends_after(3);
	// Three frames start, but the request stays pending and the boot picture stays up.
	EXPECT_EQ(decon.frames_started(), 3u);
	EXPECT_EQ(rd(D::DECON_SHADOW_UPDATE), 0x80000001u);
	EXPECT_TRUE(shows(0));
}

TEST_F(Decon0Scanout, ShadowRequestsAddUpAndOtherWritesChangeNothing)
{
	set("trigger_masked", "1");
	// A write without the top bit leaves the register at 0. Later writes are ORed into what is
	// pending, and writing 0 removes nothing: 0x80000001 and then 0x80000004 read back as
	// 0x80000005.
	wr(D::DECON_SHADOW_UPDATE, 0x1);
	EXPECT_EQ(rd(D::DECON_SHADOW_UPDATE), 0u);
	wr(D::DECON_SHADOW_UPDATE, 0x80000001);
	wr(D::DECON_SHADOW_UPDATE, 0x80000004);
	wr(D::DECON_SHADOW_UPDATE, 0);
	EXPECT_EQ(rd(D::DECON_SHADOW_UPDATE), 0x80000005u);
	clock.run_until(te(3));
	EXPECT_EQ(rd(D::DECON_SHADOW_UPDATE), 0x80000005u) << "no frame start, nothing taken";
}

struct FormatCase {
	const char *what;
	uint32_t in_con_format; // IN_CON bits 11-16
	uint32_t pitch_px;
};

TEST_F(Decon0Scanout, BufferFormatsAndPitchesShowTheTopLeftImage)
{
	static const FormatCase cases[] = {
		{"ARGB8888", 0, 1080},
		{"XRGB8888", 4, 1080},
		{"wider buffer", 0, 1088},
	};
	// n numbers the cases from 1. It picks the frame to wait for, the buffer's offset and the seed
	// (11, 12, 13).
	uint64_t n = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		uint32_t seed = uint32_t(n) + 10;
		// Width equals pitch here, so the 1088 case fills the whole line. shows() samples only x <
		// W, so only the top-left 1080 columns are checked.
		fill(FB2 + n * 0x1000000, c.pitch_px, c.pitch_px, H, seed);
		auto &idma = decon.idma_regs();
		wr(idma, D::IN_CON, (rd(idma, D::IN_CON) & ~D::IN_CON_FORMAT) | c.in_con_format << 11);
		// The upper half is the same in every case, and the low half carries the pitch in pixels.
		wr(idma, D::IDMA_SRC_SIZE, 0x08e80000 | c.pitch_px);
		scan_out(FB2 + n * 0x1000000, 1);
		// Each case's request is taken at TE n, so the case waits for frame n to end.
		frame_ends_after(n);
		EXPECT_TRUE(shows(seed));
		n++;
	}
	EXPECT_EQ(rd(decon.idma_regs(), D::IN_CON) & ~D::IN_CON_FORMAT, 0x1u) << "other IN_CON bits stay";
}

TEST_F(Decon0Scanout, NoWindowOnGf0SendsBlack)
{
	set("win_enable", "0x10"); // window 1 only, on channel 1
	frame_ends_after(1);
	// With no window on GF0 nothing is fetched, yet the panel still receives a frame, and that
	// frame is black.
	EXPECT_EQ(decon.buffer_fetches(), 0u);
	EXPECT_EQ(panel.frames_received(), 1u);
	EXPECT_EQ(panel.shown_picture().pixel(500, 500), 0u);
}

TEST_F(Decon0Scanout, FetchFromUnmappedMemoryIsReported)
{
	set("buffer_addr", "0x70000000");
	frame_ends_after(1);
	// No FakeMemory region covers this address, so the GF0 fetch fails and the checker logs
	// exactly one violation.
	EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{
					  {"idma-gf0", "GF0 fetch from unmapped address 0x70000000"}}));
}

TEST_F(Decon0Scanout, PanelKeepsItsPictureWithoutFrames)
{
	frame_ends_after(1);
	// Masking the trigger stops new frames, so the queued update to FB2 never reaches the panel.
	// The panel keeps frame 1's picture through TE 60.
	wr(D::DECON_TRIGGER, D::TRIGGER_HW | D::TRIGGER_MASK);
	fill(FB2, W, W, H, 5);
	scan_out(FB2, 1);
	clock.run_until(te(60));
	EXPECT_EQ(panel.frames_received(), 1u);
	EXPECT_TRUE(shows(0));
}

struct W1cCase {
	const char *what;
	int block; // 0 DECON, 2 DSIM
	uint32_t offset;
	const char *knob;
	uint32_t latched;
	uint32_t written;
	uint32_t after;
};

TEST_F(Decon0Scanout, LatchedErrorBitsClearOnlyWhereOnesAreWritten)
{
	static const W1cCase cases[] = {
		{"DECON errors, one cleared", 0, D::DECON_ERR_STATUS, "decon_errors", 0x110, 0x100, 0x010},
		{"DECON errors, all cleared", 0, D::DECON_ERR_STATUS, "decon_errors", 0x110, 0x110, 0},
		{"DECON errors outside the mask never latch", 0, D::DECON_ERR_STATUS, "decon_errors", 0xfff,
		 0, 0x110},
		{"DSIM errors, one cleared", 2, Dsim::DSIM_INT_STATUS, "dsim_errors", 0x08f80000, 0x00080000,
		 0x08f00000},
		{"DSIM errors, all cleared", 2, Dsim::DSIM_INT_STATUS, "dsim_errors", 0x08f80000, 0xffffffff,
		 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Block 0 or 2 selects the DECON or DSIM register block, as the W1cCase field says.
		MmioDevice &blk = *decon.mmio(c.block);
		// Writing all ones first clears anything already latched, so each case starts from zero.
		wr(blk, c.offset, 0xffffffff);
		set(c.knob, std::to_string(c.latched));
		wr(blk, c.offset, c.written);
		// Only bits written as 1 clear: 0x110 with 0x100 written leaves 0x010. Bits outside the
		// mask never latch, so injecting 0xfff reads back 0x110.
		EXPECT_EQ(rd(blk, c.offset), c.after);
	}
}

} // namespace
} // namespace vesk::hw::test
