/*
 * Models the modem's AP-facing side. A mailbox register block carries messages and status both
 * ways, and its STATUS bits drive one interrupt line. CpSecureMonitor answers the AP's secure
 * calls. After a PMU power-up the boot ROM stage trades frames on the boot rings, then the main
 * firmware checks the SBD and brings up IPC. Each delayed step is a clock event in events_,
 * cancelled together on a power change or crash.
 */
#include "modem.h"

#include "support/crc32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vesk::hw {

namespace {

constexpr uint32_t BOOT_MAGIC = 0x424f4f54;
// The TX ring ends at 0x200000, where the RX ring starts.
constexpr uint64_t BOOT_TX = 0x3000, BOOT_TX_SIZE = 0x1fd000;
constexpr uint64_t BOOT_RX = 0x200000, BOOT_RX_SIZE = 0x200000;
constexpr uint64_t TX_WP = 0x18, TX_RP = 0x1c, RX_WP = 0x20, RX_RP = 0x24;

std::string hex(uint64_t v)
{
	char b[24];
	std::snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
	return b;
}

} // namespace

uint64_t CpSecureMonitor::call(const std::array<uint64_t, 8> &a)
{
	uint64_t fn = a[0];
	// a[1] == 0 opens a request bracket and any other value closes it.
	if (fn == FN_BRACKET) {
		in_bracket_ = a[1] == 0;
		return 0;
	}
	if (fn != FN_CP)
		return (uint64_t)-1;
	switch (a[1]) {
	case 3: // a half of CP_CTRL_S in bits 31..16
		if (knobs.ctrl_read_fails)
			return 0xffffffea;
		// With ctrl_ 0x12345678, a[2] 0 gives 0x56780000 and any other a[2] gives 0x12340000.
		return a[2] == 0 ? (uint64_t)(ctrl_ & 0xffff) << 16 : ctrl_ & 0xffff0000u;
	case 4:
		if (knobs.ctrl_write_fails)
			return 0xffffffea;
		ctrl_ = (uint32_t)a[2];
		return 0;
	case 8:
		if (!in_bracket_)
			checker_.report("cp-secure-monitor", "continue outside a request bracket");
		// A continue hands out BUSY until the count runs out, then the answer fixed at request
		// time. With busy_answers 2: the request, then one continue return BUSY, and the next
		// continue returns the answer.
		if (busy_left_) {
			busy_left_--;
			return BUSY;
		}
		return final_;
	default:
		break;
	}
	if (!in_bracket_)
		checker_.report("cp-secure-monitor", "request " + hex(a[1]) + " outside a bracket");
	requests_.push_back({a[1], a[2], a[3]});
	// A fixed answer skips request(), so granted_ does not change.
	final_ = knobs.answer >= 0 ? (uint64_t)knobs.answer : request(a[1], a[2], a[3]);
	busy_left_ = knobs.busy_answers;
	if (busy_left_) {
		busy_left_--;
		return BUSY;
	}
	return final_;
}

uint64_t CpSecureMonitor::request(uint64_t mode, uint64_t p1, uint64_t p2)
{
	if (mode == 2) {
		// The grant is given once; a second mode-2 request answers ALREADY.
		if (granted_)
			return ALREADY;
		granted_ = true;
		return 0;
	}
	if (mode == 7)
		return p1 >= mem_base_ && p2 <= mem_size_ && p1 - mem_base_ <= mem_size_ - p2 ? 0 : REFUSED;
	// A mode equal to the memory base, bit 0 ignored, checks an image at offset p1 of size p2 and
	// needs the grant first.
	if ((mode & ~1ull) == mem_base_ && mem_base_)
		return granted_ && image_ok(p1, p2) ? 0 : REFUSED;
	return REFUSED;
}

