// The ABOX DSP running its firmware ("Calliope"), as a peer of the AP. It
// starts when the PMU powers both DSP bits with images that pass its own
// check (magic words and a checksum of the first SRAM image), reaches its
// DRAM at device address 0x80000000 through SysMMU_AUD, and talks to the AP
// through two queue blocks in that DRAM (AP to DSP at +0x850000, DSP to AP at
// +0x854000) and SGI 15 of the ABOX GIC. It reports the AP's protocol
// mistakes: a malformed entry or slot, a doorbell rung before the slot index
// moved, a wrong PLL-rate reply.
//
// Queue block: u32 slot read index, u32 slot write index, 16 slots of 56
// bytes, u32 ring read offset (0x388), u32 ring write offset (0x38C), u32
// ring size 15468 (0x390), the ring (0x394). Slot: type, command, arg0,
// arg1, 0, ring offset, 16 bytes 0, u64 timestamp, 8 bytes 0. Entry: u32
// length, then the message's words.
#pragma once

#include "abox_gic.h"

#include "support/model.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace vesk::hw {

class Abox;
class Pmu;

// The firmware files as the DSP's check accepts them.
struct CalliopeImage {
	static constexpr uint32_t SRAM_MAGIC = 0x53504C43;   // "CLPS"
	static constexpr uint32_t SRAM2_MAGIC = 0x32504C43;  // "CLP2"
	static constexpr uint32_t DRAM_MAGIC = 0x44504C43;   // "CLPD"
	static constexpr uint32_t DRAM2_MAGIC = 0x32444C43;  // "CLD2"
	static constexpr uint32_t VERSION = 0x43313037;      // "C107"
	static constexpr uint32_t COMPAT_WORD = 0x00090820;
	static constexpr uint32_t COMPAT_OFFSET = 0x30040;
	static constexpr uint32_t SRAM_BYTES = 0x30100;
	// SRAM image: magic, version, word count, checksum of the words after
	// the header, then a body with the compat word at 0x30040.
	static std::vector<uint8_t> sram();
	// The other required images: their magic, then filler of `bytes` in all.
	static std::vector<uint8_t> tagged(uint32_t magic, size_t bytes);
};

class Calliope {
public:
	static constexpr uint64_t DRAM_IOVA = 0x80000000;
	static constexpr uint32_t AP_TO_DSP = 0x850000, DSP_TO_AP = 0x854000;
	static constexpr uint32_t SLOTS = 16, SLOT_BYTES = 56, MSG_WORDS = 191, MSG_BYTES = 764;
	static constexpr uint32_t RD_IDX = 0x000, WR_IDX = 0x004, SLOT0 = 0x008, RING_RD = 0x388, RING_WR = 0x38C,
				  RING_SIZE_WORD = 0x390, RING = 0x394, RING_SIZE = 15468;
	static constexpr uint64_t BOOT_NS = 2000000;      // power-on to BOOT_DONE
	static constexpr uint64_t SERVE_NS = 2000;        // doorbell to the queue read
	static constexpr uint64_t STANDBY_NS = 500000;    // stop message to core-0 standby
	static constexpr uint64_t PLL_REPLY_NS = 100000000;
	static constexpr uint64_t CALL_TICK_NS = 2000000;
	static constexpr uint64_t POS_REPLY_NS = 100000000; // the DSP's patience for a position reply
	static constexpr uint32_t PLL_AUD0_HZ = 0x46500000;
	static constexpr uint32_t PANIC_BAD_IMAGE = 0xDEAD0001;

	struct Message {
		uint64_t at_ns = 0;
		uint32_t arg0 = 0, arg1 = 0;
		std::array<uint32_t, MSG_WORDS> w{};
		uint32_t type() const { return w[0]; }
		uint32_t index() const { return w[1]; }
		uint32_t cmd() const { return w[2]; }
	};

	Calliope(ModelContext &ctx, Knobs &knobs, AboxGic &gic, std::vector<uint8_t> &sram, Abox &abox);

	void connect_pmu(Pmu &pmu);
	// SYSREG MISC_CON as the AP left it.
	std::function<uint32_t()> misc_con;

