/*
 * Models the DSP firmware as seen through shared memory. Writes to the PMU's DSP configuration
 * words start or halt it. start() validates the SRAM and DRAM images and schedules boot_done(),
 * which posts the first messages. The AP rings through the GIC, and serve() then walks the
 * AP-to-DSP slot and ring queue and passes each message to handle(). handle() checks the call
 * set-up order, drives a per-engine step machine that starts and stops Abox engines, and matches
 * position replies. While any engine runs, call_tick() periodically sends positions and keeps
 * RDMA4/RDMA7 rings fed. Outgoing messages queue in outbox_ until the DSP-to-AP queue has room,
 * and each one that is sent raises SGI 15.
 */
#include "calliope.h"

#include "abox.h"
#include "pmu/pmu.h"

#include <cmath>
#include <cstring>

namespace vesk::hw {

namespace {

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
	// Words are stored little-endian, lowest byte first.
	for (int i = 0; i < 4; i++)
		b[off + i] = (uint8_t)(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t checksum(const uint8_t *p, size_t words)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < words; i++)
		sum = (sum << 1 | sum >> 31) ^ get32(p + 4 * i);
	return sum;
}

} // namespace

std::vector<uint8_t> CalliopeImage::sram()
{
	std::vector<uint8_t> b(SRAM_BYTES);
	// Every word after the 16-byte header is filled first. The checksum is computed last, so it
	// covers every word written after the header.
	for (size_t off = 16; off < b.size(); off += 4)
		put32(b, off, (uint32_t)(off * 2654435761u));
	put32(b, COMPAT_OFFSET, COMPAT_WORD);
	put32(b, 0, SRAM_MAGIC);
	put32(b, 4, VERSION);
	// Word 2 is the image length in 32-bit words. The checksum in word 3 spans all of them except
	// the four header words.
	put32(b, 8, (uint32_t)(b.size() / 4));
	put32(b, 12, checksum(&b[16], b.size() / 4 - 4));
	return b;
}

std::vector<uint8_t> CalliopeImage::tagged(uint32_t magic, size_t bytes)
{
	std::vector<uint8_t> b(bytes);
	// Only whole words are filled, each with its byte offset XORed with the tag. Trailing bytes of
	// a length that is not a multiple of 4 stay zero.
	for (size_t off = 4; off + 4 <= b.size(); off += 4)
		put32(b, off, (uint32_t)(off ^ magic));
	put32(b, 0, magic);
	return b;
}

Calliope::Calliope(ModelContext &ctx, Knobs &knobs, AboxGic &gic, std::vector<uint8_t> &sram, Abox &abox)
	: ctx_(ctx), gic_(gic), sram_(sram), abox_(abox)
{
	knobs.define("rings_in_sram", &rings_in_sram_, "the DSP puts RDMA4's and WDMA2's rings in its SRAM");
	knobs.define("downlink_bursts", &downlink_bursts_,
		     "the DSP rewrites RDMA4's whole ring once per ring length instead of streaming into it");
	knobs.define("far_end_hz", &far_end_hz_, "frequency of the far end's tone");
	knobs.define("downlink_held", &downlink_held_, "the DSP stops writing RDMA4's ring (what is there stays)");
	// The expected call set-up is 46 messages: type 10 commands 1 to 14, 16 to 29 and 0x30, then
	// type 1 commands 0x50, 0x60, fourteen 0xC1 and 0xA0. setup_pos_ walks this list in order.
	for (uint32_t c = 1; c <= 14; c++)
		setup_.emplace_back(10, c);
	for (uint32_t c = 16; c <= 29; c++)
		setup_.emplace_back(10, c);
	setup_.emplace_back(10, 0x30);
	setup_.emplace_back(1, 0x50);
	setup_.emplace_back(1, 0x60);
	for (int i = 0; i < 14; i++)
		setup_.emplace_back(1, 0xC1);
	setup_.emplace_back(1, 0xA0);
	knobs.define("no_boot_done", &no_boot_done_, "the DSP firmware never reports BOOT_DONE");
	knobs.define("queue_stalls", &queue_stalls_, "the DSP firmware stops reading the AP's queue", [this] {
		// Reading again, it finds what queued up meanwhile.
		if (!queue_stalls_ && running_ && !serve_event_)
			serve_event_ = ctx_.clock.schedule_in(SERVE_NS, [this] {
				serve_event_ = 0;
				serve();
			});
	});
	knobs.define("watchdog", &watchdog_, "the DSP's watchdog fires once after boot");
	knobs.define("bad_write_index", &bad_write_index_,
		     "the DSP firmware writes a slot write index of 16 or more with its next message");
	knobs.define("no_standby", &no_standby_, "core 0 never reaches standby after the stop message");
	// Every valid SGI 15 that the AP writes towards the DSP lands in doorbell().
	gic_.on_doorbell = [this] { doorbell(); };
}