// Our image container: "VKCP", payload length, CRC32 of the payload.
bool CpSecureMonitor::image_ok(uint64_t offset, uint64_t size)
{
	// Written so offset + size cannot overflow.
	if (size < 12 || offset > mem_size_ || size > mem_size_ - offset)
		return false;
	uint8_t hdr[12];
	if (!memory_.read(mem_base_ + offset, hdr))
		return false;
	uint32_t len = hdr[4] | hdr[5] << 8 | hdr[6] << 16 | (uint32_t)hdr[7] << 24;
	uint32_t crc = hdr[8] | hdr[9] << 8 | hdr[10] << 16 | (uint32_t)hdr[11] << 24;
	// The payload must fit in size minus the 12-byte header; the CRC covers the payload alone.
	if (std::string(reinterpret_cast<char *>(hdr), 4) != "VKCP" || len > size - 12)
		return false;
	std::vector<uint8_t> body(len);
	if (!memory_.read(mem_base_ + offset + 12, body))
		return false;
	return crc32(body) == crc;
}

namespace {

std::vector<RegisterInfo> mbox_table()
{
	std::vector<RegisterInfo> t = {
		{.name = "CTRL", .offset = Modem::CTRL},
		{.name = "CLEAR", .offset = Modem::CLEAR},
		{.name = "MASK", .offset = Modem::MASK, .reset = 0xffffffff},
		{.name = "STATUS", .offset = Modem::STATUS, .ro = ~0u},
		{.name = "RAISE", .offset = Modem::RAISE},
	};
	// Sixty-four word registers at 0x80 to 0x17c.
	for (uint32_t off = 0x80; off < 0x180; off += 4)
		t.push_back({.name = "WORD" + std::to_string((off - 0x80) / 4), .offset = off});
	return t;
}

} // namespace

