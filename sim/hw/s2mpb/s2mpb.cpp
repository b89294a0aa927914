/*
 * Models the S2MPB02 and S2MPB03 regulators as byte registers: each write that passes the checks
 * recomputes every output's enable and voltage from its fields, drives the matching PowerRail, and
 * then calls register_written(). S2mpb02 adds the camera LED, whose source comes from LED_MODE or
 * the torch and flash pins. update_led() moves the LED between dark, torch and a timed flash, logs
 * each lighting in events_ and tells the LED watchers.
 */
#include "s2mpb.h"

#include <cstdio>
#include <sstream>

namespace vesk::hw {

namespace {

constexpr uint32_t SWITCHER_SLEW = 12000; // uV per us

std::vector<S2mpb::Output> s2mpb02_outputs()
{
	static const char *const ldo[] = {"ldo1",  "ldo2",  "ldo3",  "ldo4",  "ldo5",  "ldo6",
					  "ldo7",  "ldo8",  "ldo9",  "ldo10", "ldo11", "ldo12",
					  "ldo13", "ldo14", "ldo15", "ldo16", "ldo17", "ldo18"};
	std::vector<S2mpb::Output> out;
	// LDOs 1 to 5 step in 12500 uV and the rest in 25000 uV, and each keeps both of its fields in
	// register 0x1E + i.
	for (uint8_t i = 0; i < 18; i++) {
		uint8_t reg = (uint8_t)(0x1E + i);
		out.push_back({ldo[i], reg, 0x7F, reg, 0x80, 600000, i < 5 ? 12500u : 25000u, 0});
	}
	out.push_back({"buck1", 0x0C, 0xFF, 0x0B, 0xC0, 400000, 6250, SWITCHER_SLEW});
	out.push_back({"buck2", 0x0E, 0xFF, 0x0D, 0xC0, 400000, 6250, SWITCHER_SLEW});
	out.push_back({"bb1", 0x10, 0xFF, 0x0F, 0xC0, 2600000, 12500, SWITCHER_SLEW});
	return out;
}

// Shifts the masked bits down to bit 0: field(0x5A, 0x70) is 0x50 >> 4 = 5. The mask must be
// non-zero, since __builtin_ctz(0) is undefined.
unsigned field(uint8_t value, uint8_t mask)
{
	return (unsigned)(value & mask) >> __builtin_ctz(mask);
}

} // namespace

const S2mpb::Chip &S2mpb::s2mpb02()
{
	static const Chip chip{"S2MPB02", 0x32, 0x21, s2mpb02_outputs()};
	return chip;
}

const S2mpb::Chip &S2mpb::s2mpb03()
{
	static const Chip chip{"S2MPB03",
			       0x0B,
			       0x11,
			       {
				       {"ldo1", 0x03, 0x3F, 0x03, 0x80, 700000, 12500, 0},
				       {"ldo2", 0x04, 0x3F, 0x04, 0x80, 700000, 12500, 0},
				       {"ldo3", 0x05, 0x3F, 0x05, 0x80, 700000, 25000, 0},
				       {"ldo4", 0x06, 0x3F, 0x06, 0x80, 700000, 12500, 0},
				       {"ldo5", 0x07, 0x3F, 0x07, 0x80, 1800000, 25000, 0},
				       {"ldo6", 0x08, 0x3F, 0x08, 0x80, 1800000, 25000, 0},
				       {"ldo7", 0x09, 0x3F, 0x09, 0x80, 1800000, 25000, 0},
			       }};
	return chip;
}

S2mpb::S2mpb(std::string name, const Chip &chip, ModelContext &ctx)
	: Model(std::move(name)), ctx_(ctx), chip_(chip), revision_(chip.revision)
{
	// rails_ is built in the order of chip_.outputs, so index i ties each output to its rail in
	// output() and update_rails().
	for (const auto &o : chip_.outputs)
		rails_.emplace_back(this->name() + "/" + o.name, ctx_.clock);
	regs[0] = chip_.revision;
	update_rails();
	on_write = [this](uint8_t reg, uint8_t) {
		// A write beyond the chip's last register is zeroed and reported, and changes no rail.
		if (reg > chip_.top_register) {
			regs[reg] = 0;
			char text[64];
			std::snprintf(text, sizeof(text), "write of register 0x%02x beyond the chip's 0x%02x", reg,
				      chip_.top_register);
			ctx_.checker.report(this->name(), text);
			return;
		}
		// Register 0 always reads back the revision knob, whatever was written.
		if (reg == 0) {
			regs[0] = (uint8_t)revision_;
			return;
		}
		update_rails();
		register_written(reg);
	};
	knobs().define("revision", &revision_, "the chip's revision, read at register 0x00",
		       [this] { regs[0] = (uint8_t)revision_; });
	knobs().define("boot_on", &boot_on_, "outputs the bootloader left on, by name, comma-separated",
		       [this] { set_boot_on(boot_on_); });
	knobs().define("no_answer", &no_answer_, "the chip does not acknowledge its address",
		       [this] { powered = !no_answer_; });
}

PowerRail *S2mpb::output(const std::string &name)
{
	for (size_t i = 0; i < chip_.outputs.size(); i++)
		if (name == chip_.outputs[i].name)
			return &rails_[i];
	return nullptr;
}

void S2mpb::set_boot_on(const std::string &names)
{
	std::stringstream in(names);
	std::string n;
	// Unknown names are skipped, and outputs that are already on stay on.
	while (std::getline(in, n, ','))
		for (const auto &o : chip_.outputs)
			if (n == o.name)
				regs[o.en_reg] |= o.en_mask;
	update_rails();
}

void S2mpb::update_rails()
{
	for (size_t i = 0; i < chip_.outputs.size(); i++) {
		const Output &o = chip_.outputs[i];
		bool on = (regs[o.en_reg] & o.en_mask) != 0;
		// For example, a code of 8 with a 600000 uV minimum and a 12500 uV step gives 700000 uV.
		uint32_t uV = o.min_uV + o.step_uV * field(regs[o.sel_reg], o.sel_mask);
		rails_[i].drive(on, uV, o.slew_uV_per_us);
	}
}

S2mpb02::S2mpb02(std::string name, ModelContext &ctx) : S2mpb(std::move(name), s2mpb02(), ctx) {}

void S2mpb02::set_pin(Pin pin, bool level)
{
	(pin == Pin::torch ? pin_torch_ : pin_flash_) = level;
	update_led();
}

void S2mpb02::register_written(uint8_t reg)
{
	if (reg == LED_MODE || reg == LED_CUR)
		update_led();
}

S2mpb02::Source S2mpb02::source() const
{
	// In mode bits 7..6, 2 and 3 select flash and torch by register, 0 hands the LED to the pins,
	// and 1 keeps it dark.
	switch (regs[LED_MODE] >> 6) {
	case 2:
		return Source::flash_reg;
	case 3:
		return Source::torch_reg;
	case 0:
		// The pins drive the LED only while the mode bits leave it off.
		if (pin_flash_)
			return Source::flash_pin;
		if (pin_torch_)
			return Source::torch_pin;
		return Source::none;
	default:
		return Source::none;
	}
}

void S2mpb02::update_led()
{
	Source now = source();
	bool torch = now == Source::torch_reg || now == Source::torch_pin;
	if (now == active_) {
		// A torch follows its current code while lit.
		if (torch && lit_)
			events_.back().current_mA = torch_mA(regs[LED_CUR] & 0x0F);
		return;
	}
	// Any change of source ends the present lighting first, so each event in events_ covers one
	// source. Source::none only goes dark.
	active_ = now;
	if (lit_)
		dark();
	bool by_pin = now == Source::flash_pin || now == Source::torch_pin;
	if (torch) {
		light(false, by_pin, torch_mA(regs[LED_CUR] & 0x0F));
	} else if (now == Source::flash_reg || now == Source::flash_pin) {
		// A flash fires on entering flash and lasts its programmed time-out at most.
		light(true, by_pin, flash_mA(regs[LED_CUR] >> 4));
		// The time-out comes from LED_TIME's high nibble. dark() cancels this event if the source
		// changes first.
		flash_end_ = ctx_.clock.schedule_in(flash_ns(regs[LED_TIME] >> 4), [this] {
			flash_end_.reset();
			if (lit_)
				dark();
		});
	}
}

void S2mpb02::light(bool flash, bool by_pin, uint32_t mA)
{
	// The driver's set-up words the chip needs before the LED may light.
	static const struct {
		uint8_t reg, mask, value;
	} setup[] = {{LED_MODE, 0x08, 0x00}, {LED_CTRL, 0x0f, 0x04}, {LED_TIME, 0x0f, 0x0f}, {LED_CFG, 0x02, 0x02}};
	// Each mismatched word is reported, but the LED lights anyway.
	for (const auto &w : setup)
		if ((regs[w.reg] & w.mask) != w.value) {
			char text[96];
			std::snprintf(text, sizeof(text), "LED lit with 0x%02x = 0x%02x (wants 0x%02x under 0x%02x)", w.reg,
				      regs[w.reg], w.value, w.mask);
			ctx_.checker.report(name(), text);
		}
	lit_ = true;
	events_.push_back({flash, by_pin, mA, ctx_.clock.now_ns(), 0});
	for (auto &fn : led_watchers_)
		fn(mA);
}

void S2mpb02::dark()
{
	if (flash_end_) {
		ctx_.clock.cancel(*flash_end_);
		flash_end_.reset();
	}
	lit_ = false;
	// lit_ is set only by light(), which pushes an event, so events_.back() is the one being
	// ended.
	events_.back().duration_ns = ctx_.clock.now_ns() - events_.back().start_ns;
	for (auto &fn : led_watchers_)
		fn(0);
}

std::string S2mpb02::describe(const LedEvent &e)
{
	char text[128];
	double ms = (double)e.duration_ns / 1e6;
	int n = std::snprintf(text, sizeof(text), "%s %u mA by %s at %.3f ms", e.flash ? "flash" : "torch",
			      e.current_mA, e.by_pin ? "pin" : "register", (double)e.start_ns / 1e6);
	// For example, an event that starts at 1500000 ns and lasts 2000000 ns ends with "at 1.500 ms
	// for 2.000 ms".
	if (e.duration_ns)
		std::snprintf(text + n, sizeof(text) - (size_t)n, " for %.3f ms", ms);
	else
		std::snprintf(text + n, sizeof(text) - (size_t)n, ", still lit");
	return text;
}

} // namespace vesk::hw
