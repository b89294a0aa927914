/*
 * Models the AP's side of the ABOX interrupt controller on two register blocks. Hooks installed in
 * the constructor turn enable, mask, acknowledge, EOI and software-interrupt writes into changes
 * of the pending and active sets, and each such change ends in update(), which recomputes the
 * level of the AP line. The DSP side adds pending interrupts through raise_sgi_to_ap() and
 * raise_watchdog(). An AP read of GICC_IAR moves the best candidate from pending to active, and
 * the EOI write retires it. A knob can force one spurious assertion that lasts until the next
 * acknowledge.
 */
#include "abox_gic.h"

#include <cstdio>

namespace vesk::hw {

namespace {

std::string hex(uint32_t v)
{
	// The formatted text is eleven characters including the terminator ("0x", eight digits, NUL),
	// so the 16-byte buffer always holds it.
	char buf[16];
	std::snprintf(buf, sizeof(buf), "0x%08x", v);
	return buf;
}

std::vector<RegisterInfo> dist_table()
{
	// The 5 enable words of 32 bits cover ids 0 to 159. So do the 40 priority words and the 40
	// target words, each of which packs four one-byte fields.
	std::vector<RegisterInfo> t;
	t.push_back({.name = "GICD_CTLR", .offset = AboxGic::GICD_CTLR});
	for (uint32_t i = 0; i < 4; i++)
		t.push_back({.name = "GICD_IGROUPR" + std::to_string(i), .offset = AboxGic::GICD_IGROUPR + 4 * i});
	for (uint32_t i = 0; i < 5; i++) {
		t.push_back({.name = "GICD_ISENABLER" + std::to_string(i), .offset = AboxGic::GICD_ISENABLER + 4 * i});
		t.push_back({.name = "GICD_ICENABLER" + std::to_string(i), .offset = AboxGic::GICD_ICENABLER + 4 * i});
	}
	for (uint32_t i = 0; i < 40; i++)
		t.push_back({.name = "GICD_IPRIORITYR" + std::to_string(i), .offset = AboxGic::GICD_IPRIORITYR + 4 * i});
	for (uint32_t i = 0; i < 40; i++)
		t.push_back({.name = "GICD_ITARGETSR" + std::to_string(i), .offset = AboxGic::GICD_ITARGETSR + 4 * i});
	t.push_back({.name = "GICD_SGIR", .offset = AboxGic::GICD_SGIR, .write_only = true});
	return t;
}

} // namespace

AboxGic::AboxGic(ModelContext &ctx, Knobs &knobs)
	: ctx_(ctx), dist_("abox-gicd", 0x1000, dist_table(), &ctx.checker),
	  cpu_("abox-gicc", 0x2000,
	       {
		       {.name = "GICC_CTLR", .offset = GICC_CTLR},
		       {.name = "GICC_PMR", .offset = GICC_PMR},
		       {.name = "GICC_IAR", .offset = GICC_IAR, .ro = ~0u},
		       {.name = "GICC_EOIR", .offset = GICC_EOIR, .write_only = true},
		       {.name = "GICC_DIR", .offset = GICC_DIR, .write_only = true},
	       },
	       &ctx.checker)
{
	knobs.define("spurious_irq", &spurious_irq_, "the ABOX GIC raises its AP line once with nothing pending",
		     [this] {
			     spurious_pending_ = spurious_irq_;
			     update();
		     });
	// A read of GICC_IAR returns whatever acknowledge() returns, so every read performs an
	// acknowledge.
	cpu_.reg(GICC_IAR).info.post_read = [this](Register &, uint32_t) { return acknowledge(); };
	cpu_.reg(GICC_EOIR).info.post_write = [this](Register &, uint32_t v) { end_of_interrupt(v); };
	cpu_.reg(GICC_DIR).info.post_write = [this](Register &r, uint32_t v) {
		// Deactivation by the EOI write already happened (EOImode 0); only a stray one is wrong.
		if ((v & 0x3FF) >= 16)
			cpu_.report("deactivate of " + std::to_string(v & 0x3FF) + " that is no SGI");
		(void)r;
	};
	cpu_.reg(GICC_CTLR).info.post_write = [this](Register &, uint32_t) { update(); };
	dist_.reg(GICD_CTLR).info.post_write = [this](Register &, uint32_t) { update(); };
	dist_.reg(GICD_SGIR).info.post_write = [this](Register &, uint32_t v) { sgir_write(v); };
	for (uint32_t i = 0; i < 5; i++) {
		uint32_t set = GICD_ISENABLER + 4 * i, clr = GICD_ICENABLER + 4 * i;
		// A write to a set-enable word only adds bits, because the stored value becomes old |
		// written. Writing 0 therefore changes nothing.
		dist_.reg(set).info.pre_write = [this, set](Register &, uint32_t v) { return dist_.value(set) | v; };
		// Any write to enable word 2, the word that holds id 94, runs the set-up check, whichever
		// bits the write sets.
		dist_.reg(set).info.post_write = [this, i](Register &, uint32_t) {
			if (i == SPI_WATCHDOG / 32)
				check_init();
			update();
		};
		// A clear-enable write removes the written bits from the set-enable word and copies the
		// result into the clear-enable word, so both words read back the current enables.
		dist_.reg(clr).info.post_write = [this, set, clr](Register &, uint32_t v) {
			dist_.value(set) &= ~v;
			dist_.value(clr) = dist_.value(set);
			update();
		};
	}
	// SGIs are always enabled.
	dist_.reg(GICD_ISENABLER).info.reset = 0xFFFF;
	// This call comes after the hooks and reset values are in place, so the SGI enables (0xFFFF)
	// are applied from the start.
	reset();
}

void AboxGic::reset()
{
	dist_.reset();
	cpu_.reset();
	pending_.clear();
	active_.clear();
	update();
}

unsigned AboxGic::priority(unsigned id) const
{
	auto &d = const_cast<RegisterBlock &>(dist_);
	// Each priority word holds four ids, one byte each. For example, id 94 reads word 0x400 + 92
	// and shifts right by 16.
	return d.value(GICD_IPRIORITYR + (id & ~3u)) >> (8 * (id % 4)) & 0xFF;
}

// The DSP firmware shares this controller: it expects the AP's interface
// set up exactly so by the time the AP enables its watchdog interrupt.
void AboxGic::check_init()
{
	auto expect = [this](RegisterBlock &b, uint32_t off, uint32_t want) {
		if (b.value(off) != want)
			b.report(b.reg(off).info.name + " is " + hex(b.value(off)) + " when interrupt 94 is enabled (" +
				 hex(want) + " expected)");
	};
	expect(cpu_, GICC_PMR, 0xFF);
	expect(cpu_, GICC_CTLR, 3);
	expect(dist_, GICD_CTLR, 1);
	for (uint32_t i = 0; i < 4; i++)
		expect(dist_, GICD_IGROUPR + 4 * i, 0);
	for (uint32_t i = 0; i < 40; i++)
		expect(dist_, GICD_IPRIORITYR + 4 * i, 0x10101010);
	// For id 94 the target byte is bits 23:16 of word 0x800 + 92, and it must equal 1 << 2 = 4.
	uint32_t t = dist_.value(GICD_ITARGETSR + (SPI_WATCHDOG & ~3u));
	if ((t >> 8 * (SPI_WATCHDOG % 4) & 0xFF) != 1u << AP_CPU)
		dist_.report("interrupt 94 targets " + hex(t >> 8 * (SPI_WATCHDOG % 4) & 0xFF) + ", not the AP's interface");
}

bool AboxGic::enabled_for_ap(unsigned id) const
{
	auto &d = const_cast<RegisterBlock &>(dist_);
	// For example, id 94 tests bit 30 of enable word 2.
	if (!(d.value(GICD_ISENABLER + 4 * (id / 32)) & (1u << (id % 32))))
		return false;
	// Only priorities above the interface's mask (lower values) are signalled.
	if (priority(id) >= (const_cast<RegisterBlock &>(cpu_).value(GICC_PMR) & 0xFF))
		return false;
	// SGIs skip the target check. SPIs need the AP interface's bit, bit 2, set in their target
	// byte.
	if (id < 16)
		return true;
	uint32_t target = d.value(GICD_ITARGETSR + (id & ~3u)) >> (8 * (id % 4)) & 0xFF;
	return target & (1u << AP_CPU);
}

void AboxGic::update()
{
	// The line needs bit 0 set in both the interface's and the distributor's control register. A
	// pending spurious interrupt drives the line regardless of either.
	bool on = (cpu_.value(GICC_CTLR) & 1) && (dist_.value(GICD_CTLR) & 1);
	bool want = false;
	if (on) {
		for (unsigned id : pending_)
			if (!active_.count(id) && enabled_for_ap(id))
				want = true;
	}
	line_.set_level(want || spurious_pending_);
}

void AboxGic::raise_sgi_to_ap()
{
	pending_.insert(SGI_IPC);
	update();
}

void AboxGic::raise_watchdog()
{
	pending_.insert(SPI_WATCHDOG);
	update();
}

uint32_t AboxGic::acknowledge()
{
	// The first read consumes a forced spurious interrupt and also clears the knob, so it fires
	// only once. Real pending interrupts are left untouched by that read.
	if (spurious_pending_) {
		spurious_pending_ = false;
		spurious_irq_ = false;
		update();
		return SPURIOUS;
	}
	if (!(cpu_.value(GICC_CTLR) & 1) || !(dist_.value(GICD_CTLR) & 1))
		return SPURIOUS;
	// The highest priority (lowest value) wins; among equals the lowest id.
	unsigned id = SPURIOUS;
	// pending_ iterates in ascending id order and the priority comparison is strict, so on a tie
	// the lower id keeps its place.
	for (unsigned p : pending_)
		if (!active_.count(p) && enabled_for_ap(p) && (id == SPURIOUS || priority(p) < priority(id)))
			id = p;
	if (id == SPURIOUS)
		return SPURIOUS;
	// Moving the id into active_ stops it from holding the line, so the line drops until some
	// other interrupt qualifies.
	pending_.erase(id);
	active_.insert(id);
	update();
	// An SGI carries its source CPU in bits 12:10.
	return id < 16 ? (DSP_CPU << 10 | id) : id;
}

void AboxGic::end_of_interrupt(uint32_t v)
{
	unsigned id = v & 0x3FF;
	// Only the low ten bits name the interrupt. An EOI for an id that is not active is reported
	// and is not counted in eois().
	if (!active_.erase(id)) {
		cpu_.report("EOI of " + std::to_string(id) + ", which is not active");
		return;
	}
	eois_++;
	update();
}

void AboxGic::sgir_write(uint32_t v)
{
	unsigned id = v & 0xF;
	unsigned targets = v >> 16 & 0xFF;
	unsigned filter = v >> 24 & 0x3;
	// Exactly one form reaches the DSP: SGI 15, filter 0 and a target list of only CPU 0, which is
	// the value 0x0001000F. Any other write is reported and dropped.
	if (id != SGI_IPC || filter != 0 || targets != (1u << DSP_CPU)) {
		dist_.report("software interrupt " + hex(v) + " reaches no one the DSP listens to");
		return;
	}
	if (on_doorbell)
		on_doorbell();
}

} // namespace vesk::hw
