#include "calliope.h"

#include "pmu/pmu.h"

#include <cstring>

namespace vesk::hw {

namespace {

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v)
{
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
	for (size_t off = 16; off < b.size(); off += 4)
		put32(b, off, (uint32_t)(off * 2654435761u));
	put32(b, COMPAT_OFFSET, COMPAT_WORD);
	put32(b, 0, SRAM_MAGIC);
	put32(b, 4, VERSION);
	put32(b, 8, (uint32_t)(b.size() / 4));
	put32(b, 12, checksum(&b[16], b.size() / 4 - 4));
	return b;
}

std::vector<uint8_t> CalliopeImage::tagged(uint32_t magic, size_t bytes)
{
	std::vector<uint8_t> b(bytes);
	for (size_t off = 4; off + 4 <= b.size(); off += 4)
		put32(b, off, (uint32_t)(off ^ magic));
	put32(b, 0, magic);
	return b;
}

Calliope::Calliope(ModelContext &ctx, Knobs &knobs, AboxGic &gic, std::vector<uint8_t> &sram)
	: ctx_(ctx), gic_(gic), sram_(sram)
{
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
	pmu_->regs().value(Pmu::AUD_DSP_CORE0_STATUS) = 0x1;
	if (!misc_con || (misc_con() & 1) == 0)
		report("DSP powered with MISC_CON clear");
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
	if (!read32(AP_TO_DSP + RING_SIZE_WORD, size_tx) || !read32(DSP_TO_AP + RING_SIZE_WORD, size_rx) ||
	    size_tx != RING_SIZE || size_rx != RING_SIZE)
		report("queue blocks not set up before the DSP started");
	if (watchdog_)
		events_.push_back(ctx_.clock.schedule_in(1000000, [this] { gic_.raise_watchdog(); }));
	if (no_boot_done_)
		return;
	std::vector<uint32_t> done(8, 0);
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
	if (wr == last_db_wr_)
		report("doorbell rung before the slot write index moved");
	last_db_wr_ = wr;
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
		next_rd_off_ = (off + 4 + MSG_BYTES) % RING_SIZE;
		rd = (rd + 1) % SLOTS;
		write32(b + RING_RD, next_rd_off_);
		write32(b + RD_IDX, rd);
		taken_.push_back(m);
		handle(m);
		if (!running_)
			return;
	}
}

void Calliope::handle(const Message &m)
{
	switch (m.type()) {
	case 1:
		switch (m.cmd()) {
		case 1: // stop
			running_ = false;
			for (auto id : events_)
				ctx_.clock.cancel(id);
			events_.clear();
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
		case 0xC1:
			if (m.w[3] != 0xAB0C || m.arg0 != 0xAB0C || m.arg1 != m.w[4])
				report("malformed control message");
			controls_[m.w[4]] = m.w[6];
			return;
		}
		return;
	}
}

void Calliope::send_to_ap(std::vector<uint32_t> words, uint32_t length)
{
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
		if (rd_off > wr_off)
			room = rd_off - wr_off > need;
		else if (wr_off + need <= RING_SIZE)
			room = true;
		else
			at = 0, room = rd_off > need;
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
		uint64_t stamp = ctx_.clock.now_ns() * 13 / 500;
		put32(slot, 40, (uint32_t)stamp);
		put32(slot, 44, (uint32_t)(stamp >> 32));
		ctx_.memory.write(DRAM_IOVA + b + SLOT0 + wr * SLOT_BYTES, slot);
		write32(b + RING_WR, (at + need) % RING_SIZE);
		uint32_t next = (wr + 1) % SLOTS;
		if (bad_write_index_) {
			next += 2 * SLOTS;
			bad_write_index_ = false;
		}
		write32(b + WR_IDX, next);
		outbox_.erase(outbox_.begin());
		gic_.raise_sgi_to_ap();
	}
}

} // namespace vesk::hw
