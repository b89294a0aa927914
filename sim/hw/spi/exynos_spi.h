// The SoC's SPI controller, programmed word by word (PIO): a 64-entry
// transmit and receive FIFO, a prescaler on the source clock, one chip select
// driven by software, and a power control that gates the block. Words shift
// on the virtual clock at the programmed rate while both channels are on and
// the chip is selected.
//
// Knobs: "stalls" (the shifter never moves), "stalls_after_resume_ms" (after
// a system sleep, the block's first power-up leaves the shifter stuck for this
// long), "src_hz" (the source clock's rate the prescaler divides).
#pragma once

#include "spi_peer.h"
#include "support/model.h"
#include "support/register_block.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace vesk::hw {

class ExynosSpi : public Model {
public:
	static constexpr uint32_t CH_CFG = 0x00, CLK_CFG = 0x04, MODE_CFG = 0x08, CS_REG = 0x0c,
				  INT_EN = 0x10, STATUS = 0x14, TX_DATA = 0x18, RX_DATA = 0x1c,
				  PACKET_CNT = 0x20, PENDING_CLR = 0x24, SWAP_CFG = 0x28, PWR_CTRL = 0xc4,
				  XFER_STAT = 0xc8;
	static constexpr uint32_t CH_TX_ON = 1u << 0, CH_RX_ON = 1u << 1, CH_CPHA = 1u << 2,
				  CH_CPOL = 1u << 3, CH_SW_RST = 1u << 5;
	static constexpr uint32_t CLK_PRESCALER = 0xffff, CLK_ENCLK = 1u << 16;
	static constexpr uint32_t MODE_WIDTH_MASK = 0x3; // 0: 8 bits, 1: 16, 2: 32
	static constexpr uint32_t CS_NSSOUT = 1u << 0;   // the line's level: 0 selects
	static constexpr uint32_t STATUS_TX_LVL_SHIFT = 0, STATUS_RX_LVL_SHIFT = 15, STATUS_LVL_MASK = 0x1ff,
				  STATUS_TX_DONE = 1u << 25;
	static constexpr uint32_t PWR_ON = 1u << 0;
	static constexpr uint32_t XFER_STALLED = 1u << 31, XFER_COUNT_MASK = 0xffff;
	static constexpr unsigned FIFO_DEPTH = 64;

	ExynosSpi(std::string name, ModelContext &ctx);
	MmioDevice *mmio(size_t i) override { return i == 0 ? &regs_ : nullptr; }

	void attach(unsigned cs, SpiPeer &peer);
	// The SoC went through a system sleep (its peripheral domain was down).
	void soc_slept() { slept_ = true; }

	// The test's view.
	RegisterBlock &regs() { return regs_; }
	bool powered() const { return regs_.value(PWR_CTRL) & PWR_ON; }
	bool selected() const { return !(regs_.value(CS_REG) & CS_NSSOUT); }
	uint64_t sclk_hz() const;
	uint64_t words_shifted() const { return words_shifted_; }
	unsigned power_ups() const { return power_ups_; }

private:
	uint32_t width_bytes() const;
	unsigned mode() const;
	bool stalled() const;
	// Moves every word whose time has come through the shifter.
	void advance();
	void start_if_idle();
	uint32_t exchange_word(uint32_t word);

	ModelContext &ctx_;
	mutable RegisterBlock regs_;
	std::map<unsigned, SpiPeer *> peers_;
	std::deque<uint32_t> tx_, rx_;
	uint64_t next_done_ns_ = 0; // when the word at the head of tx_ finishes shifting
	bool shifting_ = false;
	uint64_t words_shifted_ = 0;
	uint32_t count_since_select_ = 0;
	unsigned power_ups_ = 0;
	bool slept_ = false;
	uint64_t stuck_until_ns_ = 0;

	bool stalls_ = false;
	int64_t stalls_after_resume_ms_ = 0;
	uint64_t src_hz_ = 100000000;
};

} // namespace vesk::hw