Modem::Modem(std::string name, ModelContext &ctx)
	: Model(std::move(name)), ctx_(ctx), mbox_("cp-mailbox", MBOX_SIZE, mbox_table(), &ctx.checker),
	  cfg_("ap2cp-cfg", 4, {{.name = "AP2CP_CFG", .offset = 0}}, &ctx.checker),
	  window_("cp-word-window", 8, {{.name = "W0", .offset = 0, .ro = ~0u}, {.name = "W1", .offset = 4, .ro = ~0u}},
		  &ctx.checker),
	  smc_(ctx.checker, ctx.memory)
{
	mbox_.reg(CLEAR).info.post_write = [this](Register &, uint32_t v) {
		// After a crash, the first clear of a pending message bit stamps crash_seen_ns_, which
		// handle_raise uses to date the AP's knowledge.
		if ((v & INT_MSG) && (mbox_.value(STATUS) & INT_MSG) && crashed_ && !crash_seen_ns_)
			crash_seen_ns_ = ctx_.clock.now_ns();
		mbox_.value(STATUS) &= ~v;
		update_irq();
	};
	mbox_.reg(MASK).info.post_write = [this](Register &, uint32_t) { update_irq(); };
	mbox_.reg(RAISE).info.post_write = [this](Register &, uint32_t v) { raised(v); };
	// While the modem runs, an AP write that changes these words is reported but still stored;
	// rewriting the same value passes quietly.
	for (uint32_t off : {CP2AP_MSG, CP_STATUS})
		mbox_.reg(off).info.pre_write = [this, off](Register &r, uint32_t v) {
			if (pmu_ && pmu_->modem_running() && v != r.value)
				mbox_.report("AP wrote " + hex(v) + " to CP-owned word " + hex(off));
			return v;
		};
	// Returning the old value makes the write have no effect.
	cfg_.reg(0).info.pre_write = [this](Register &r, uint32_t v) { return knobs_.ap2cp_cfg_stuck ? r.value : v; };

	knobs().define("pending_at_boot", &knobs_.pending_at_boot, "mailbox bits the bootloader left pending", [this] {
		mbox_.value(STATUS) |= (uint32_t)knobs_.pending_at_boot;
		update_irq();
	});
	knobs().define("ap2cp_cfg_stuck", &knobs_.ap2cp_cfg_stuck, "the AP-to-CP configuration ignores writes");
	knobs().define("w0", &knobs_.w0, "word window, low word", [this] { window_.value(0) = (uint32_t)knobs_.w0; });
	knobs().define("w1", &knobs_.w1, "word window, high word", [this] { window_.value(4) = (uint32_t)knobs_.w1; });
	knobs().define("slow_boot_ms", &knobs_.slow_boot_ms, "boot ROM start to its first stage");
	knobs().define("silent", &knobs_.silent, "the modem firmware never answers");
	knobs().define("boot_rx_config", &knobs_.boot_rx_config, "configuration byte of the boot ROM's frames");
	knobs().define("boot_tx_stalled", &knobs_.boot_tx_stalled, "the boot ROM stops taking frames");
	knobs().define("repeat_init_start", &knobs_.repeat_init_start, "the firmware sends init start twice");
	knobs().define("crash_cmd", &knobs_.crash_cmd, "the firmware crashes with this command (7 or 9)");
	knobs().define("crash_at", &knobs_.crash_at, "ms after the firmware's start it crashes");
	knobs().define("wakelock_ms", &knobs_.wakelock_ms, "the firmware holds its wakelock this long once online");
	knobs().define("msg_every_ms", &knobs_.msg_every_ms, "a plain message this often once online");
	knobs().define("boot_frames_bad", &knobs_.boot_frames_bad,
		       "the boot ROM's replies are bad: \"long\" (69 bytes), \"config\" (below 0xF8) or "
		       "\"short\" (shorter than their header)");
	knobs().define("ipc_magic_clobbered", &knobs_.ipc_magic_clobbered,
		       "the firmware overwrites the IPC magic as the AP stores it");
	knobs().define("isr_latency_us", &knobs_.isr_latency_us, "a raise to the modem's handling of it");
	knobs().define("echo", &knobs_.echo, "frames on links 1 to 3 come back on their downlink");
	knobs().define("hello_bytes", &knobs_.hello_bytes, "payload of the frame on umts_ipc0 after INIT_END (0: none)");
	knobs().define("ul_stall_ms", &knobs_.ul_stall_ms, "the firmware takes uplink this long after a doorbell");
	knobs().define("dl_path", &knobs_.dl_path, "downlink path of packets: ring, zerocopy, pktproc or rotate");
	knobs().define("dl_ring_dirty", &knobs_.dl_ring_dirty, "link 8's downlink write index lands out of range");
	knobs().define("dl_bad_slot", &knobs_.dl_bad_slot, "link 8's slots carry a size beyond their buffer");
	knobs().define("dl_bad_frame", &knobs_.dl_bad_frame, "the hello frame's header is garbage");
	knobs().define("pktproc_bad_addr", &knobs_.pktproc_bad_addr, "pktproc descriptors point below the data area");
	knobs().define("zc_oversize", &knobs_.zc_oversize, "zero-copy slots claim 2431 bytes");
	knobs().define("ul_addr_corrupt", &knobs_.ul_addr_corrupt,
		       "link 9's next uplink address entry points outside the SBD window", [this] {
			       // Corrupts the entry at link 9's current uplink write index, once IPC is
			       // attached.
			       if (knobs_.ul_addr_corrupt && ipc_)
				       write_mem32(SBD + rings_[9][0].addr + 4 * ul_wp(9), 0xfffff800);
		       });
	knobs().define("dl_flood_pps", &knobs_.dl_flood_pps, "packets per second down dl_path once online", [this] {
		flood();
	});
	knobs().define("ctrl_read_fails", &smc_.knobs.ctrl_read_fails, "CP_CTRL_S reads fail");
	knobs().define("ctrl_write_fails", &smc_.knobs.ctrl_write_fails, "CP_CTRL_S writes fail");
	knobs().define("busy_answers", &smc_.knobs.busy_answers, "requests answer 0x100 this many times");
	knobs().define("answer", &smc_.knobs.answer, "every security request gets this answer (-1: judged)");
}

MmioDevice *Modem::mmio(size_t reg_index)
{
	if (reg_index == 0)
		return &mbox_;
	if (reg_index == 1)
		return &cfg_;
	return nullptr;
}

void Modem::connect_pmu(Pmu &pmu)
{
	pmu_ = &pmu;
	pmu.on_cp_power([this](bool running) { cp_power(running); });
}

void Modem::set_memory(uint64_t base, uint64_t size)
{
	mem_base_ = base;
	mem_size_ = size;
	smc_.set_memory(base, size);
}

void Modem::update_irq()
{
	// Only unmasked bits 16 to 31 of STATUS drive the line: STATUS 0x00010001 with MASK 0 gives
	// 0x00010000 and a high line.
	irq_.set_level(mbox_.value(STATUS) & ~mbox_.value(MASK) & 0xffff0000u);
}

