// DECON0 as the hardware behaves whatever a driver does: its interrupt
// sources latched whatever the enable says, the pixel format of GF0, the
// fetch spread over the frame's time, the DSI link that frames and commands
// share, and the registers that only the bootloader sets.
#include "display_rig.h"

namespace vesk::hw::test {
namespace {

using D = Decon0;

class Decon0Hardware : public DisplayRig {
protected:
	static constexpr uint64_t FB2 = 0x90000000;

	uint32_t status() { return rd(D::DECON_IRQ_STATUS); }
	bool line() { return decon.irq(0)->level(); }
	void scan_out(uint64_t addr, uint32_t in_con_format)
	{
		auto &idma = decon.idma_regs();
		wr(idma, D::IN_CON, (rd(idma, D::IN_CON) & ~D::IN_CON_FORMAT) | in_con_format << 11);
		wr(idma, D::IDMA_BASE_ADDR, uint32_t(addr));
		wr(D::DECON_SHADOW_UPDATE, D::SHADOW_REQUEST | 1);
	}
	// Writes colour c (0xRRGGBB, alpha a) over the whole buffer.
	static void paint(std::vector<uint8_t> &mem, uint32_t c, uint8_t a = 0xff)
	{
		for (size_t i = 0; i + 4 <= mem.size(); i += 4)
			mem[i] = uint8_t(c), mem[i + 1] = uint8_t(c >> 8), mem[i + 2] = uint8_t(c >> 16), mem[i + 3] = a;
	}
	uint32_t shown(uint32_t x, uint32_t y) { return panel.shown_picture().pixel(x, y); }
};

struct SourceCase {
	const char *what;
	uint32_t irq_en;
	bool underrun;
};

// Each source latches at its moment; the line follows status & enable.
TEST_F(Decon0Hardware, InterruptSourcesLatchWhateverTheEnableSays)
{
	static const SourceCase cases[] = {
		{"frame start only", 0x1000, false}, {"frame end only", 0x2000, false},
		{"start and end", 0x3000, false},    {"underrun only", 0x0010, true},
		{"all three", 0x3010, true},         {"none", 0, true},
	};
	uint64_t n = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		set("irq_en", std::to_string(c.irq_en));
		set("idma_underrun", c.underrun ? "1" : "0");
		wr(D::DECON_IRQ_STATUS, 0x3010);
		clock.run_until(te(n));
		uint32_t at_start = D::IRQ_FRAME_START | (c.underrun ? D::IRQ_UNDERRUN : 0);
		EXPECT_EQ(status(), at_start);
		EXPECT_EQ(line(), (at_start & c.irq_en) != 0);
		clock.run_until(te(n) + D::FRAME_ACTIVE_NS);
		EXPECT_EQ(status(), at_start | D::IRQ_FRAME_DONE);
		EXPECT_EQ(line(), ((at_start | D::IRQ_FRAME_DONE) & c.irq_en) != 0);
		wr(D::DECON_IRQ_STATUS, 0x3010);
		EXPECT_FALSE(line());
		n++;
	}
	EXPECT_TRUE(checker.empty());
}

// ARGB8888 blends over the window's black background; XRGB8888 ignores the
// X byte. A format code the IDMA does not have is reported once and sends black.
TEST_F(Decon0Hardware, PixelFormatDecidesWhatAlphaDoes)
{
	std::vector<uint8_t> &fb = memory.add(FB2, size_t(W) * H * 4);
	paint(fb, 0x80ff40, 0x80);
	scan_out(FB2, D::FORMAT_ARGB8888);
	clock.run_until(te(1) + D::FRAME_ACTIVE_NS);
	EXPECT_EQ(shown(500, 500), 0x408020u) << "half alpha over black";

	scan_out(FB2, D::FORMAT_XRGB8888);
	clock.run_until(te(2) + D::FRAME_ACTIVE_NS);
	EXPECT_EQ(shown(500, 500), 0x80ff40u);

	paint(fb, 0x123456, 0);
	scan_out(FB2, D::FORMAT_ARGB8888);
	clock.run_until(te(3) + D::FRAME_ACTIVE_NS);
	EXPECT_EQ(shown(500, 500), 0u) << "transparent over black";
	EXPECT_TRUE(checker.empty());

	scan_out(FB2, 5);
	clock.run_until(te(5) + D::FRAME_ACTIVE_NS);
	EXPECT_EQ(shown(500, 500), 0u);
	EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{
					  {"idma-gf0", "IN_CON 0x00002801: pixel format 5 does not exist"}}));
}

// Lines are fetched as they go out: memory written during a frame shows in
// the lines not yet sent, memory written after the frame end shows whole.
TEST_F(Decon0Hardware, FetchRunsOverTheFrameSoAWriteDuringItTears)
{
	std::vector<uint8_t> &fb = memory.add(FB2, size_t(W) * H * 4);
	paint(fb, 0x0000ff);
	scan_out(FB2, D::FORMAT_XRGB8888);
	clock.run_until(te(1) + D::FRAME_ACTIVE_NS);
	ASSERT_EQ(shown(0, 0), 0x0000ffu);

	// rewritten right after the frame ended: the next frame is whole
	paint(fb, 0x00ff00);
	wr(D::DECON_SHADOW_UPDATE, D::SHADOW_REQUEST | 1);
	clock.run_until(te(2) + D::FRAME_ACTIVE_NS);
	EXPECT_EQ(shown(0, 0), 0x00ff00u);
	EXPECT_EQ(shown(W - 1, H - 1), 0x00ff00u);

	// rewritten half-way through the next frame: the top is old, the bottom new
	clock.run_until(te(3) + D::line_ns(H / 2));
	paint(fb, 0xff0000);
	clock.run_until(te(3) + D::FRAME_ACTIVE_NS);
	EXPECT_EQ(shown(0, 0), 0x00ff00u);
	EXPECT_EQ(shown(0, H / 2 - D::BAND_LINES), 0x00ff00u);
	EXPECT_EQ(shown(0, H / 2 + D::BAND_LINES), 0xff0000u);
	EXPECT_EQ(shown(W - 1, H - 1), 0xff0000u);
}

