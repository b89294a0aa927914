/*
 * Models the audio clock unit as a register block whose table gives each word its reset value,
 * read-only bits and write hooks. The hooks drive PLL lock and divider busy time through the
 * shared clock. Knobs seed the Q-channel and option words with the bootloader's values, and seed
 * them again whenever the knob changes. A trace hook power-cycles the block on the first write
 * after the PLL is disabled. The rate getters derive frequencies from the stored words, and
 * on_clock_change tells the ports whenever lock or a divider settles.
 */
#include "cmu_aud.h"

#include <cstdio>

namespace vesk::hw {

namespace {

// Reset values of the Q-channel words: what a power cycle leaves.
constexpr uint32_t QCH_RESET = 0x00000006;

} // namespace

CmuAud::CmuAud(ModelContext &ctx, Knobs &knobs) : ctx_(ctx), regs_("cmu_aud", 0x4000, table(), &ctx.checker)
{
	knobs.define("pll_never_locks", &pll_never_locks_, "PLL_AUD0 never reports lock");
	knobs.define("divider_stuck", &divider_stuck_, "CMU_AUD dividers stay busy after a write");
	// Changing this knob rewrites all 26 Q-channel words at once; it does not wait for a reset.
	knobs.define("qch_boot", &qch_boot_, "seed of the Q-channel words the bootloader left",
		     [this] { for (size_t i = 0; i < QCH.size(); i++) regs_.value(QCH[i]) = boot_qch(i); });
	knobs.define("option_boot", &option_boot_, "CMU_AUD option word the bootloader left",
		     [this] { regs_.value(OPTION) = (uint32_t)option_boot_; });
	for (size_t i = 0; i < QCH.size(); i++)
		regs_.value(QCH[i]) = boot_qch(i);
	regs_.value(OPTION) = (uint32_t)option_boot_;
	// The AUD domain is off while PLL_AUD0 is: the first write after that
	// finds every word at its reset value.
	regs_.trace = [this](const RegisterAccess &a) {
		// domain_off_ starts true, so the very first write after construction also returns the
		// bootloader's Q-channel and option words to their table reset values. The flag is cleared
		// first so that the reset happens only once. Only pll_write sets it again, when the enable
		// bit goes low.
		if (a.write && domain_off_) {
			domain_off_ = false;
			power_cycle();
		}
	};
}

std::vector<RegisterInfo> CmuAud::table()
{
	std::vector<RegisterInfo> t;
	t.push_back({.name = "PLL_AUD0_LOCKTIME", .offset = PLL_LOCKTIME, .reset = 0});
	t.push_back({.name = "USER_MUX", .offset = 0x0100, .reset = 0x10});
	// LOCKED is read-only to software. Only pll_write and the lock event set or clear it.
	t.push_back({.name = "PLL_AUD0_CON0", .offset = PLL_CON0, .reset = 0x002D0100, .ro = PLL_LOCKED,
		     .post_write = [this](Register &, uint32_t v) { pll_write(v); }});
	t.push_back({.name = "PLL_AUD0_CON3", .offset = PLL_CON3, .reset = 0});
	t.push_back({.name = "OPTION", .offset = OPTION, .reset = 0});
	t.push_back({.name = "CPU_MUX", .offset = 0x1000, .reset = 0});
	t.push_back({.name = "CLK_CON_100C", .offset = 0x100C, .reset = 0x1});
	t.push_back({.name = "CLK_CON_1010", .offset = 0x1010, .reset = 0x1});
	for (uint32_t off : {0x1800u, 0x1804u, 0x1808u, 0x180Cu, 0x1828u, 0x182Cu, 0x1830u}) {
		char name[16];
		std::snprintf(name, sizeof(name), "DIV_%04X", off);
		// BUSY is read-only. This hook only reports a write that lands while the previous one is
		// still settling; it passes the value through unchanged.
		t.push_back({.name = name, .offset = off, .reset = 0, .ro = DIV_BUSY,
			     .pre_write = [this](Register &r, uint32_t v) {
				     if (r.value & DIV_BUSY)
					     regs_.report("divider " + r.info.name + " written while busy");
				     return v;
			     },
			     .post_write = [this](Register &r, uint32_t v) { divider_write(r, v); }});
	}
	for (size_t i = 0; i < QCH.size(); i++) {
		char name[16];
		std::snprintf(name, sizeof(name), "QCH_%04X", QCH[i]);
		t.push_back({.name = name, .offset = QCH[i], .reset = QCH_RESET});
	}
	return t;
}

uint32_t CmuAud::boot_qch(size_t i) const
{
	// The product is computed in 64 bits and truncated to the low 32, so every index gets its own
	// value from one seed.
	return (uint32_t)(qch_boot_ * 0x9E3779B1u + i * 0x01010101u);
}

void CmuAud::power_cycle()
{
	// Everything but the PLL control word, which the write that follows sets.
	uint32_t pll = regs_.value(PLL_CON0);
	regs_.reset();
	regs_.value(PLL_CON0) = pll;
}

void CmuAud::check_setup()
{
	// Words whose effect is on clocks the model does not follow: the values the power-up prescribes.
	static constexpr struct {
		uint32_t offset, mask, value;
	} want[] = {{PLL_LOCKTIME, ~0u, 0x96},	     {0x1804, 0xFFFF, 6},   {0x1808, 0xFFFF, 2},
		    {DIV_AUDIF, 0xFFFF, 15}, {0x180C, 0xFFFF, 5}, {0x100C, ~0u, 0}, {0x1010, ~0u, 0}};
	// Divider entries mask to the 16-bit field, so a BUSY bit left set by a recent write causes no
	// report. The other entries compare the whole word.
	for (const auto &w : want) {
		Register &r = regs_.reg(w.offset);
		if ((r.value & w.mask) != w.value) {
			char buf[96];
			std::snprintf(buf, sizeof(buf), "%s is 0x%x while the audio clocks run (0x%x expected)",
				      r.info.name.c_str(), r.value & w.mask, w.value);
			regs_.report(buf);
		}
	}
}

void CmuAud::pll_write(uint32_t v)
{
	Register &r = regs_.reg(PLL_CON0);
	// Disabling drops lock at once and cancels any pending lock. It also marks the domain off, so
	// the next write to any register power-cycles the block.
	if (!(v & PLL_ENABLE)) {
		locked_ = false;
		if (lock_event_)
			ctx_.clock.cancel(lock_event_);
		lock_event_ = 0;
		r.value &= ~PLL_LOCKED;
		domain_off_ = true;
	} else if (!locked_ && !lock_event_) {
		if (pll_never_locks_)
			return;
		lock_event_ = ctx_.clock.schedule_in(PLL_LOCK_NS, [this] {
			lock_event_ = 0;
			locked_ = true;
			regs_.reg(PLL_CON0).value |= PLL_LOCKED;
			if (on_clock_change)
				on_clock_change();
		});
	}
	// Puts LOCKED back into the stored value whatever the written word held, because the PLL stays
	// locked across writes that keep it enabled.
	if (locked_)
		r.value |= PLL_LOCKED;
	if (on_clock_change)
		on_clock_change();
}

void CmuAud::divider_write(Register &r, uint32_t v)
{
	// Keeps only the 16-bit divider field and drops any upper bits written, then marks the divider
	// busy.
	r.value = (v & 0xFFFF) | DIV_BUSY;
	if (divider_stuck_)
		return;
	uint32_t off = r.info.offset;
	// This event is not kept, so a second write within DIV_BUSY_NS (2 us) gets its BUSY bit
	// cleared by the first write's event.
	ctx_.clock.schedule_in(DIV_BUSY_NS, [this, off] {
		regs_.reg(off).value &= ~DIV_BUSY;
		if (on_clock_change)
			on_clock_change();
	});
}

uint64_t CmuAud::pll_hz() const
{
	uint32_t con0 = const_cast<RegisterBlock &>(regs_).value(PLL_CON0);
	// Returns 0 when the PLL is unlocked or its output is not selected. It also returns 0 when the
	// masked P/M/S fields or the CON3 fraction word differ from the single modelled setting.
	if (!locked_ || !(con0 & PLL_SELECT))
		return 0;
	// Other P/M/S or fraction words would give another rate; only these are modelled.
	if ((con0 & 0x03FF3F07) != (0x802D0110 & 0x03FF3F07) ||
	    const_cast<RegisterBlock &>(regs_).value(PLL_CON3) != 0x5EFF)
		return 0;
	return PLL_HZ;
}

uint64_t CmuAud::audif_hz() const
{
	uint32_t div = const_cast<RegisterBlock &>(regs_).value(DIV_AUDIF) & 0xFFFF;
	// The divider divides by its field plus one. For example, a field of 15 gives 1179648000 / 16
	// = 73728000 Hz, and any zero PLL rate passes through as 0.
	return pll_hz() / (div + 1);
}

uint64_t CmuAud::uaif_bclk_hz(unsigned port) const
{
	uint32_t div = const_cast<RegisterBlock &>(regs_).value(port ? DIV_UAIF1 : DIV_UAIF0) & 0xFFFF;
	// Port 0 uses DIV_UAIF0 and any other port uses DIV_UAIF1. A field of 23 on top of 73728000 Hz
	// gives 73728000 / 24 = 3072000 Hz.
	return audif_hz() / (div + 1);
}

} // namespace vesk::hw
