// The S5000AP modem as the application processor meets it: the mailbox
// (register window 0), the AP-to-CP configuration register (window 1), the
// mailbox interrupt (line 0), the secure monitor's modem services and the
// modem firmware, which reads and writes the shared memory.
//
// The modem domain's power is the PMU's; the handset connects the two and
// tells the model where the modem memory lies.
#pragma once

#include "pmu/pmu.h"
#include "support/model.h"
#include "support/register_block.h"

#include <array>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::hw {

// The secure monitor's services for the modem's start.
class CpSecureMonitor {
public:
	static constexpr uint32_t FN_CP = 0x82000700;
	static constexpr uint32_t FN_BRACKET = 0x82001011;
	static constexpr uint64_t BUSY = 0x100;
	static constexpr uint64_t ALREADY = 11;
	static constexpr uint64_t REFUSED = 5;
	static constexpr uint32_t CTRL_BOOT_ROM = 1u << 3;

	struct Knobs {
		bool ctrl_read_fails = false;
		bool ctrl_write_fails = false;
		uint64_t busy_answers = 0; // 0x100 this many times before the answer
		int64_t answer = -1;       // >= 0: every request gets this answer
	};

	CpSecureMonitor(ProtocolChecker &checker, PhysMemory &memory) : checker_(checker), memory_(memory) {}
	void set_memory(uint64_t base, uint64_t size) { mem_base_ = base, mem_size_ = size; }
	uint64_t call(const std::array<uint64_t, 8> &a);

	uint32_t cp_ctrl_s() const { return ctrl_; }
	bool granted() const { return granted_; }
	// Requests as (mode word, first, second), in order.
	const std::vector<std::array<uint64_t, 3>> &requests() const { return requests_; }
	Knobs knobs;

private:
	uint64_t request(uint64_t mode, uint64_t p1, uint64_t p2);
	bool image_ok(uint64_t offset, uint64_t size);

	ProtocolChecker &checker_;
	PhysMemory &memory_;
	uint64_t mem_base_ = 0, mem_size_ = 0;
	uint32_t ctrl_ = 0;
	bool granted_ = false;
	bool in_bracket_ = false;
	uint64_t busy_left_ = 0;
	uint64_t final_ = 0;
	std::vector<std::array<uint64_t, 3>> requests_;
};

class Modem : public Model {
public:
	static constexpr uint32_t MBOX_SIZE = 0x200;
	static constexpr uint32_t CTRL = 0x00, CLEAR = 0x0c, MASK = 0x10, STATUS = 0x14, RAISE = 0x1c;
	static constexpr uint32_t AP2CP_MSG = 0x80, CP2AP_MSG = 0x84, AP_STATUS = 0x88, CP_STATUS = 0x8c,
				  AP_TIME = 0xa4;
	static constexpr uint32_t INT_MSG = 1u << 16, INT_STATUS = 1u << 18, INT_WAKELOCK = 1u << 24;
	static constexpr uint32_t CP_WAKELOCK = 1u << 6;
	static constexpr uint64_t SBD = 0xB200000;

	Modem(std::string name, ModelContext &ctx);

	MmioDevice *mmio(size_t reg_index) override;
	IrqLine *irq(size_t index) override { return index == 0 ? &irq_ : nullptr; }

	// Wiring.
	void connect_pmu(Pmu &pmu);
	void set_memory(uint64_t base, uint64_t size);
	CpSecureMonitor &secure_monitor() { return smc_; }
	// The 8-byte word window at 0x1000A038.
	MmioDevice &word_window() { return window_; }

	// The modem's side, as its firmware acts.
	void send(uint32_t msg);        // message word, interrupt bit 16
	void send_cmd(unsigned number) { send(0xc0 | number); }
	void set_cp_status(uint32_t v); // CP status word, interrupt bit 18
	void set_wakelock(bool held);   // CP status bit 6, interrupt bit 24
	// Writes a frame into the boot RX ring and publishes it.
	void boot_rx_push(const std::vector<uint8_t> &frame);
	// The boot frames the AP wrote since the last call, as the ring holds them.
	std::vector<std::vector<uint8_t>> boot_tx_take();