void Calliope::connect_pmu(Pmu &pmu)
{
	pmu_ = &pmu;
	pmu.on_write(Pmu::AUD_DSP_CONFIGURATION, [this](uint32_t) { power_changed(); });
	pmu.on_write(Pmu::AUD_DSP_OPTION, [this](uint32_t) { power_changed(); });
}

void Calliope::report(std::string text)
{
	ctx_.checker.report("calliope", std::move(text));
}

uint32_t Calliope::pc() const
{
	if (!running_)
		return powered_ ? 0x00000000 : 0;
	// Somewhere in the firmware's idle loop, moving with time.
	return 0x18D01000 + (uint32_t)((ctx_.clock.now_ns() - t_on_) / 1000 % 64) * 4;
}

bool Calliope::read32(uint32_t off, uint32_t &v)
{
	return ctx_.memory.read32(DRAM_IOVA + off, v);
}

bool Calliope::write32(uint32_t off, uint32_t v)
{
	return ctx_.memory.write32(DRAM_IOVA + off, v);
}

void Calliope::power_changed()
{
	bool on = pmu_ && pmu_->dsp_powered();
	// Only a change of the PMU's power state acts, so repeated writes with the same outcome
	// neither restart nor halt the DSP.
	if (on == powered_)
		return;
	powered_ = on;
	if (on)
		start();
	else
		halt();
}

void Calliope::start()
{
	t_on_ = ctx_.clock.now_ns();
	standby_ = false;
	pll_ok_ = false;
	taken_.clear();
	controls_.clear();
	outbox_.clear();
	setup_pos_ = 0;
	// Power-on clears all per-call state and counts as the end of any previous call.
	calls_ended_++;
	dmas_.clear();
	pos_asked_.clear();
	ul_fifo_.clear();
	pmu_->regs().value(Pmu::AUD_DSP_CORE0_STATUS) = 0x1;
	if (!misc_con || (misc_con() & 1) == 0)
		report("DSP powered with MISC_CON clear");
	// With a bad image the DSP stays powered but never runs. It leaves a panic word in the last
	// SRAM word, and no boot messages follow.
	if (!images_ok()) {
		put32(sram_, sram_.size() - 4, PANIC_BAD_IMAGE);
		return;
	}
	running_ = true;
	last_db_wr_ = 0;
	next_rd_off_ = 0;
	events_.push_back(ctx_.clock.schedule_in(BOOT_NS, [this] { boot_done(); }));
}

void Calliope::halt()
{
	for (auto id : events_)
		ctx_.clock.cancel(id);
	events_.clear();
	if (serve_event_)
		ctx_.clock.cancel(serve_event_);
	serve_event_ = 0;
	if (call_event_)
		ctx_.clock.cancel(call_event_);
	call_event_ = 0;
	// Engines in steps 5 or 6 are the ones dsp_command handed to the Abox, so halting stops them
	// there before the table is dropped.
	for (auto &[key, d] : dmas_)
		if (d.step >= 5 && d.step <= 6)
			abox_.dsp_engine_stop(key.first, key.second);
	dmas_.clear();
	running_ = false;
	standby_ = false;
	if (pmu_)
		pmu_->regs().value(Pmu::AUD_DSP_CORE0_STATUS) = 0;
}