void Modem::send(uint32_t msg)
{
	// Message 0xc1 opens the window in which the AP may store into modem-owned indices; 0xc8
	// closes it and arms the CP_START order check in ap_stored.
	if (msg == 0xc1)
		sbd_build_ = true; // the AP builds the SBD now
	if (msg == 0xc8) {
		sbd_build_ = false;
		cp_start_ = true;
		boot_idx_stored_ = 0;
	}
	// crash() runs before the message is posted, so the crash command still reaches the AP with
	// its interrupt.
	if (stage_ == 2 && (msg == 0xc7 || msg == 0xc9))
		crash();
	mbox_.value(CP2AP_MSG) = msg;
	mbox_.value(STATUS) |= INT_MSG;
	update_irq();
}

void Modem::set_cp_status(uint32_t v)
{
	mbox_.value(CP_STATUS) = v;
	mbox_.value(STATUS) |= INT_STATUS;
	update_irq();
}

void Modem::set_wakelock(bool held)
{
	uint32_t &st = mbox_.value(CP_STATUS);
	st = held ? st | CP_WAKELOCK : st & ~CP_WAKELOCK;
	mbox_.value(STATUS) |= INT_WAKELOCK;
	update_irq();
}

// The modem's interrupt handler reads the words when it gets to run.
void Modem::raised(uint32_t value)
{
	// Delayed handling is an event in events_, so a power change or crash drops it.
	if (knobs_.isr_latency_us)
		after_us(knobs_.isr_latency_us, [this, value] { handle_raise(value); });
	else
		handle_raise(value);
}

void Modem::handle_raise(uint32_t value)
{
	if (crashed_) {
		// Nobody listens; the AP should have known for a while.
		if (crash_seen_ns_ && ctx_.clock.now_ns() - crash_seen_ns_ >= 1000000)
			mbox_.report("raise " + hex(value) + " (message " + hex(mbox_.value(AP2CP_MSG)) +
				     ") to a crashed modem");
		return;
	}
	// Bits 0, 1 and 3 are understood; any other set bit gets a report.
	if (value & 1) {
		messages_.push_back(mbox_.value(AP2CP_MSG));
		heard(mbox_.value(AP2CP_MSG));
	}
	if (value & 2)
		reset_notices_++;
	if (value & 8)
		sleep_notices_.push_back(
			{(mbox_.value(AP_STATUS) & (1u << 5)) != 0, mbox_.value(AP_TIME), ctx_.clock.now_ns()});
	if (value & ~0xbu)
		mbox_.report("raise of unknown value " + hex(value));
}

// The boot ROM runs only when the secure side let it (CP_CTRL_S bit 3); it
// shows its first stage after a while.
void Modem::cp_power(bool running)
{
	// Every power change cancels pending events and clears the firmware state first; power-off
	// also clears CP_STATUS.
	if (!running && stage_ && pmu_ && !(pmu_->regs().value(Pmu::CP_OPTION) & Pmu::CP_RESET_REQ))
		mbox_.report("modem stopped without its reset request (PMU 0x3020 bit 16)");
	for (auto id : events_)
		ctx_.clock.cancel(id);
	events_.clear();
	crashed_ = false;
	crash_seen_ns_ = 0;
	sbd_build_ = false;
	cp_start_ = false;
	stage_ = 0;
	online_ = false;
	ipc_ = false;
	ul_pending_ = false;
	if (!running) {
		mbox_.value(CP_STATUS) = 0;
		return;
	}
	// The boot ROM runs only if CP_CTRL_S bit 3 was set through the secure monitor and the
	// firmware is not silent.
	if (!(smc_.cp_ctrl_s() & CpSecureMonitor::CTRL_BOOT_ROM) || knobs_.silent)
		return;
	after(knobs_.slow_boot_ms, [this] {
		stage_ = 1;
		// Bits 1 to 4 of CP_STATUS hold the stage: 1 here, 2 in main_start.
		set_cp_status((mbox_.value(CP_STATUS) & ~0x1eu) | (1u << 1));
		rom_poll();
	});
}