	uint32_t mbox(uint32_t offset) { return mbox_.value(offset); }
	uint32_t ap2cp_cfg() { return cfg_.value(0); }
	// What reached the modem: messages (0x80) it was raised for.
	const std::vector<uint32_t> &messages() const { return messages_; }
	struct SleepNotice {
		bool ap_active;
		uint32_t time_word;
		uint64_t ns;
	};
	const std::vector<SleepNotice> &sleep_notices() const { return sleep_notices_; }
	unsigned reset_notices() const { return reset_notices_; }
	// Boot-channel payloads the boot ROM took, in order.
	const std::vector<std::vector<uint8_t>> &boot_payloads() const { return boot_payloads_; }
	// The firmware's stage: 0 off, 1 boot ROM, 2 main firmware, 3 crashed.
	int stage() const { return stage_; }
	// A store of the AP into the modem memory, as the modem's side sees it
	// land (offset from the memory's start).
	void ap_stored(uint64_t offset, unsigned width);
	// The same for modem_spare (offset from its start).
	void ap_stored_spare(uint64_t offset, unsigned width);
	// The modem memory as the modem reads it.
	uint32_t mem32(uint64_t offset);
	void write_mem32(uint64_t offset, uint32_t v);

	// The IPC as the main firmware serves it, once the AP built the SBD.
	static constexpr unsigned LINKS = 10;
	// A frame as the IPC carries it: u32 length when cfg bits 1..0 are 10,
	// a control byte after the length when they are 11.
	static std::vector<uint8_t> ipc_frame(uint8_t ch, const std::vector<uint8_t> &payload, uint8_t cfg = 0xf8,
					      uint8_t ctl = 0);
	static uint8_t link_channel(unsigned link);
	// Spreads a frame over the downlink slots of an IPC link; false when
	// the ring has no room for all of it (nothing is published then).
	bool dl_send(unsigned link, const std::vector<uint8_t> &frame);
	// One downlink slot as given: its bytes, and optionally a size word and
	// an address entry that differ from what the bytes say.
	bool dl_slot(unsigned link, const std::vector<uint8_t> &bytes, int64_t size_word = -1, int64_t addr = -1);
	void doorbell() { send(0x81); }
	// Downlink indices of a link as the modem sees them.
	uint32_t dl_rp(unsigned link);
	uint32_t dl_wp(unsigned link);
	void set_dl_index(unsigned link, bool write, uint32_t v);
	uint32_t ul_rp(unsigned link);
	uint32_t ul_wp(unsigned link);
	void set_ul_index(unsigned link, bool write, uint32_t v);
	struct UlFrame {
		unsigned link;
		std::vector<uint8_t> payload;
	};
	// Uplink frames the firmware took from links 0 to 7, in order.
	const std::vector<UlFrame> &ul_frames() const { return ul_frames_; }
	// Takes what the AP queued on the uplink rings now.
	void ul_poll();