bool Calliope::images_ok()
{
	if (sram_.size() < CalliopeImage::SRAM_BYTES)
		return false;
	const uint8_t *s = sram_.data();
	uint32_t words = get32(s + 8);
	// A word count below 4 is rejected because words - 4 would wrap. The 64-bit multiply keeps a
	// huge count from wrapping past the size check.
	if (get32(s) != CalliopeImage::SRAM_MAGIC || words < 4 || words * 4ull > sram_.size() ||
	    checksum(s + 16, words - 4) != get32(s + 12))
		return false;
	if (get32(s + 0x32000) != CalliopeImage::SRAM2_MAGIC)
		return false;
	version_ = get32(s + 4);
	uint32_t d1, d2;
	if (!read32(0, d1) || !read32(0x280000, d2)) {
		report("the DSP cannot reach its DRAM");
		return false;
	}
	return d1 == CalliopeImage::DRAM_MAGIC && d2 == CalliopeImage::DRAM2_MAGIC;
}

void Calliope::boot_done()
{
	uint32_t size_tx, size_rx;
	// The check only reports a problem. Boot continues either way.
	if (!read32(AP_TO_DSP + RING_SIZE_WORD, size_tx) || !read32(DSP_TO_AP + RING_SIZE_WORD, size_rx) ||
	    size_tx != RING_SIZE || size_rx != RING_SIZE)
		report("queue blocks not set up before the DSP started");
	if (watchdog_)
		events_.push_back(ctx_.clock.schedule_in(1000000, [this] { gic_.raise_watchdog(); }));
	if (no_boot_done_)
		return;
	std::vector<uint32_t> done(8, 0);
	// The boot-done message is 8 words: type 1, command 3 in word 2 and the image version in word
	// 7. A type 1 command 4 message follows, and the PLL-rate reply (type 1 command 9) must arrive
	// within PLL_REPLY_NS.
	done[0] = 1, done[2] = 3, done[7] = version_;
	send_to_ap(done);
	send_to_ap({1, 0, 4});
	events_.push_back(ctx_.clock.schedule_in(PLL_REPLY_NS, [this] {
		if (running_ && !pll_ok_)
			report("no PLL-rate reply");
	}));
}

void Calliope::doorbell()
{
	if (!running_) {
		report("doorbell while the DSP does not run");
		return;
	}
	uint32_t wr = 0;
	read32(AP_TO_DSP + WR_IDX, wr);
	// The ring is reported if the write index equals the one seen at the previous ring, that is,
	// if the AP rang without queueing anything new.
	if (wr == last_db_wr_)
		report("doorbell rung before the slot write index moved");
	last_db_wr_ = wr;
	// At most one serve is pending, so several doorbells within SERVE_NS are handled by a single
	// pass over the queue.
	if (!serve_event_ && !queue_stalls_)
		serve_event_ = ctx_.clock.schedule_in(SERVE_NS, [this] {
			serve_event_ = 0;
			serve();
		});
}