// Commands sent while a frame's pixels stream go out between the lines.
TEST_F(Decon0Hardware, CommandsShareTheLinkWithTheFrame)
{
	const std::vector<uint8_t> cmd(97, 0x2c);
	DsiPacket p;
	p.id = dsi::DCS_LONG_WRITE;
	p.payload = cmd;
	const uint64_t alone = Dsim::packet_ns(p);
	const uint64_t pixels = Dsim::line_pixels_ns();
	ASSERT_LT(alone, D::line_ns(1) - pixels) << "one packet fits in a line's gap";

	// between frames the packets follow each other at the link's rate
	set("trigger_masked", "1");
	uint64_t t0 = clock.now_ns();
	for (int i = 0; i < 20; i++)
		dcs_write(cmd);
	uint64_t idle_ns = clock.now_ns() - t0;
	EXPECT_LT(idle_ns, 20 * (alone + 1000));

	set("trigger_masked", "0");
	clock.run_until(te(2) + D::line_ns(100) + 300);
	ASSERT_TRUE(decon.frame_in_flight());
	panel.clear_commands();
	t0 = clock.now_ns();
	for (int i = 0; i < 20; i++)
		dcs_write(cmd);
	uint64_t streaming_ns = clock.now_ns() - t0;
	EXPECT_GT(streaming_ns, 4 * idle_ns) << "the pixels take most of the link";

	// every packet arrived at the end of a line's gap, never during its pixels
	ASSERT_EQ(panel.command_times().size(), 20u);
	for (uint64_t t : panel.command_times()) {
		uint64_t off = t - te(2);
		uint64_t n = off * Decon0::PIXEL_CLOCK_KHZ / (Decon0::H_TOTAL * 1'000'000);
		while (D::line_ns(n + 1) <= off)
			n++;
		while (D::line_ns(n) > off)
			n--;
		EXPECT_GT(off - D::line_ns(n), pixels) << "line " << n;
	}
	EXPECT_TRUE(checker.empty());

	// out of the frame's lines nothing waits
	clock.run_until(te(2) + D::FRAME_ACTIVE_NS + 1000);
	ASSERT_FALSE(decon.frame_in_flight());
	EXPECT_EQ(decon.dsim().link_done(clock.now_ns(), alone), clock.now_ns() + alone);
}

struct WriteCase {
	const char *block;
	uint32_t offset;
	const char *name; // null: a write the driver may make
};

// What the bootloader set up stays its own: every write there is reported.
TEST_F(Decon0Hardware, OnlyTheRegistersADriverMayWriteTakeWritesQuietly)
{
	static const WriteCase cases[] = {
		{"decon", D::DECON_IRQ_STATUS, nullptr},
		{"decon", D::DECON_ERR_STATUS, nullptr},
		{"decon", D::DECON_SHADOW_UPDATE, nullptr},
		{"decon", D::DECON_TRIGGER, nullptr},
		{"decon", D::DECON_PATH, nullptr},
		{"decon", 0x10cc, nullptr},
		{"idma-gf0", D::IN_CON, nullptr},
		{"idma-gf0", D::IDMA_SRC_SIZE, nullptr},
		{"idma-gf0", D::IDMA_BASE_ADDR, nullptr},
		{"dsim", Dsim::DSIM_INT_STATUS, nullptr},
		{"decon", D::DECON_CTRL, "DECON_CTRL"},
		{"decon", D::DECON_IRQ_EN, "DECON_IRQ_EN"},
		{"decon", D::DECON_FRAME_SIZE, "DECON_FRAME_SIZE"},
		{"decon", D::DECON_WIN_ENABLE, "DECON_WIN_ENABLE"},
		{"decon", D::DECON_WIN_CHANNEL, "DECON_WIN_CHANNEL"},
		{"decon", D::DECON_TE_COUNT, "DECON_TE_COUNT"},
		{"decon", D::DECON_FRAME_COUNT, "DECON_FRAME_COUNT"},
		{"idma-gf0", D::IDMA_IMG_SIZE, "IDMA_IMG_SIZE"},
		{"dsim", Dsim::FIFOCTRL, "FIFOCTRL"},
	};
	set("trigger_masked", "1");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name ? c.name : "allowed");
		std::string block = c.block;
		RegisterBlock &b = block == "decon" ? decon.decon_regs()
				   : block == "dsim" ? decon.dsim().regs()
						     : decon.idma_regs();
		uint32_t v = rd(b, c.offset);
		if (c.offset == D::DECON_SHADOW_UPDATE && block == "decon")
			v = D::SHADOW_REQUEST | 1;
		wr(b, c.offset, v);
		auto reports = checker.take();
		if (!c.name) {
			EXPECT_TRUE(reports.empty()) << reports.front().text;
			continue;
		}
		ASSERT_EQ(reports.size(), 1u);
		EXPECT_EQ(reports[0].model, block);
		EXPECT_EQ(reports[0].text.rfind(std::string("write of ") + c.name + ", which the OS must leave alone", 0),
			  0u)
			<< reports[0].text;
	}
}

} // namespace
} // namespace vesk::hw::test