	bool powered() const { return powered_; }
	bool running() const { return running_; }
	bool standby() const { return standby_; }
	uint32_t pc() const;
	// Every message taken from the AP's queue since power-on, in order.
	const std::vector<Message> &taken() const { return taken_; }
	const std::map<uint32_t, uint32_t> &controls() const { return controls_; }
	bool pll_reply_seen() const { return pll_ok_; }

	// Call audio. The far end: a tone of `far_end_hz` at a quarter of full
	// scale, 16-bit, the same on every channel.
	static int16_t far_end(uint64_t frame, unsigned rate, uint64_t hz);
	bool call_set_up() const { return setup_pos_ == setup_.size(); }
	// Calls the firmware has ended (call mode off), so a set-up can be told from the next.
	unsigned calls_ended() const { return calls_ended_; }
	// The uplink as the far end hears it: 32 kHz, one channel.
	const std::vector<int16_t> &uplink() const { return uplink_; }
	// What the engines exchange with the DSP (Abox's side).
	void mic_frames(std::span<const int32_t> words, unsigned frames, unsigned slots);
	void fill_engine(unsigned wdma, std::vector<int32_t> &words, unsigned frames, unsigned ch);
	void drain_engine(unsigned rdma, std::span<const int32_t> words, unsigned frames, unsigned ch);

	// Queues a message towards the AP; `length` other than 0 overrides the
	// entry's length word (the bytes after the words are zero).
	void send_to_ap(std::vector<uint32_t> words, uint32_t length = 0);

private:
	void power_changed();
	void start();
	void halt();
	bool images_ok();
	void boot_done();
	void doorbell();
	void serve();
	void handle(const Message &m);
	void flush_outbox();
	void setup_step(const Message &m);
	void dma_command(const Message &m);
	void call_tick();
	bool gateway_applied();
	void feed_ring(bool rdma7);
	void position_reply(const Message &m);
	bool read32(uint32_t dram_off, uint32_t &v);
	bool write32(uint32_t dram_off, uint32_t v);
	void report(std::string text);

	ModelContext &ctx_;
	AboxGic &gic_;
	std::vector<uint8_t> &sram_;
	Abox &abox_;
	Pmu *pmu_ = nullptr;

	bool no_boot_done_ = false;
	bool queue_stalls_ = false;
	bool watchdog_ = false;
	bool bad_write_index_ = false;
	bool no_standby_ = false;
	bool rings_in_sram_ = false;
	bool downlink_bursts_ = false;
	bool downlink_held_ = false;
	uint64_t far_end_hz_ = 440;

	bool powered_ = false;
	bool running_ = false;
	bool standby_ = false;
	bool pll_ok_ = false;
	uint64_t t_on_ = 0;
	uint32_t version_ = 0;
	uint32_t last_db_wr_ = 0;
	uint32_t next_rd_off_ = 0;
	std::vector<Clock::EventId> events_;
	Clock::EventId serve_event_ = 0;
	std::vector<Message> taken_;
	std::map<uint32_t, uint32_t> controls_;
	struct Outgoing {
		std::vector<uint32_t> words;
		uint32_t length;
	};
	std::vector<Outgoing> outbox_;

	// The call set-up as the firmware expects it, (type, command) in order.
	std::vector<std::pair<uint32_t, uint32_t>> setup_;
	size_t setup_pos_ = 0;
	struct CallDma {
		int step = 0; // 0 closed, 1 open, 2 buffer, 3 params, 4 prepared, 5 running, 6 stopping, 7 released
		uint32_t iova = 0, period = 0, periods = 0, rate = 0, bits = 0, ch = 0, ring = 0;
		uint64_t written = 0;     // frames the DSP has put in an RDMA's ring
		uint64_t next_pos_ns = 0; // next position request
	};
	struct Asked {
		uint64_t at_ns;
		uint32_t pos;
	};
	std::map<uint32_t, std::deque<Asked>> pos_asked_; // RDMA index -> requests awaiting a reply, oldest first
	std::map<std::pair<bool, unsigned>, CallDma> dmas_;
	Clock::EventId call_event_ = 0;
	std::vector<int32_t> ul_fifo_; // 48 kHz, one channel
	unsigned ul_acc_ = 0;
	bool ul_from_gateway_ = false;
	unsigned calls_ended_ = 0;
	std::vector<int16_t> uplink_;
};

} // namespace vesk::hw