void Calliope::serve()
{
	if (!running_ || queue_stalls_)
		return;
	const uint32_t b = AP_TO_DSP;
	uint32_t rd = 0, wr = 0;
	read32(b + RD_IDX, rd);
	read32(b + WR_IDX, wr);
	// An out-of-range write index abandons the whole pass. The read index stays where it was.
	if (wr >= SLOTS) {
		report("AP slot write index " + std::to_string(wr));
		return;
	}
	while (rd != wr) {
		uint8_t slot[SLOT_BYTES];
		ctx_.memory.read(DRAM_IOVA + b + SLOT0 + rd * SLOT_BYTES, slot);
		uint32_t off = get32(slot + 20);
		// The AP places an entry at the ring's start when fewer than 768 bytes remain.
		uint32_t expect = next_rd_off_ > RING_SIZE - (MSG_BYTES + 4) ? 0 : next_rd_off_;
		if (off != expect)
			report("AP slot " + std::to_string(rd) + " names ring offset " + std::to_string(off) +
			       ", expected " + std::to_string(expect));
		// Slot bytes 16 to 19, 24 to 39 and 48 to 55 must be zero. Bytes 40 to 47 are not checked.
		bool zeros = get32(slot + 16) == 0 && get32(slot + 48) == 0 && get32(slot + 52) == 0;
		for (int i = 24; i < 40; i++)
			zeros &= slot[i] == 0;
		if (!zeros)
			report("AP slot " + std::to_string(rd) + " has bytes set that must be 0");
		uint32_t len = 0;
		read32(b + RING + off % RING_SIZE, len);
		Message m;
		m.at_ns = ctx_.clock.now_ns();
		m.arg0 = get32(slot + 8);
		m.arg1 = get32(slot + 12);
		if (len != MSG_BYTES) {
			report("AP entry at " + std::to_string(off) + " has length " + std::to_string(len));
		} else if (off % RING_SIZE + 4 + MSG_BYTES <= RING_SIZE) {
			uint8_t raw[MSG_BYTES];
			ctx_.memory.read(DRAM_IOVA + b + RING + off + 4, raw);
			for (uint32_t i = 0; i < MSG_WORDS; i++)
				m.w[i] = get32(raw + 4 * i);
		} else {
			report("AP entry at " + std::to_string(off) + " runs past the ring end");
		}
		if (get32(slot) != m.type() || get32(slot + 4) != m.cmd())
			report("AP slot " + std::to_string(rd) + " type/command differ from its entry");
		// Both read positions are published before handle() runs, so messages that handle() sends
		// already see the AP's entry as consumed.
		next_rd_off_ = (off + 4 + MSG_BYTES) % RING_SIZE;
		rd = (rd + 1) % SLOTS;
		write32(b + RING_RD, next_rd_off_);
		write32(b + RD_IDX, rd);
		taken_.push_back(m);
		handle(m);
		// A stop message clears running_. Later slots then stay unread until the DSP is powered
		// again.
		if (!running_)
			return;
	}
}

void Calliope::handle(const Message &m)
{
	uint32_t type = m.type(), cmd = m.cmd();
	// A message joins the set-up sequence when it is type 10, type 1 command 0x60 or 0xA0, or 0x50
	// with word 3 equal to 2. A 0xC1 message joins only while the next expected step is a 0xC1.
	// Later 0xC1 controls are therefore not checked against the list.
	if (type == 10 || (type == 1 && (cmd == 0x60 || cmd == 0xA0 || (cmd == 0x50 && m.w[3] == 2))) ||
	    (type == 1 && cmd == 0xC1 && setup_pos_ < setup_.size() && setup_[setup_pos_].second == 0xC1))
		setup_step(m);
	if (type == 2 || type == 3) {
		if (type == 2 && cmd == 22)
			position_reply(m);
		else
			dma_command(m);
		return;
	}
	if (type != 1)
		return;
	switch (cmd) {
	case 1: // stop
		running_ = false;
		for (auto id : events_)
			ctx_.clock.cancel(id);
		events_.clear();
		// Standby, which writes CORE0_STANDBY into the PMU status, follows STANDBY_NS after the
		// stop unless the knob withholds it.
		if (!no_standby_)
			events_.push_back(ctx_.clock.schedule_in(STANDBY_NS, [this] {
				standby_ = true;
				pmu_->regs().value(Pmu::AUD_DSP_CORE0_STATUS) = Pmu::CORE0_STANDBY;
			}));
		return;
	case 9:
		if (m.w[3] != PLL_AUD0_HZ)
			report("PLL-rate reply " + std::to_string(m.w[3]));
		pll_ok_ = true;
		return;
	case 0x50:
		if (m.w[3] == 0) {
			// Word 3 of 0 ends the call mode. Any other value except 2 is ignored here.
			setup_pos_ = 0; // call mode off: the next call sets up again
			calls_ended_++;
		}
		return;
	case 0xC1:
		// A control message carries 0xAB0C in both word 3 and arg0, and its control id in both
		// arg1 and word 4. The value in word 6 is stored even when the message is malformed.
		if (m.w[3] != 0xAB0C || m.arg0 != 0xAB0C || m.arg1 != m.w[4])
			report("malformed control message");
		controls_[m.w[4]] = m.w[6];
		return;
	}
}