void Modem::after(uint64_t ms, std::function<void()> fn)
{
	after_us(ms * 1000, std::move(fn));
}

void Modem::after_us(uint64_t us, std::function<void()> fn)
{
	// The delay converts to nanoseconds, and the event id is kept so cp_power and crash can cancel
	// it.
	events_.push_back(ctx_.clock.schedule_in(us * 1000, std::move(fn)));
}

// The boot ROM polls the boot TX ring once its magic is there.
void Modem::rom_poll()
{
	// Polls every 1 ms while in stage 1. rom_take may move to stage 2, so the stage is tested
	// again before rescheduling.
	if (stage_ != 1)
		return;
	if (!knobs_.boot_tx_stalled)
		for (auto &f : boot_tx_take())
			rom_take(std::vector<uint8_t>(f.begin() + 4, f.end()));
	if (stage_ == 1)
		after(1, [this] { rom_poll(); });
}

void Modem::rom_reply(const std::vector<uint8_t> &payload)
{
	uint8_t cfg = (uint8_t)knobs_.boot_rx_config;
	// Config bit 1 gives a 6-byte header, otherwise 4 plus bit 0: cfg 0 gives 4, 1 gives 5, 2 or 3
	// gives 6.
	size_t hlen = (cfg & 2) ? 6 : 4 + (cfg & 1);
	size_t len = hlen + payload.size();
	std::vector<uint8_t> f(hlen, 0);
	f.insert(f.end(), payload.begin(), payload.end());
	if (knobs_.boot_frames_bad == "long") {
		f.resize(69);
		len = f.size();
	} else if (knobs_.boot_frames_bad == "config") {
		// The header length stays the one computed from the original config.
		cfg = 0xf0;
	} else if (knobs_.boot_frames_bad == "short") {
		// The length field becomes one less than the header, 3 for config 0.
		len = hlen - 1;
	}
	f[0] = cfg, f[1] = 0xd7, f[2] = (uint8_t)len, f[3] = (uint8_t)(len >> 8);
	boot_rx_push(f);
}

// Our boot protocol: "HELO"; "IMG" + index, offset, size, CRC32 of the image
// in the modem memory ("ACK"/"NAK" + index); "BOOT" starts the main firmware.
void Modem::rom_take(const std::vector<uint8_t> &p)
{
	// Every payload is logged, unknown ones too; an empty payload makes an empty tag and counts as
	// unknown.
	boot_payloads_.push_back(p);
	auto word = [&p](size_t at) {
		return (uint32_t)p[at] | (uint32_t)p[at + 1] << 8 | (uint32_t)p[at + 2] << 16 | (uint32_t)p[at + 3] << 24;
	};
	std::string tag(p.begin(), p.begin() + std::min<size_t>(p.size(), 4));
	if (tag == "HELO") {
		rom_reply({'H', 'E', 'L', 'O', 1, 0, 0, 0});
	} else if (p.size() == 16 && tag.substr(0, 3) == "IMG") {
		uint32_t off = word(4), size = word(8), crc = word(12);
		// Bounds are tested without overflow before the CRC over the image in modem memory.
		bool ok = off <= mem_size_ && size <= mem_size_ - off;
		if (ok) {
			std::vector<uint8_t> img(size);
			ok = ctx_.memory.read(mem_base_ + off, img) && crc32(img) == crc;
		}
		rom_reply({(uint8_t)(ok ? 'A' : 'N'), (uint8_t)(ok ? 'C' : 'A'), 'K', p[3]});
	} else if (tag == "BOOT") {
		rom_reply({'B', 'O', 'O', 'T'});
		stage_ = 2;
		// rom_poll stops once stage_ is 2, and the main firmware starts 2 ms later.
		after(2, [this] { main_start(); });
	} else {
		mbox_.report("boot ROM got an unknown frame");
	}
}

void Modem::main_start()
{
	set_cp_status((mbox_.value(CP_STATUS) & ~0x1eu) | (2u << 1));
	send_cmd(1);
	if (knobs_.repeat_init_start)
		after(1, [this] { send_cmd(1); });
	if (knobs_.crash_cmd)
		after(knobs_.crash_at, [this] { send_cmd((unsigned)knobs_.crash_cmd); });
}

