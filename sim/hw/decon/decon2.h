// DECON2 of the Exynos 9820 in video mode for the DisplayPort path, with the
// DisplayPort IDMA channel and the DisplayPort DPP (scaler). Once enabled
// (DECON_CTRL bits 0 and 1) it runs continuously: at every frame start it
// latches a pending shadow update (window 4 on channel 1: the IDMA channel's
// source position, sizes and buffer address), raises the frame-start
// interrupt and fetches the frame, which goes out to the DisplayPort
// controller. Clearing DECON_CTRL bit 0 stops it at the end of the frame.
// DECON_CTRL bit 4 reads 1 while it runs.
//
// Interrupts (DECON_IRQ_STATUS, latched whatever the enable says): bit 12
// frame start, bit 13 frame end. The line is high while status & enable.
// The DPP checks at every start that each scaler phase in both coefficient
// banks sums to 512.
#pragma once

#include "support/model.h"
#include "support/picture.h"
#include "support/register_block.h"

#include <cstdint>
#include <functional>

namespace vesk::hw {

class Decon2 {
public:
	static constexpr uint32_t DECON_CTRL = 0x000, DECON_IRQ_EN = 0x040, DECON_IRQ_STATUS = 0x04c,
				  DECON_ERR_STATUS = 0x050, DECON_SHADOW_UPDATE = 0x060, DECON_TRIGGER = 0x070,
				  DECON_FRAME_SIZE = 0x200, DECON_WIN_ENABLE = 0x214, DECON_WIN_CHANNEL = 0x218;
	static constexpr uint32_t IN_CON = 0x08, IDMA_SRC_SIZE = 0x10, IDMA_SRC_POS = 0x14, IDMA_IMG_SIZE = 0x18,
				  IDMA_BASE_ADDR = 0x40;
	static constexpr uint32_t CTRL_RUNNING = 1u << 4, IRQ_FRAME_START = 1u << 12, IRQ_FRAME_DONE = 1u << 13,
				  IRQ_SOURCES = 0x3010, SHADOW_REQUEST = 1u << 31, WIN4 = 1u << 4;
	static constexpr uint64_t DEFAULT_FRAME_NS = 16'666'667;
	// Fixed addresses: DECON2, the DisplayPort IDMA channel, the DisplayPort DPP.
	static constexpr uint64_t DECON2_PHYS = 0x19050000, IDMA_PHYS = 0x19076000, DPP_PHYS = 0x19026000;
	static constexpr unsigned SPI = 195;

	Decon2(ModelContext &ctx, Knobs &knobs);

	RegisterBlock &decon_regs() { return decon_; }
	RegisterBlock &idma_regs() { return idma_; }
	RegisterBlock &dpp_regs() { return dpp_; }
	IrqLine &irq() { return irq_; }
	bool running() const { return running_; }
	uint64_t frames_started() const { return frames_; }
	uint64_t shadow_updates_taken() const { return updates_; }
	// Requests written over one that no frame start had taken yet.
	uint64_t shadow_overwrites() const { return overwrites_; }
	// The frame period of the stream it feeds (the DisplayPort timing).
	std::function<uint64_t()> frame_ns;
	// Every frame that leaves.
	std::function<void(const Picture &)> on_frame;

private:
	struct Active {
		uint32_t in_con, src_size, src_pos, img_size, base, win_enable, win_channel;
	};
	void ctrl_written(uint32_t value);
	void frame_start();
	void frame_end();
	void latch_shadow();
	void fetch();
	void check_coefficients();
	void update_irq();

	ModelContext &ctx_;
	RegisterBlock decon_, idma_, dpp_;
	IrqLine irq_;
	Active active_{};
	bool running_ = false, stopping_ = false;
	Clock::EventId next_ = 0;
	uint64_t frames_ = 0, updates_ = 0, overwrites_ = 0;
	Picture frame_;
	std::vector<uint8_t> line_;
	bool never_starts_ = false, never_stops_ = false, shadow_stuck_ = false, found_running_ = false;
};

} // namespace vesk::hw