void Calliope::setup_step(const Message &m)
{
	if (setup_pos_ >= setup_.size()) {
		report("call set-up message " + std::to_string(m.type()) + "/" + std::to_string(m.cmd()) +
		       " after the set-up was complete");
		return;
	}
	auto want = setup_[setup_pos_];
	// On a mismatch setup_pos_ does not advance, so the expected message is still awaited.
	if (want.first != m.type() || want.second != m.cmd()) {
		report("call set-up message " + std::to_string(m.type()) + "/" + std::to_string(m.cmd()) + " where " +
		       std::to_string(want.first) + "/" + std::to_string(want.second) + " belongs");
		return;
	}
	setup_pos_++;
}

void Calliope::dma_command(const Message &m)
{
	bool wdma = m.type() == 3;
	unsigned idx = m.index();
	std::string name = std::string(wdma ? "WDMA" : "RDMA") + std::to_string(idx);
	if (m.w[3] != idx || m.arg0 != idx || idx > 7) {
		report(name + ": index words disagree");
		return;
	}
	// Command 18 arriving for a WDMA is ignored before any step checks.
	if (m.cmd() == 18 && wdma)
		return;
	CallDma &d = dmas_[{wdma, idx}];
	// The order per engine is 0 -11-> 1 -20-> 2 -14-> 3 -16-> 4 -17 on-> 5 -17 off-> 6 -15-> 7
	// -12-> 0. A command out of order is reported, but the step still jumps to its target.
	auto order = [&](int from, int to) {
		if (d.step != from)
			report(name + ": command " + std::to_string(m.cmd()) + " in step " + std::to_string(d.step));
		d.step = to;
	};
	switch (m.cmd()) {
	case 11:
		if (!call_set_up())
			report(name + ": opened before the call set-up");
		order(0, 1);
		return;
	case 20:
		order(1, 2);
		d.iova = m.w[4], d.period = m.w[5], d.periods = m.w[6];
		return;
	case 14:
		order(2, 3);
		d.rate = m.w[4], d.bits = m.w[5], d.ch = m.w[6];
		return;
	case 16:
		order(3, 4);
		return;
	case 15:
		order(6, 7);
		return;
	case 12:
		order(7, 0);
		return;
	case 17:
		break;
	default:
		report(name + ": unknown command " + std::to_string(m.cmd()));
		return;
	}
	if (m.w[4] == 0) {
		order(5, 6);
		abox_.dsp_engine_stop(wdma, idx);
		if (!wdma)
			send_to_ap({2, idx, 22, idx, 0, idx, 0});
		return;
	}
	order(4, 5);
	// Questions of an earlier run that the AP let go with its "off" are moot now.
	pos_asked_[idx].clear();
	uint32_t len = d.period * d.periods;
	uint8_t probe[4];
	// The probe reads the first and the last word of the ring, of length period × periods, through
	// the block's bus.
	if (!abox_.bus_read(d.iova, probe) || !abox_.bus_read(d.iova + len - 4, probe))
		report(name + ": its ring at " + std::to_string(d.iova) + " is not mapped");
	d.ring = d.iova;
	// The rings the AP may trace fit in the SRAM after the firmware's images.
	if (rings_in_sram_ && !wdma && idx == 4)
		d.ring = (uint32_t)Abox::SRAM_IOVA + 0x3A000;
	if (rings_in_sram_ && wdma && idx == 2)
		d.ring = (uint32_t)Abox::SRAM_IOVA + 0x3A000 + 0x2000;
	d.written = 0;
	// The first position is due one period from now. For example, a period of 1920 bytes at 2
	// channels × 16 bits is 480 frames, and at 48000 Hz that is 10,000,000 ns.
	d.next_pos_ns = ctx_.clock.now_ns() + 1000000000ull * (d.period / (d.ch * d.bits / 8)) / d.rate;
	abox_.dsp_engine_start(wdma, idx, {d.ring, len, d.period, d.ch, d.bits, d.rate});
	if (!wdma) {
		// The ring is fed before the engine's first tick would consume it. RDMA opens and closes
		// are answered with a type 2 command 22 message whose last word is 1 for on and 0 for off.
		feed_ring(idx == 7);
		send_to_ap({2, idx, 22, idx, 0, idx, 1});
	}
	if (!call_event_)
		call_event_ = ctx_.clock.schedule_in(CALL_TICK_NS, [this] { call_tick(); });
}

