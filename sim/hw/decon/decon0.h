// DECON0 of the Exynos 9820 in DSI command mode, with its IDMA channel GF0 and
// its DSI master: at each tearing-effect pulse from the panel it starts a
// frame when the hardware trigger is on and unmasked and no frame is in
// flight, latches the shadow registers, then fetches the window's buffer line
// by line over the frame's active time while the pixels stream to the panel
// over the DSI link, which commands share.
//
// Interrupt sources, latched in DECON_IRQ_STATUS whatever DECON_IRQ_EN says:
// bit 12 at a frame start, bit 13 at a frame end, bit 4 when the IDMA fetch
// underruns. The line is asserted while status & enable is non-zero.
//
// Registers windows, in the order of the node's "reg": 0 "decon", 1
// "idma-gf0", 2 "dsim". Interrupt 0: the frame interrupt (level).
#pragma once

#include "dsim.h"

#include "support/model.h"
#include "support/picture.h"
#include "support/register_block.h"

#include <cstdint>

namespace vesk::hw {

class Decon0 : public Model {
public:
	// DECON0 registers.
	static constexpr uint32_t DECON_CTRL = 0x000;
	static constexpr uint32_t DECON_IRQ_EN = 0x040;
	static constexpr uint32_t DECON_IRQ_STATUS = 0x04c;
	static constexpr uint32_t DECON_ERR_STATUS = 0x050;
	static constexpr uint32_t DECON_SHADOW_UPDATE = 0x060;
	static constexpr uint32_t DECON_TRIGGER = 0x070;
	static constexpr uint32_t DECON_TE_COUNT = 0x078;
	static constexpr uint32_t DECON_FRAME_SIZE = 0x200;
	static constexpr uint32_t DECON_WIN_ENABLE = 0x214;
	static constexpr uint32_t DECON_WIN_CHANNEL = 0x218;
	static constexpr uint32_t DECON_PATH = 0x270;
	static constexpr uint32_t DECON_FRAME_COUNT = 0x2a0;
	// IDMA GF0 registers.
	static constexpr uint32_t IN_CON = 0x08;
	static constexpr uint32_t IDMA_SRC_SIZE = 0x10;
	static constexpr uint32_t IDMA_IMG_SIZE = 0x18;
	static constexpr uint32_t IDMA_BASE_ADDR = 0x40;

	static constexpr uint32_t CTRL_ENABLE = 1u << 0;
	static constexpr uint32_t CTRL_IDLE = 1u << 5;
	static constexpr uint32_t IRQ_FRAME_START = 1u << 12;
	static constexpr uint32_t IRQ_FRAME_DONE = 1u << 13;
	static constexpr uint32_t IRQ_UNDERRUN = 1u << 4;
	static constexpr uint32_t IRQ_SOURCES = 0x3010;
	static constexpr uint32_t ERR_BITS = 0x110;
	static constexpr uint32_t SHADOW_REQUEST = 1u << 31;
	static constexpr uint32_t TRIGGER_HW = 1u << 0;
	static constexpr uint32_t TRIGGER_MASK = 1u << 4;
	static constexpr uint32_t IN_CON_FORMAT = 0x1f800;
	static constexpr unsigned IN_CON_FORMAT_SHIFT = 11;
	static constexpr uint32_t FORMAT_ARGB8888 = 0, FORMAT_XRGB8888 = 4;
	static constexpr unsigned WINDOWS = 6;

	// Pixel clock 149.802 MHz, 1086 clocks a line; the 2280 active lines of the
	// 2299-line period go out as the frame, the rest is the panel's blanking.
	static constexpr uint64_t PIXEL_CLOCK_KHZ = 149802;
	static constexpr uint64_t H_TOTAL = 1086;
	static constexpr uint64_t V_ACTIVE = 2280;
	static constexpr uint64_t FRAME_ACTIVE_NS = V_ACTIVE * H_TOTAL * 1'000'000 / PIXEL_CLOCK_KHZ;
	// When line n of a frame goes out, from the frame start.
	static constexpr uint64_t line_ns(uint64_t n) { return n * H_TOTAL * 1'000'000 / PIXEL_CLOCK_KHZ; }
	// The fetch is modelled in bands of lines, each read just before it is sent.
	static constexpr uint32_t BAND_LINES = 76;