void Modem::heard(uint32_t msg)
{
	// 0xcd attaches the rings in any stage, before the stage-2 checks below.
	if (msg == 0xcd)
		ipc_attach();
	// A doorbell that comes while a stalled poll is pending is merged into it.
	if (msg == 0x81 && ipc_ && !ul_pending_) {
		if (knobs_.ul_stall_ms) {
			ul_pending_ = true;
			after(knobs_.ul_stall_ms, [this] {
				ul_pending_ = false;
				ul_poll();
			});
		} else {
			ul_poll();
		}
	}
	if (stage_ != 2)
		return;
	if (msg == 0xcd) {
		check_sbd();
		after(1, [this] { start_ipc(); });
	} else if (msg == 0xc2) {

		check_init_end();
		if (knobs_.dl_bad_frame && dl_send(1, {0x10, 0xeb, 0x08, 0x00, 1, 2, 3, 4}))
			doorbell();
		if (knobs_.hello_bytes) {
			std::vector<uint8_t> hello(knobs_.hello_bytes);
			// The payload bytes are 1, 8, 15 and so on, truncated to 8 bits.
			for (size_t i = 0; i < hello.size(); i++)
				hello[i] = (uint8_t)(i * 7 + 1);
			if (dl_send(1, ipc_frame(link_channel(1), hello)))
				doorbell();
		}
	}
}

// The firmware holds its CP_START while the AP's reset request (PMU 0x3020
// bit 16) stands: the loader's boot-done releases it.
void Modem::start_ipc()
{
	// Retried every 1 ms while the reset request stands.
	if (pmu_ && (pmu_->regs().value(Pmu::CP_OPTION) & Pmu::CP_RESET_REQ)) {
		after(1, [this] { start_ipc(); });
		return;
	}
	send_cmd(8);
	after(1, [this] {
		// 1 ms after CP_START, SBD words 0 and 4 must read 0xaa and 1. Online is entered once,
		// which starts the periodic message and the optional wakelock.
		if (mem32(SBD) != 0xaa || mem32(SBD + 4) != 1)
			mbox_.report("IPC magic missing after CP_START");
		else if (!online_) {
			online_ = true;
			tick();
			if (knobs_.wakelock_ms) {
				set_wakelock(true);
				after(knobs_.wakelock_ms, [this] { set_wakelock(false); });
			}
		}
	});
}

// After its crash command the firmware stops: no answers, no traffic.
void Modem::crash()
{
	for (auto id : events_)
		ctx_.clock.cancel(id);
	events_.clear();
	crashed_ = true;
	crash_seen_ns_ = 0;
	online_ = false;
	ipc_ = false;
	ul_pending_ = false;
	flooding_ = false;
	// Stage 3 stops rom_poll and the stage-2 paths of heard. Resetting crash_seen_ns_ lets the
	// AP's next message clear stamp it.
	stage_ = 3;
}

void Modem::tick()
{
	if (!knobs_.msg_every_ms)
		return;
	after(knobs_.msg_every_ms, [this] {
		send(0x41);
		tick();
	});
}

// The firmware's own reading of the SBD layout: header, table, descriptors.
void Modem::check_sbd()
{
	// These tables give the expected slot counts and buffer sizes per link and direction.
	static const uint16_t slots[10][2] = {{16, 16}, {16, 32}, {16, 32},   {16, 512},  {32, 64},
					      {16, 16}, {16, 128}, {16, 32}, {256, 256}, {512, 1024}};
	static const uint16_t bufs[10][2] = {{2048, 2048}, {4096, 4096}, {4096, 4096}, {2048, 2048}, {2048, 2048},
					     {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 2048}, {2048, 8}};
	if (mem32(SBD + 0x800) != 1 || mem32(SBD + 0x804) != 10 || mem32(SBD + 0x808) != 0xf0c) {
		mbox_.report("SBD header wrong");
		return;
	}
	// Buffers start at 0x10000 and address tables at 0xf5c, each table 8 * n bytes, addresses then
	// sizes.
	uint32_t b = 0x10000, a = 0xf5c;
	for (uint32_t i = 0; i < 10; i++)
		for (uint32_t d = 0; d < 2; d++) {
			uint32_t desc = 0xa0c + 40 * i + 20 * d;
			uint32_t n = slots[i][d], sz = bufs[i][d];
			// Only the last address entry is checked. For ring 0/0 it sits at 0xf5c + 60 and must
			// be 0x17800; the next ring then starts at 0x18000 with its table at 0xfdc.
			bool ok = mem32(SBD + 0x80c + 16 * i + 8 * d) == desc &&
				  mem32(SBD + 0x80c + 16 * i + 8 * d + 4) == a &&
				  (mem32(SBD + desc + 4) & 0xffff) == d && mem32(SBD + desc + 8) == 0x81 &&
				  mem32(SBD + desc + 12) == (n | i << 16) && mem32(SBD + desc + 16) == sz &&
				  mem32(SBD + a + 4 * (n - 1)) == b + (n - 1) * sz;
			if (!ok) {
				mbox_.report("SBD ring " + std::to_string(i) + "/" + std::to_string(d) + " wrong");
				// Checking stops at the first wrong ring.
				return;
			}
			b += n * sz;
			a += 8 * n;
		}
}

