// The Exynos 9820 DisplayPort controller (64 KiB at 0x130B0000) and its combo
// PHY. The controller: a software reset that clears itself, the PHY's PLL
// lock in 0x002C bit 4, the LH P-channel power handshake (0x001C bit 4
// request, bit 5 acknowledge), the AUX engine (0x1000-0x104F) that carries
// one request at a time to the sink over the SBU lines, the training pattern
// (0x3000) and the video stream (0x5404) onto the main link; every other
// register is plain storage. The PHY (its own block): reset release and
// power, link rate in Mb/s, lane count and drive levels; its PLL locks a
// while after power-on and after every rate or lane change.
//
// The sink is reachable over AUX only while a cable is plugged, the AUX path
// is enabled (the "aux-en" line) and the SBU switch matches the plug's
// orientation.
#pragma once

#include "dp_sink.h"

#include "support/model.h"
#include "support/picture.h"
#include "support/register_block.h"

#include <cstdint>
#include <deque>
#include <string>
#include <functional>
#include <span>

namespace vesk::hw {

class DpPhy : public Model {
public:
	static constexpr uint32_t CTRL = 0x00, LINK_RATE = 0x04, LANES = 0x08, LANE_DRIVE = 0x10, STATUS = 0x20;
	static constexpr uint32_t CTRL_POWER = 1u << 0, CTRL_RESET_N = 1u << 1;
	static constexpr uint64_t LOCK_NS = 150'000;

	DpPhy(std::string name, ModelContext &ctx);
	MmioDevice *mmio(size_t i) override { return i == 0 ? &regs_ : nullptr; }

	bool powered() const { return (regs_.value(CTRL) & (CTRL_POWER | CTRL_RESET_N)) == (CTRL_POWER | CTRL_RESET_N); }
	bool pll_locked() const { return locked_; }
	uint32_t rate_khz() const { return regs_.value(LINK_RATE) * 100; }
	uint32_t lanes() const { return regs_.value(LANES); }
	uint32_t swing(unsigned lane) const { return regs_.value(LANE_DRIVE + 4 * lane) & 3; }
	uint32_t pre_emphasis(unsigned lane) const { return (regs_.value(LANE_DRIVE + 4 * lane) >> 4) & 3; }
	uint32_t relocks() const { return relocks_; }
	RegisterBlock &regs() { return regs_; }
	// Runs when the PLL locks or loses lock, or the link settings change.
	std::function<void()> on_change;

private:
	void relock();

	ModelContext &ctx_;
	mutable RegisterBlock regs_;
	bool locked_ = false;
	bool never_locks_ = false;
	Clock::EventId lock_event_ = 0;
	uint32_t relocks_ = 0;
};

class DpController : public Model {
public:
	static constexpr uint32_t VERSION = 0x0000, SW_RESET = 0x0004, LANE_COUNT = 0x0010, PLL_ENABLE = 0x0014,
				  POWER_CTRL = 0x001c, PHY_STATUS = 0x002c, AUX_CTRL = 0x1000, AUX_START = 0x1004,
				  AUX_CLEAR = 0x1008, AUX_ADDR_ONLY = 0x100c, AUX_REQUEST = 0x1010, AUX_MON1 = 0x1018,
				  AUX_MON2 = 0x101c, AUX_TX_DATA = 0x1030, AUX_RX_DATA = 0x1040, TRAINING = 0x3000,
				  LANE_MAP = 0x3004, SCRAMBLE = 0x3008, VIDEO_CTRL0 = 0x5000, VIDEO_CTRL = 0x5400,
				  VIDEO_ENABLE = 0x5404, H_TOTAL = 0x5414, V_TOTAL = 0x5418, H_ACTIVE = 0x5424,
				  V_ACTIVE = 0x5430, BIST = 0x5450, AUD_STREAM_CTRL = 0x5004;
	static constexpr uint32_t AUD_STREAM_MUTE = 1u << 3;
	static constexpr uint32_t VERSION_VALUE = 0x01100200;
	static constexpr uint32_t LH_REQUEST = 1u << 4, LH_ACK = 1u << 5;
	static constexpr uint64_t RESET_NS = 20'000, LH_NS = 5'000;

	DpController(std::string name, ModelContext &ctx);
	MmioDevice *mmio(size_t i) override { return i == 0 ? &bus_ : nullptr; }