	explicit Decon0(ModelContext &ctx);

	MmioDevice *mmio(size_t reg_index) override;
	IrqLine *irq(size_t index) override { return index == 0 ? &irq_ : nullptr; }
	void soc_power(bool on) override;

	// Links the DSI master to the panel and listens to the panel's TE line.
	void connect_panel(DsiPeripheral &panel);

	// The hardware's view, for tests and the handset.
	RegisterBlock &decon_regs() { return decon_; }
	RegisterBlock &idma_regs() { return idma_; }
	Dsim &dsim() { return dsim_; }
	uint64_t frames_started() const { return frames_started_; }
	uint64_t te_seen() const { return te_seen_; }
	bool frame_in_flight() const { return in_flight_; }
	uint64_t buffer_fetches() const { return fetches_; }
	// The scanout as GF0 holds it now (the copies latched at the last frame start).
	uint32_t active_base_addr() const { return active_.base; }

	// Default bus address of the bootloader's picture until the board sets one.
	static constexpr uint64_t DEFAULT_BUFFER = 0;

private:
	struct Gf0 {
		uint32_t in_con, src_size, img_size, base;
	};
	struct Windows {
		uint32_t enable, channel;
	};
	// What the bootloader left, as knobs.
	struct Handover {
		uint64_t ctrl = 0x113;
		bool trigger = true;
		bool trigger_masked = false;
		uint64_t win_enable = 0x1;
		uint64_t win_channel = 0x543210; // window n on channel n: window 0 on GF0
		uint64_t frame_size = 0x08e80438; // 1080 x 2280
		uint64_t image_size = 0x08e80438;
		uint64_t src_size = 0x08e80438;
		uint64_t pixel_format = 0; // ARGB8888
		uint64_t buffer_addr = DEFAULT_BUFFER;
		uint64_t irq_en = IRQ_FRAME_START;
		uint64_t dsim_errors = 0;
		uint64_t decon_errors = 0;
	};
	struct Faults {
		bool te_stops = false;
		bool shadow_update_stuck = false;
		bool frame_never_ends = false;
		int64_t link_stalls_after = -1;
		bool hdr_fifo_stuck_full = false;
		bool payload_fifo_stuck_full = false;
		bool hdr_fifo_never_drains = false;
		bool idma_underrun = false;
	};

	void define_knobs();
	void apply_handover();
	void te_edge();
	void start_frame();
	void end_frame();
	void latch_shadow();
	void begin_fetch();
	void fetch_band();
	void fetch_lines(uint32_t first, uint32_t end);
	void update_irq();
	void set_status(uint32_t bits);

	ModelContext &ctx_;
	IrqLine irq_;
	RegisterBlock decon_;
	RegisterBlock idma_;
	Dsim dsim_;
	Handover handover_;
	Faults faults_;

	Gf0 active_{};
	Windows active_win_{};
	bool powered_ = true; // the SoC's power, off in suspend to RAM
	bool in_flight_ = false;
	bool fetched_ = false; // the last line of the frame in flight has gone out
	uint32_t next_line_ = 0;
	uint64_t frame_start_ns_ = 0;
	uint32_t fetch_w_ = 0, fetch_h_ = 0; // of the window on GF0, 0 without one
	uint32_t reported_in_con_ = 0;
	Clock::EventId end_event_ = 0;
	Picture frame_;
	uint64_t frames_started_ = 0;
	uint64_t te_seen_ = 0;
	uint64_t fetches_ = 0;
	std::vector<uint8_t> line_;
};

} // namespace vesk::hw