void Modem::check_init_end()
{
	// The names compare as four bytes each, their terminating zero included.
	static const char names[5][4] = {"CT0", "CL0", "CL1", "MIF", "INT"};
	for (uint32_t i = 0; i < 5; i++) {
		uint32_t name = mem32(SBD + 0x28 + 8 * i);
		// Five 8-byte entries from SBD+0x28, each a name word and a value: 4 for the first entry,
		// 0 for the rest.
		if (std::memcmp(&name, names[i], 4) || mem32(SBD + 0x2c + 8 * i) != (i ? 0u : 4u)) {
			mbox_.report("INIT_END block wrong");
			return;
		}
	}
	// With w0 0x12340000 and w1 5, the expected word is 0x00051234.
	uint32_t want = (uint32_t)(((knobs_.w1 << 16) | (knobs_.w0 >> 16)) & 0x0fffffff);
	if ((mem32(SBD + 0x7f8) & 0xffff) != 0xedac || mem32(SBD + 0x7fc) != want)
		mbox_.report("INIT_END window word wrong");
}

// While CP_START is armed, each boot index word counts as cleared only when a single store covers
// all four of its bytes and the word then reads 0; boot_idx_stored_ keeps one bit per word.
void Modem::ap_stored(uint64_t offset, unsigned width)
{
	// CP_START: the boot indices go back to 0 before the IPC magic.
	if (cp_start_ && offset + width > SBD + TX_WP && offset < SBD + RX_RP + 4)
		for (unsigned i = 0; i < 4; i++)
			if (offset <= SBD + TX_WP + 4 * i && offset + width >= SBD + TX_WP + 4 * i + 4 &&
			    mem32(SBD + TX_WP + 4 * i) == 0)
				boot_idx_stored_ |= 1u << i;
	// The first 0xaa stored at SBD ends the check, and all four bits must be set by then.
	if (cp_start_ && offset == SBD && mem32(SBD) == 0xaa) {
		cp_start_ = false;
		if (boot_idx_stored_ != 0xf)
			mbox_.report("IPC magic stored before the four boot indices were cleared");
	}
	if (offset == SBD && knobs_.ipc_magic_clobbered && mem32(SBD) == 0xaa)
		write_mem32(SBD, 0); // the firmware's own word lands on top
	// Once the SBD is built, the uplink read and the downlink write indices are the modem's.
	if (ipc_ && !sbd_build_)
		for (uint64_t base : {SBD + 0xf0c, SBD + 0xf48})
			if (offset < base + 2 * LINKS && offset + width > base) {
				// A store that starts before the array counts as link 0.
				unsigned link = offset > base ? (unsigned)(offset - base) / 2 : 0;
				mbox_.report(std::string("AP stored into the modem's ") +
					     (base == SBD + 0xf0c ? "uplink read" : "downlink write") + " index of link " +
					     std::to_string(link));
			}
	// The boot ROM's ring: a store outside the free space overwrites what it has not taken.
	if (stage_ != 1 || offset < SBD + BOOT_TX || offset >= SBD + BOOT_TX + BOOT_TX_SIZE)
		return;
	// Out-of-range indices skip the check.
	uint64_t w = mem32(SBD + TX_WP), r = mem32(SBD + TX_RP);
	if (w >= BOOT_TX_SIZE || r >= BOOT_TX_SIZE)
		return;
	// free is the number of bytes the AP may still write from w. With w 0x100 and r 0x80, a store
	// at ring offset 0x90 lies beyond it and is reported.
	uint64_t free = (r + BOOT_TX_SIZE - w - 1) % BOOT_TX_SIZE;
	for (unsigned i = 0; i < width; i++) {
		uint64_t pos = (offset - SBD - BOOT_TX + i) % BOOT_TX_SIZE;
		if ((pos + BOOT_TX_SIZE - w) % BOOT_TX_SIZE >= free) {
			mbox_.report("boot TX overrun: AP stored at ring offset " + hex(pos) + " with write " + hex(w) +
				     ", read " + hex(r));
			return;
		}
	}
}