void Calliope::position_reply(const Message &m)
{
	// Replies come in the order of the requests, late ones included.
	auto it = pos_asked_.find(m.index());
	// Each reply is matched against the oldest outstanding request for that RDMA. An unknown or
	// exhausted queue is reported and the reply is dropped.
	if (it == pos_asked_.end() || it->second.empty()) {
		report("position reply for RDMA" + std::to_string(m.index()) + " that was not asked for");
		return;
	}
	uint32_t asked = it->second.front().pos;
	it->second.pop_front();
	auto d = dmas_.find({false, m.index()});
	if (d == dmas_.end() || d->second.step < 2)
		return;
	uint32_t len = d->second.period * d->second.periods;
	// The expected reply is half a ring ahead of the asked position. For example, with a ring of
	// 7680 bytes and an asked position of 6000, it is (6000 + 3840) % 7680 = 2160.
	uint32_t expected = (asked + len / 2) % len;
	if (m.w[3] != m.index() || m.w[4] != expected)
		report("position reply " + std::to_string(m.w[4]) + " for RDMA" + std::to_string(m.index()) +
		       ", expected " + std::to_string(expected));
}

int16_t Calliope::far_end(uint64_t frame, unsigned rate, uint64_t hz)
{
	// Exact phase for whole cycles: the 32 kHz and 48 kHz copies agree in time.
	uint64_t phase = frame * hz % rate;
	return (int16_t)std::lround(8192.0 * std::sin(2.0 * M_PI * (double)phase / rate));
}

// Keeps an RDMA's ring filled ahead of the engine: half a ring when
// streaming, the whole ring once per ring length in bursts.
void Calliope::feed_ring(bool rdma7)
{
	auto it = dmas_.find({false, rdma7 ? 7u : 4u});
	// Only RDMA4 and RDMA7 are fed, and only while their engine is running (step 5).
	if (it == dmas_.end() || it->second.step != 5)
		return;
	CallDma &d = it->second;
	// Control 122 set to 0 stops feeding RDMA7. A control that was never set leaves feeding on.
	if (rdma7 && controls_.count(122) && controls_[122] == 0)
		return; // the AP plays its own tone there
	if (!rdma7 && downlink_held_)
		return;
	unsigned frame_bytes = d.ch * d.bits / 8;
	uint64_t ring_frames = d.period * d.periods / frame_bytes;
	uint64_t played = abox_.dma_consumed(false, rdma7 ? 7 : 4) / frame_bytes;
	uint64_t target;
	if (!rdma7 && downlink_bursts_) {
		// The next whole ring, once the engine has started on the current one.
		if (d.written > played + ring_frames / 2 || (d.written && played < d.written - ring_frames))
			return;
		target = d.written + ring_frames;
	} else {
		// In streaming mode, when the engine is ahead of the feed, the feed skips forward. It then
		// keeps the written frames at played + half a ring. For example, with 1920 ring frames and
		// 100 played, the target is 1060.
		if (d.written < played)
			d.written = played;
		target = played + ring_frames / 2;
	}
	if (target <= d.written)
		return;
	std::vector<uint8_t> buf;
	for (uint64_t f = d.written; f < target; f++) {
		int16_t s = far_end(f, d.rate, far_end_hz_);
		for (unsigned c = 0; c < d.ch; c++) {
			if (d.bits == 16) {
				buf.push_back((uint8_t)s);
				buf.push_back((uint8_t)(s >> 8));
			} else {
				// A 32-bit sample is the 16-bit tone placed in the upper half, with zeros below.
				uint32_t w = (uint32_t)(int32_t)s << 16;
				for (int i = 0; i < 4; i++)
					buf.push_back((uint8_t)(w >> (8 * i)));
			}
		}
	}
	// The frames are written at their position modulo the ring, in pieces split wherever the ring
	// end wraps to its start.
	uint64_t off = d.written % ring_frames * frame_bytes, len = ring_frames * frame_bytes;
	for (size_t done = 0; done < buf.size();) {
		size_t piece = std::min<size_t>(buf.size() - done, len - off);
		abox_.bus_write(d.ring + off, std::span<const uint8_t>(&buf[done], piece));
		done += piece;
		off = (off + piece) % len;
	}
	d.written = target;
}

