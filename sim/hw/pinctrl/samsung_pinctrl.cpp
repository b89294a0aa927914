// Exynos pin controller block (see samsung_pinctrl.h).
#include "samsung_pinctrl.h"

#include <stdexcept>

namespace vesk::hw {

// Picks the bank list by the block's physical base address; any other base gives no banks and so
// an empty register table. Bank offsets step by 0x20 and EINT offsets by 4, one EINT word per
// bank.
std::vector<SamsungPinctrl::Bank> SamsungPinctrl::exynos9820_banks(uint64_t base)
{
	switch (base) {
	case 0x15850000: // alive: the banks whose interrupts can wake the SoC
		// gpq0 has no external interrupts (-1), so table() gives it only its six pin registers and
		// detect() never latches pending bits for it.
		return {{"gpa0", 8, 0x000, 0x00}, {"gpa1", 8, 0x020, 0x04}, {"gpa2", 8, 0x040, 0x08},
			{"gpa3", 8, 0x060, 0x0c}, {"gpa4", 8, 0x080, 0x10}, {"gpq0", 2, 0x0a0, -1}};
	case 0x10430000:
		return {{"gpg0", 8, 0x000, 0x00}, {"gpg1", 8, 0x020, 0x04}, {"gpg2", 8, 0x040, 0x08},
			{"gpc0", 8, 0x060, 0x0c}, {"gpc1", 8, 0x080, 0x10}, {"gpp0", 8, 0x0a0, 0x14},
			{"gpp1", 8, 0x0c0, 0x18}, {"gpp2", 8, 0x0e0, 0x1c}};
	default:
		return {};
	}
}

// Each bank gets six pin registers at its own offset, and a bank with an EINT offset also gets
// five interrupt registers. For gpa1 (offset 0x020, EINT 0x04): DAT at 0x024, EINT CON at 0x704,
// FLTCON0/1 at 0x808/0x80c, MASK at 0x904 and PEND at 0xa04.
std::vector<RegisterInfo> SamsungPinctrl::table(const std::vector<Bank> &banks)
{
	std::vector<RegisterInfo> t;
	for (const Bank &b : banks) {
		const std::string &n = b.name;
		t.push_back({.name = n + "_CON", .offset = b.offset + CON});
		t.push_back({.name = n + "_DAT", .offset = b.offset + DAT});
		t.push_back({.name = n + "_PUD", .offset = b.offset + PUD});
		t.push_back({.name = n + "_DRV", .offset = b.offset + DRV});
		t.push_back({.name = n + "_CONPDN", .offset = b.offset + CON_PDN});
		t.push_back({.name = n + "_PUDPDN", .offset = b.offset + PUD_PDN});
		if (b.eint_offset < 0)
			continue;
		uint32_t e = (uint32_t)b.eint_offset;
		t.push_back({.name = "EINT_" + n + "_CON", .offset = EINT_CON + e});
		// FLTCON takes two words per bank, so the EINT offset is doubled here.
		t.push_back({.name = "EINT_" + n + "_FLTCON0", .offset = EINT_FLTCON + 2 * e});
		t.push_back({.name = "EINT_" + n + "_FLTCON1", .offset = EINT_FLTCON + 2 * e + 4});
		// MASK resets to all ones, so every external interrupt starts masked. PEND is
		// write-one-to-clear.
		t.push_back({.name = "EINT_" + n + "_MASK", .offset = EINT_MASK + e, .reset = 0xffffffff});
		t.push_back({.name = "EINT_" + n + "_PEND", .offset = EINT_PEND + e, .w1c = 0xffffffff});
	}
	return t;
}

// regs_ is built from banks_, not from banks, which the move has already emptied. This depends on
// banks_ being declared before regs_.
SamsungPinctrl::SamsungPinctrl(std::string name, std::vector<Bank> banks, bool alive)
	: Model(name), banks_(std::move(banks)), regs_(name, 0x1000, table(banks_)), alive_(alive)
{
	pins_.resize(banks_.size());
	for (size_t b = 0; b < banks_.size(); b++) {
		pins_[b].resize(banks_[b].npins);
		const Bank &bk = banks_[b];
		// The data register reads the wire for inputs and the latch for outputs.
		regs_.reg(bk.offset + DAT).info.post_read = [this, b](Register &, uint32_t latch) {
			uint32_t v = 0;
			for (unsigned p = 0; p < banks_[b].npins; p++) {
				// Only an output pin reads back its latch bit. Any other function reads the wire
				// through level_of(), which is the driven level or the pull.
				bool out = field(banks_[b].name, CON, 4, p) == FUNC_OUTPUT;
				if (out ? (latch >> p) & 1 : level_of(b, p))
					v |= 1u << p;
			}
			return v;
		};
		// A pull change can move an undriven pin's level, so edges are detected again.
		auto redetect = [this, b](Register &, uint32_t) { detect(b, true); };
		// A CON or DAT write can change what the SoC drives. Detection runs first, so the output
		// watchers see the new levels.
		auto output = [this, b](Register &, uint32_t) {
			detect(b, true);
			for (auto &fn : output_watchers_)
				fn();
		};
		regs_.reg(bk.offset + CON).info.post_write = output;
		regs_.reg(bk.offset + DAT).info.post_write = output;
		regs_.reg(bk.offset + PUD).info.post_write = redetect;
		if (bk.eint_offset < 0)
			continue;
		uint32_t e = (uint32_t)bk.eint_offset;
		// A level still present after its pending bit was cleared sets it again.
		auto relatch = [this, b](Register &, uint32_t) { detect(b, false); };
		// Re-evaluating without edges lets a newly set level trigger latch at once. A reconfigured
		// edge trigger does not fire from the write alone.
		regs_.reg(EINT_CON + e).info.post_write = relatch;
		regs_.reg(EINT_PEND + e).info.post_write = relatch;
		// The mask only gates which pending bits reach the line, so no detection is needed.
		regs_.reg(EINT_MASK + e).info.post_write = [this](Register &, uint32_t) { update_line(); };
	}
}

bool SamsungPinctrl::has_bank(const std::string &name) const
{
	for (const Bank &b : banks_)
		if (b.name == name)
			return true;
	return false;
}

size_t SamsungPinctrl::bank_index(const std::string &name) const
{
	for (size_t i = 0; i < banks_.size(); i++)
		if (banks_[i].name == name)
			return i;
	throw std::out_of_range(this->name() + ": no bank " + name);
}

const SamsungPinctrl::Bank &SamsungPinctrl::bank(const std::string &name) const
{
	return banks_[bank_index(name)];
}

uint32_t SamsungPinctrl::reg_value(uint32_t offset) const
{
	// value() is non-const; this path only reads through it.
	return const_cast<RegisterBlock &>(regs_).value(offset);
}

// Takes the pin's width-bit slice; for example CON (width 4) for pin 3 is bits 15..12. A pin at or
// past npins throws.
uint32_t SamsungPinctrl::field(const std::string &name, uint32_t reg, unsigned width, unsigned pin) const
{
	const Bank &b = bank(name);
	if (pin >= b.npins)
		throw std::out_of_range(this->name() + ": no pin " + std::to_string(pin) + " in " + name);
	return (reg_value(b.offset + reg) >> (pin * width)) & ((1u << width) - 1);
}

void SamsungPinctrl::soc_power(bool on)
{
	// Alive blocks ignore sleep, and a repeated state does nothing. A real change switches outputs
	// to or from the power-down settings, so every bank is re-detected with edges and the output
	// watchers run.
	if (alive_ || asleep_ == !on)
		return;
	asleep_ = !on;
	for (size_t b = 0; b < banks_.size(); b++)
		detect(b, true);
	for (auto &fn : output_watchers_)
		fn();
}

// nullopt means the SoC is not driving the pin. While asleep, PDN_OUT0/1 force a level and
// PDN_INPUT releases the pin. PDN_PREVIOUS falls through to the running CON/DAT setting.
std::optional<bool> SamsungPinctrl::output_of(size_t b, unsigned pin) const
{
	const Bank &bk = banks_[b];
	if (asleep_) {
		switch (field(bk.name, CON_PDN, 2, pin)) {
		case PDN_OUT0:
			return false;
		case PDN_OUT1:
			return true;
		case PDN_INPUT:
			return std::nullopt;
		default: // PDN_PREVIOUS: the level before the sleep
			break;
		}
	}
	if (field(bk.name, CON, 4, pin) != FUNC_OUTPUT)
		return std::nullopt;
	return (reg_value(bk.offset + DAT) >> pin) & 1;
}

// The SoC's own output wins, then a level driven from outside, then the pull. Only a pull-up reads
// high, so a pull-down or no pull reads low.
bool SamsungPinctrl::level_of(size_t b, unsigned pin) const
{
	const Pin &p = pins_[b][pin];
	if (auto out = output_of(b, pin))
		return *out;
	if (p.driven)
		return *p.driven;
	return field(banks_[b].name, PUD, 4, pin) == PUD_UP;
}

// Level triggers (0 and 1) latch whenever the level holds, even with edges false. Edge triggers
// compare against last_level and latch only when edges is true. Example: rising edge with was=0
// and level=1 sets the pin's bit.
void SamsungPinctrl::detect(size_t b, bool edges)
{
	const Bank &bk = banks_[b];
	if (bk.eint_offset >= 0) {
		uint32_t e = (uint32_t)bk.eint_offset;
		uint32_t con = reg_value(EINT_CON + e);
		uint32_t pend = 0;
		for (unsigned p = 0; p < bk.npins; p++) {
			if (field(bk.name, CON, 4, p) != FUNC_EINT)
				continue;
			bool level = level_of(b, p);
			bool was = pins_[b][p].last_level;
			// Each pin has four bits in EINT_CON, but only the low three are decoded. Codes 5 to 7
			// never latch.
			switch ((con >> (4 * p)) & 0x7) {
			case 0: // low level
				pend |= (uint32_t)!level << p;
				break;
			case 1: // high level
				pend |= (uint32_t)level << p;
				break;
			case 2: // falling edge
				pend |= (uint32_t)(edges && was && !level) << p;
				break;
			case 3: // rising edge
				pend |= (uint32_t)(edges && !was && level) << p;
				break;
			case 4: // both edges
				pend |= (uint32_t)(edges && was != level) << p;
				break;
			default:
				break;
			}
		}
		// Pending bits are only ORed in here. Only a write to PEND clears them.
		regs_.value(EINT_PEND + e) |= pend;
	}
	// last_level is updated for every pin, not only EINT pins. Watchers are gathered first and
	// called after the line update, so a callback sees the final state.
	std::vector<std::pair<unsigned, bool>> changed;
	for (unsigned p = 0; p < bk.npins; p++) {
		bool level = level_of(b, p);
		if (level != pins_[b][p].last_level && !pins_[b][p].watchers.empty())
			changed.emplace_back(p, level);
		pins_[b][p].last_level = level;
	}
	update_line();
	for (auto [p, level] : changed)
		for (auto &fn : pins_[b][p].watchers)
			fn(level);
}

void SamsungPinctrl::on_level_change(const std::string &name, unsigned pin, std::function<void(bool)> fn)
{
	size_t b = bank_index(name);
	pins_[b].at(pin).watchers.push_back(std::move(fn));
}

void SamsungPinctrl::update_line()
{
	bool any = false;
	for (const Bank &bk : banks_) {
		if (bk.eint_offset < 0)
			continue;
		uint32_t e = (uint32_t)bk.eint_offset;
		// A bank with 8 pins gives 0xff, so bits above npins never raise the line.
		uint32_t pins = (1u << bk.npins) - 1;
		any |= (reg_value(EINT_PEND + e) & ~reg_value(EINT_MASK + e) & pins) != 0;
	}
	eint_.set_level(any);
}

void SamsungPinctrl::drive_input(const std::string &name, unsigned pin, bool level)
{
	size_t b = bank_index(name);
	// Both driving and releasing re-run edge detection, because releasing hands the level back to
	// the pull.
	pins_[b].at(pin).driven = level;
	detect(b, true);
}

void SamsungPinctrl::release_input(const std::string &name, unsigned pin)
{
	size_t b = bank_index(name);
	pins_[b].at(pin).driven.reset();
	detect(b, true);
}

std::optional<bool> SamsungPinctrl::output_level(const std::string &name, unsigned pin) const
{
	size_t b = bank_index(name);
	(void)field(name, CON, 4, pin); // range check
	return output_of(b, pin);
}

std::optional<bool> SamsungPinctrl::sleep_level(const std::string &name, unsigned pin) const
{
	switch (pdn_function(name, pin)) {
	case PDN_OUT0:
		return false;
	case PDN_OUT1:
		return true;
	case PDN_PREVIOUS:
		// Awake, this is the pin's current output. Asleep with PDN_PREVIOUS, output_of() also
		// falls through to CON/DAT.
		return output_level(name, pin);
	default:
		return std::nullopt;
	}
}

bool SamsungPinctrl::input_level(const std::string &name, unsigned pin) const
{
	(void)field(name, CON, 4, pin);
	return level_of(bank_index(name), pin);
}

bool SamsungPinctrl::eint_pending(const std::string &name, unsigned pin) const
{
	const Bank &b = bank(name);
	// A bank without external interrupts is never pending.
	return b.eint_offset >= 0 && ((reg_value(EINT_PEND + (uint32_t)b.eint_offset) >> pin) & 1);
}

bool SamsungPinctrl::eint_masked(const std::string &name, unsigned pin) const
{
	const Bank &b = bank(name);
	// A bank without external interrupts always counts as masked.
	return b.eint_offset < 0 || ((reg_value(EINT_MASK + (uint32_t)b.eint_offset) >> pin) & 1);
}

} // namespace vesk::hw
