// DECON0 and the S6E3FA7 on one DSI link, with a boot picture in memory, on a
// fake clock: what the display driver would see, driven through MMIO.
#pragma once

#include "fake_hw.h"

#include "decon/decon0.h"
#include "panel/s6e3fa7.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk::hw::test {

inline uint32_t dsim_fifoctrl(Decon0 &decon)
{
	return uint32_t(decon.dsim().regs().read(Dsim::FIFOCTRL, 4));
}

// A DCS write as a DSI host driver sends it: payload words, then the header,
// then waiting until FIFOCTRL says it went out.
inline void send_dcs(Decon0 &decon, FakeClock &clock, const std::vector<uint8_t> &bytes)
{
	MmioDevice &dsim = decon.dsim().regs();
	uint32_t header;
	if (bytes.size() == 1) {
		header = dsi::DCS_SHORT_WRITE_0 | bytes[0] << 8;
	} else if (bytes.size() == 2) {
		header = dsi::DCS_SHORT_WRITE_1 | bytes[0] << 8 | bytes[1] << 16;
	} else {
		for (size_t i = 0; i < bytes.size(); i += 4) {
			uint32_t w = 0;
			for (size_t b = 0; b < 4 && i + b < bytes.size(); b++)
				w |= uint32_t(bytes[i + b]) << (8 * b);
			dsim.write(Dsim::DSIM_PAYLOAD_FIFO, w, 4);
		}
		header = dsi::DCS_LONG_WRITE | uint32_t(bytes.size()) << 8;
	}
	dsim.write(Dsim::DSIM_HDR_FIFO, header, 4);
	for (int i = 0; i < 1000 && !(dsim_fifoctrl(decon) & Dsim::FIFOCTRL_HDR_EMPTY); i++)
		clock.run_for(1000);
	ASSERT_TRUE(dsim_fifoctrl(decon) & Dsim::FIFOCTRL_HDR_EMPTY);
}

class DisplayRig : public ::testing::Test {
protected:
	static constexpr uint64_t BOOT_FB = 0x80000000;
	static constexpr uint32_t W = 1080, H = 2280;

	DisplayRig()
	{
		decon.connect_panel(panel);
		fill(BOOT_FB, W, W, H, 0);
		set("buffer_addr", std::to_string(BOOT_FB));
	}

	// Each pixel's colour tells where it is; seed tells buffers apart.
	static uint32_t colour(uint32_t x, uint32_t y, uint32_t seed)
	{
		return (x * 7 + y * 131 + seed * 0x10101) & 0xffffff;
	}
	// A buffer of pitch_px * 4 bytes a line, opaque in ARGB8888.
	std::vector<uint8_t> &fill(uint64_t addr, uint32_t pitch_px, uint32_t w, uint32_t h, uint32_t seed,
				   uint8_t alpha = 0xff)
	{
		auto &mem = memory.add(addr, size_t(pitch_px) * h * 4);
		for (uint32_t y = 0; y < h; y++)
			for (uint32_t x = 0; x < w; x++) {
				uint32_t c = colour(x, y, seed);
				uint8_t *p = &mem[(size_t(y) * pitch_px + x) * 4];
				p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16), p[3] = alpha;
			}
		return mem;
	}
	// The panel shows the buffer filled with this seed.
	bool shows(uint32_t seed)
	{
		const Picture &p = panel.shown_picture();
		for (uint32_t y = 0; y < H; y += 97)
			for (uint32_t x = 0; x < W; x += 61)
				if (p.pixel(x, y) != colour(x, y, seed))
					return false;
		return p.pixel(W - 1, H - 1) == colour(W - 1, H - 1, seed);
	}

	void set(const char *knob, const std::string &value)
	{
		ASSERT_EQ(decon.knobs().set(knob, value), "") << knob;
	}

	uint32_t rd(MmioDevice &blk, uint32_t off) { return uint32_t(blk.read(off, 4)); }
	void wr(MmioDevice &blk, uint32_t off, uint32_t v) { blk.write(off, v, 4); }
	uint32_t rd(uint32_t off) { return rd(decon.decon_regs(), off); }
	void wr(uint32_t off, uint32_t v) { wr(decon.decon_regs(), off, v); }
	uint32_t fifoctrl() { return rd(decon.dsim().regs(), Dsim::FIFOCTRL); }

	// TE pulse n of the panel (from 1), which started its timing at time 0.
	static uint64_t te(uint64_t n) { return S6e3fa7::te_offset_ns(n); }

	void dcs_write(const std::vector<uint8_t> &bytes) { send_dcs(decon, clock, bytes); }
	void drain()
	{
		for (int i = 0; i < 1000 && !(fifoctrl() & Dsim::FIFOCTRL_HDR_EMPTY); i++)
			clock.run_for(1000);
		ASSERT_TRUE(fifoctrl() & Dsim::FIFOCTRL_HDR_EMPTY);
	}
	void dcs_writes(const std::vector<std::vector<uint8_t>> &cmds)
	{
		for (const auto &c : cmds)
			dcs_write(c);
	}

	FakeClock clock;
	FakeMemory memory;
	ProtocolChecker checker;
	ModelContext ctx{clock, memory, checker};
	Decon0 decon{ctx};
	S6e3fa7 panel{clock, checker};
};

} // namespace vesk::hw::test