void Calliope::call_tick()
{
	call_event_ = 0;
	if (!running_)
		return;
	bool any = false;
	uint64_t now = ctx_.clock.now_ns();
	for (auto &[key, d] : dmas_) {
		if (d.step != 5)
			continue;
		any = true;
		if (now < d.next_pos_ns)
			continue;
		unsigned frame_bytes = d.ch * d.bits / 8;
		// next_pos_ns advances by exactly one period rather than to now, so late ticks do not
		// drift the schedule.
		d.next_pos_ns += 1000000000ull * (d.period / frame_bytes) / d.rate;
		uint32_t len = d.period * d.periods;
		uint32_t pos = (uint32_t)(abox_.dma_consumed(key.first, key.second) % len);
		if (!key.first) {
			auto &asked = pos_asked_[key.second];
			// The oldest request is reported and dropped once it has waited longer than
			// POS_REPLY_NS, so one missing reply is reported once.
			if (!asked.empty() && now - asked.front().at_ns > POS_REPLY_NS) {
				report("no position reply for RDMA" + std::to_string(key.second));
				asked.pop_front();
			}
		}
		// This type 2 command 18 message is what send_to_ap records as a request that the AP must
		// answer with position + len/2.
		send_to_ap({key.first ? 3u : 2u, key.second, 18, key.second, 0, key.second, pos});
	}
	feed_ring(false);
	feed_ring(true);
	// The tick stops rescheduling when no engine is in step 5. The next engine start schedules it
	// again.
	if (any)
		call_event_ = ctx_.clock.schedule_in(CALL_TICK_NS, [this] { call_tick(); });
}

bool Calliope::gateway_applied()
{
	// The gateway counts as applied when bits 7:4 of ROUTE1 equal 3.
	bool on = ((abox_.sfr().value(Abox::ROUTE1) >> 4) & 0xF) == 3;
	// The uplink switches source at once: what the old one left behind is gone.
	if (on != ul_from_gateway_)
		ul_fifo_.clear();
	ul_from_gateway_ = on;
	return on;
}

void Calliope::mic_frames(std::span<const int32_t> words, unsigned frames, unsigned slots)
{
	if (!abox_.dma_running(true, 2) || gateway_applied())
		return;
	// Only slot 0 of each frame feeds the uplink.
	for (unsigned f = 0; f < frames; f++)
		ul_fifo_.push_back(words[(size_t)f * slots]);
}

void Calliope::drain_engine(unsigned rdma, std::span<const int32_t> words, unsigned frames, unsigned ch)
{
	// The uplink gateway: NSRC1 takes RDMA6 instead of the microphones.
	if (rdma != 6 || !abox_.dma_running(true, 2) || !gateway_applied())
		return;
	// Only channel 0 of each RDMA6 frame feeds the uplink.
	for (unsigned f = 0; f < frames; f++)
		ul_fifo_.push_back(words[(size_t)f * ch]);
}

void Calliope::fill_engine(unsigned wdma, std::vector<int32_t> &words, unsigned frames, unsigned ch)
{
	if (wdma != 2)
		return;
	gateway_applied();
	// 48 kHz in, 32 kHz out: every output frame moves the input on by one and a half.
	size_t used = 0;
	for (unsigned f = 0; f < frames; f++) {
		int32_t s = used < ul_fifo_.size() ? ul_fifo_[used] : 0;
		for (unsigned c = 0; c < ch; c++)
			words[(size_t)f * ch + c] = s;
		uplink_.push_back((int16_t)(s >> 16));
		// Each output frame adds 3 to the accumulator and consumes its half, so consumption runs
		// 1, 2, 1, 2 input samples: 2 output frames use 3 inputs. When the FIFO is empty the
		// output is 0.
		ul_acc_ += 3;
		used += ul_acc_ / 2;
		ul_acc_ %= 2;
	}
	ul_fifo_.erase(ul_fifo_.begin(), ul_fifo_.begin() + (ptrdiff_t)std::min(used, ul_fifo_.size()));
	// A source far ahead of the call loses its oldest samples, not the call its timing.
	if (ul_fifo_.size() > 4800)
		ul_fifo_.erase(ul_fifo_.begin(), ul_fifo_.end() - 4800);
}