	void connect_phy(DpPhy &phy);
	// Whether the "gtc" clock runs; the registers answer only then (the
	// version word excepted). Unset: always.
	std::function<bool()> clock_on;
	// The cable: plugged or not, and the plug's orientation (CC2: flipped).
	void set_cable(bool plugged, bool flipped);
	// The SoC's AUX path enable and SBU switch outputs.
	void set_aux_enable(bool on);
	void set_sbu_select(bool level);
	// One frame from the display controller's DisplayPort path.
	void send_frame(const Picture &picture);

	// The audio side: a FIFO of 32-bit words at 0x5818 that DMA fills while
	// its request is up (audio running: 0x5800 bit 30 and 0x5808 bit 0, and
	// a burst fits); its level reads in 0x583C bits 5-11. While the video
	// stream runs, frames leave at the rate the sink recovers from 0x5064,
	// 0x5068 and the link rate, unpacked as 0x5800 says, or the built-in sine
	// (0x5830 bit 0) plays instead.
	static constexpr uint32_t AUD_ENABLE = 0x5804, AUD_CONFIG = 0x5800, AUD_DMA = 0x5808, AUD_FIFO = 0x5818,
				  AUD_BIST = 0x5830, AUD_CH = 0x583c, AUD_MAUD = 0x5064, AUD_NAUD = 0x5068,
				  AUD_LINK_CLK = 0x5060;
	static constexpr unsigned FIFO_WORDS = 127;
	static constexpr uint64_t AUDIO_TICK_NS = 250'000;
	static constexpr unsigned SINE_HZ = 1000;
	// A DMA write to the block (the FIFO is the only target).
	void audio_dma_write(uint64_t addr, std::span<const uint8_t> data);
	// The DMA request line.
	std::function<void(bool level)> on_dma_request;
	unsigned fifo_level() const { return unsigned(fifo_.size()); }
	uint64_t fifo_underruns() const { return underruns_; }
	// The rate the sink recovers, 0 without audio clock words or a link.
	uint32_t recovered_audio_hz() const;
	// The rate the same words give on the link clock the controller is told
	// of (0x5060, half the link rate in Hz): the built-in sine's own rate.
	uint32_t programmed_audio_hz() const;

	DpSink &sink() { return sink_; }
	RegisterBlock &regs() { return regs_; }
	bool aux_reachable() const { return plugged_ && aux_en_ && sbu_sel_ == flipped_; }
	bool streaming() const { return regs_.value(VIDEO_ENABLE) & 1; }
	uint64_t aux_transactions() const { return aux_count_; }
	// Frames that reached the stream with a size other than its timing.
	uint64_t frame_mismatches() const { return mismatches_; }

private:
	// The bus side of the block: every access but the version read needs the clock.
	class Bus final : public MmioDevice {
	public:
		explicit Bus(DpController &dp) : dp_(dp) {}
		uint64_t read(uint64_t offset, unsigned size) override;
		void write(uint64_t offset, uint64_t value, unsigned size) override;

	private:
		DpController &dp_;
	};
	bool clocked(uint64_t offset, const char *what);
	void check_stream();
	std::string audio_gate() const;
	void define_knobs();
	void start_aux();
	void finish_aux(uint32_t request_word, bool addr_only);
	void update_link();
	void audio_changed();
	void audio_tick();
	void push_fifo(uint32_t word);
	bool fifo_running() const;
	bool sine_running() const;

	ModelContext &ctx_;
	mutable RegisterBlock regs_;
	Bus bus_{*this};
	DpPhy *phy_ = nullptr;
	bool lane_map_warned_ = false;
	DpSink sink_;
	bool plugged_ = false, flipped_ = false, aux_en_ = false, sbu_sel_ = false;
	Clock::EventId aux_event_ = 0, reset_event_ = 0, lh_event_ = 0;
	uint64_t aux_count_ = 0, mismatches_ = 0;
	std::deque<uint32_t> fifo_;
	Clock::EventId audio_event_ = 0;
	bool dma_request_ = false, audio_warned_ = false, audio_clocking_ = false;
	uint64_t frame_acc_ = 0, sine_phase_ = 0, underruns_ = 0;

	struct Faults {
		bool reset_stuck = false;
		bool lh_no_ack = false;
		bool aux_no_reply = false;
		bool aux_nack = false;
		uint64_t aux_defers = 0; // the next N requests are deferred
	} faults_;
	std::string edid_kind_ = "128";
	uint64_t sink_rate_ = 540000, sink_lanes_ = 4, sink_rev_ = 0x12, cr_adj_ = 0, eq_adj_ = 0;
	bool same_swing_ = false, loses_cr_ = false, fails_540_ = false, sink_cec_ = false;
};

} // namespace vesk::hw