void Modem::ap_stored_spare(uint64_t offset, unsigned width)
{
	// pktproc fore is the modem's once the SBD is built.
	if (ipc_ && !sbd_build_ && offset < 0x10 && offset + width > 0x0c)
		mbox_.report("AP stored into pktproc fore");
}

uint32_t Modem::mem32(uint64_t offset)
{
	uint32_t v = 0;
	// A failed read returns 0.
	ctx_.memory.read32(mem_base_ + offset, v);
	return v;
}

void Modem::write_mem32(uint64_t offset, uint32_t v)
{
	ctx_.memory.write32(mem_base_ + offset, v);
}

void Modem::boot_rx_push(const std::vector<uint8_t> &frame)
{
	uint32_t w = mem32(SBD + RX_WP);
	// The frame is written a byte at a time so it wraps at the end of the ring.
	for (size_t i = 0; i < frame.size(); i++)
		ctx_.memory.write(mem_base_ + SBD + BOOT_RX + (w + i) % BOOT_RX_SIZE, std::span(&frame[i], 1));
	uint32_t adv = (uint32_t)frame.size();
	// With config bit 2 set the write index advances by whole words: a 9-byte frame moves it 12.
	if (!frame.empty() && (frame[0] & 4))
		adv = (adv + 3) & ~3u;
	write_mem32(SBD + RX_WP, (uint32_t)((w + adv) % BOOT_RX_SIZE));
}

std::vector<std::vector<uint8_t>> Modem::boot_tx_take()
{
	std::vector<std::vector<uint8_t>> out;
	// Nothing is taken until the magic word is at SBD.
	if (mem32(SBD) != BOOT_MAGIC)
		return out;
	uint32_t w = mem32(SBD + TX_WP), r = mem32(SBD + TX_RP);
	auto byte = [this](uint32_t pos) {
		uint8_t b = 0;
		ctx_.memory.read(mem_base_ + SBD + BOOT_TX + pos % BOOT_TX_SIZE, std::span(&b, 1));
		return b;
	};
	while (r != w) {
		uint8_t cfg = byte(r), ch = byte(r + 1);
		uint32_t len = byte(r + 2) | byte(r + 3) << 8;
		uint32_t rounded = (len + 3) & ~3u;
		// A frame needs config 0xfc, channel 0xd7 and a length of 4 to 68 that counts its header.
		// On a bad frame everything pending is dropped by moving r to w.
		if (cfg != 0xfc || ch != 0xd7 || len < 4 || len > 68) {
			mbox_.report("boot TX frame " + hex(cfg) + " " + hex(ch) + " length " + std::to_string(len));
			r = w;
			break;
		}
		std::vector<uint8_t> f;
		for (uint32_t i = 0; i < len; i++)
			f.push_back(byte(r + i));
		// The bytes from len up to the next multiple of 4 are padding and must be zero; length 9
		// occupies 12 bytes.
		for (uint32_t i = len; i < rounded; i++)
			if (byte(r + i))
				mbox_.report("boot TX frame padding not zero");
		out.push_back(std::move(f));
		r = (uint32_t)((r + rounded) % BOOT_TX_SIZE);
	}
	// The read index is stored back even when no frame was taken.
	write_mem32(SBD + TX_RP, r);
	return out;
}

} // namespace vesk::hw