void Calliope::send_to_ap(std::vector<uint32_t> words, uint32_t length)
{
	// A type 2 command 18 message is recorded as an outstanding position request, keyed by its
	// RDMA index in word 1, with the position from word 6.
	if (words.size() > 6 && words[0] == 2 && words[2] == 18)
		pos_asked_[words[1]].push_back({ctx_.clock.now_ns(), words[6]});
	if (words.size() > MSG_WORDS)
		words.resize(MSG_WORDS);
	outbox_.push_back({std::move(words), length});
	flush_outbox();
}

void Calliope::flush_outbox()
{
	const uint32_t b = DSP_TO_AP;
	while (running_ && !outbox_.empty()) {
		Outgoing &o = outbox_.front();
		// A length of 0 means the byte count of the words themselves.
		uint32_t len = o.length ? o.length : (uint32_t)o.words.size() * 4;
		uint32_t rd = 0, wr = 0, rd_off = 0, wr_off = 0;
		read32(b + RD_IDX, rd);
		read32(b + WR_IDX, wr);
		read32(b + RING_RD, rd_off);
		read32(b + RING_WR, wr_off);
		wr %= SLOTS;
		uint32_t need = len + 4;
		uint32_t at = wr_off;
		bool room;
		// The entry takes length + 4 bytes. It must either fit before a read offset that lies
		// ahead, or fit before the ring end, or else go to offset 0 when the read offset is beyond
		// it. The comparisons are strict, so the write offset never catches up to the read offset.
		if (rd_off > wr_off)
			room = rd_off - wr_off > need;
		else if (wr_off + need <= RING_SIZE)
			room = true;
		else
			at = 0, room = rd_off > need;
		// A full slot ring, where the next write index would equal the read index, also defers the
		// message. A deferred message keeps its place at the front of the queue.
		if ((wr + 1) % SLOTS == rd % SLOTS || !room) {
			// The AP drains at its next interrupt; try again in a millisecond.
			events_.push_back(ctx_.clock.schedule_in(1000000, [this] { flush_outbox(); }));
			return;
		}
		std::vector<uint8_t> entry(4 + std::max<size_t>(len, o.words.size() * 4), 0);
		put32(entry, 0, len);
		for (size_t i = 0; i < o.words.size(); i++)
			put32(entry, 4 + 4 * i, o.words[i]);
		size_t n = std::min<size_t>(entry.size(), RING_SIZE - at);
		ctx_.memory.write(DRAM_IOVA + b + RING + at, std::span<const uint8_t>(entry.data(), n));
		std::vector<uint8_t> slot(SLOT_BYTES, 0);
		put32(slot, 0, o.words.empty() ? 0 : o.words[0]);
		put32(slot, 4, o.words.size() > 2 ? o.words[2] : 0);
		put32(slot, 20, at);
		// The stamp is now × 13 / 500, so 1000 ns gives 26. Its low and high 32 bits go to slot
		// bytes 40 and 44.
		uint64_t stamp = ctx_.clock.now_ns() * 13 / 500;
		put32(slot, 40, (uint32_t)stamp);
		put32(slot, 44, (uint32_t)(stamp >> 32));
		ctx_.memory.write(DRAM_IOVA + b + SLOT0 + wr * SLOT_BYTES, slot);
		write32(b + RING_WR, (at + need) % RING_SIZE);
		uint32_t next = (wr + 1) % SLOTS;
		// The knob corrupts exactly one write index by adding 2 × SLOTS and then clears itself.
		if (bad_write_index_) {
			next += 2 * SLOTS;
			bad_write_index_ = false;
		}
		write32(b + WR_IDX, next);
		outbox_.erase(outbox_.begin());
		// Each message sent raises its own SGI 15 towards the AP.
		gic_.raise_sgi_to_ap();
	}
}

} // namespace vesk::hw