	// The packet side. modem_spare (pktproc, zero-copy buffers) where the board has it.
	void set_spare(uint64_t base) { spare_base_ = base; }
	struct UlPacket {
		unsigned ch;
		std::vector<uint8_t> bytes;
	};
	// Packets the firmware took from link 9's uplink (the first UL_PACKETS_KEPT).
	static constexpr size_t UL_PACKETS_KEPT = 100000;
	const std::vector<UlPacket> &ul_packets() const { return ul_packets_; }
	void clear_ul_packets() { ul_packets_.clear(); }
	uint64_t ul_bytes() const { return ul_bytes_; }
	uint64_t flooded() const { return flooded_; }
	// IP packets down a path ("ring", "zerocopy", "pktproc", "rotate"; empty:
	// the knob dl_path), then a data doorbell; returns how many fit.
	size_t dl_packets(const std::vector<std::vector<uint8_t>> &pkts, unsigned ch = 10, std::string path = {});
	// One packet on one path, without a doorbell; false when it has no room.
	bool dl_ps_slot(const std::vector<uint8_t> &pkt, unsigned ch);
	bool dl_zc_slot(const std::vector<uint8_t> &pkt, unsigned ch);
	bool dl_pktproc(const std::vector<uint8_t> &pkt, unsigned ch);
	// The reply the far side sends to an ICMP or ICMPv6 echo request.
	static bool echo_reply(const std::vector<uint8_t> &in, std::vector<uint8_t> &out);
	uint64_t sbd_addr_entry(unsigned link, unsigned dir, unsigned slot);
	// Where slot j's buffer of a ring lies by the layout (SBD offset).
	uint32_t sbd_home(unsigned link, unsigned dir, unsigned slot);

private:
	struct Knobs {
		uint64_t pending_at_boot = 0; // mailbox status bits left pending by the bootloader
		bool ap2cp_cfg_stuck = false;
		uint64_t w0 = 0, w1 = 0;      // the word window
		uint64_t slow_boot_ms = 5;    // boot ROM start to its first stage
		bool silent = false;          // the firmware never answers
		uint64_t boot_rx_config = 0xf8; // configuration byte of the boot ROM's frames
		bool boot_tx_stalled = false;   // the boot ROM stops taking frames
		bool repeat_init_start = false; // the main firmware sends init start twice
		uint64_t crash_cmd = 0;         // 7 or 9: the main firmware crashes with it
		uint64_t crash_at = 0;          // ms after its start
		uint64_t wakelock_ms = 0;       // held this long once online
		uint64_t msg_every_ms = 0;      // a plain message this often once online
		std::string boot_frames_bad;    // "long", "config" or "short": the boot ROM's replies are bad so
		bool ipc_magic_clobbered = false; // the firmware overwrites the IPC magic as the AP stores it
		uint64_t isr_latency_us = 0;    // a raise to the modem's handling of it
		bool echo = true;               // frames on links 1 to 3 come back
		uint64_t hello_bytes = 10000;   // the frame on umts_ipc0 after INIT_END (0: none)
		uint64_t ul_stall_ms = 0;       // the firmware takes uplink this long after a doorbell
		std::string dl_path = "ring";   // ring, zerocopy, pktproc or rotate
		bool dl_ring_dirty = false;     // link 8's downlink write index lands out of range
		bool dl_bad_slot = false;       // link 8's slots carry a size beyond their buffer
		bool dl_bad_frame = false;      // the hello frame's header is garbage
		bool pktproc_bad_addr = false;  // descriptors point below the data area
		bool zc_oversize = false;       // zero-copy slots claim 2431 bytes
		bool ul_addr_corrupt = false;   // link 9's next uplink address entry points outside the window
		uint64_t dl_flood_pps = 0;      // packets per second down dl_path once online
	};
	struct IpcRing {
		uint32_t n = 0, buf_size = 0, addr = 0, size = 0, rp = 0, wp = 0;
	};
	void rom_poll();
	void rom_reply(const std::vector<uint8_t> &payload);
	void rom_take(const std::vector<uint8_t> &payload);
	void main_start();
	void heard(uint32_t msg);
	void check_sbd();
	void check_init_end();
	void after(uint64_t ms, std::function<void()> fn);
	void after_us(uint64_t us, std::function<void()> fn);
	void tick();
	void start_ipc();
	void crash();

	void update_irq();
	void raised(uint32_t value);
	void handle_raise(uint32_t value);
	void cp_power(bool running);

	ModelContext &ctx_;
	Knobs knobs_;
	RegisterBlock mbox_;
	RegisterBlock cfg_;
	RegisterBlock window_;
	IrqLine irq_;
	CpSecureMonitor smc_;
	Pmu *pmu_ = nullptr;
	uint64_t mem_base_ = 0, mem_size_ = 0;
	uint32_t boot_tx_seen_ = 0;
	std::vector<uint32_t> messages_;
	std::vector<SleepNotice> sleep_notices_;
	unsigned reset_notices_ = 0;
	std::vector<Clock::EventId> events_;
	std::vector<std::vector<uint8_t>> boot_payloads_;
	int stage_ = 0;
	bool online_ = false;
	bool crashed_ = false;
	uint64_t crash_seen_ns_ = 0; // when the AP cleared the crash message
	bool sbd_build_ = false;     // init start sent, the SBD not announced yet
	bool cp_start_ = false;      // CP_START sent, the IPC magic not stored yet
	unsigned boot_idx_stored_ = 0;

	void ipc_attach();
	uint16_t mem16(uint64_t offset);
	void write_mem16(uint64_t offset, uint16_t v);
	void ul_take_ipc(unsigned link);
	void ul_take_ps();
	void flood();
	uint64_t spare_base_ = 0;
	std::vector<UlPacket> ul_packets_;
	uint64_t ul_bytes_ = 0;
	uint64_t flooded_ = 0;
	unsigned rotate_ = 0;
	uint32_t pp_data_ = 0;
	bool flooding_ = false;
	bool ipc_ = false;
	IpcRing rings_[LINKS][2];
	std::vector<UlFrame> ul_frames_;
	bool ul_pending_ = false;
};

} // namespace vesk::hw
