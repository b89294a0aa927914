/*
 * Models the chip's I2C register file: the first written byte sets a register pointer that each
 * further data byte advances; only the interrupt mask keeps written values, and reading the
 * interrupt register clears it. The plug state lives in DP_STATUS. plug() and unplug() rewrite it,
 * whether called directly or from the knobs, then call on_cable and raise the state-change
 * interrupt. update_irq() recomputes the line after every access and every raised bit.
 */
#include "max77705.h"

namespace vesk::hw {

Max77705::Max77705(std::string name) : Model(std::move(name))
{
	regs_[DEVICE_ID] = ID;
	regs_[USBC_INT_MASK] = 0xff;
	// Any knob change reapplies the whole plug state, so toggling four_lane while plugged replugs
	// with the new pin assignment.
	auto apply = [this] {
		if (knob_plugged_)
			plug(knob_four_lane_, knob_flipped_);
		else
			unplug();
	};
	knobs().define("dp_sink", &knob_plugged_, "a DisplayPort monitor is plugged into the USB-C port", apply);
	knobs().define("four_lane", &knob_four_lane_, "the monitor's adapter uses a four-lane pin assignment",
		       apply);
	knobs().define("flipped", &knob_flipped_, "the plug is inserted the other way round", apply);
	knobs().define("dp_unconfigured", &knob_unconfigured_,
		       "the adapter reports the sink (HPD) but never configures DisplayPort mode", apply);
}

void Max77705::i2c_write(std::span<const uint8_t> data)
{
	if (data.empty())
		return;
	pointer_ = data[0];
	// The pointer advances even for registers that drop the byte, and as a uint8_t it wraps from
	// 0xff to 0x00.
	for (size_t i = 1; i < data.size(); i++) {
		uint8_t reg = pointer_++;
		if (reg == USBC_INT_MASK)
			regs_[reg] = data[i];
	}
	update_irq();
}

void Max77705::i2c_read(std::span<uint8_t> data)
{
	for (auto &b : data) {
		uint8_t reg = pointer_++;
		// The byte is taken before USBC_INT is cleared, so each pending bit is seen by exactly one
		// read.
		b = regs_[reg];
		if (reg == USBC_INT)
			regs_[reg] = 0;
	}
	update_irq();
}

void Max77705::plug(bool four_lane, bool flipped)
{
	// Example: configured, four-lane, not flipped gives 0x01 | 0x02 | 0x08 = 0x0b.
	uint8_t st = ST_HPD | (knob_unconfigured_ ? 0 : ST_CONFIGURED) | (four_lane ? ST_4LANE : 0) |
		     (flipped ? ST_FLIPPED : 0);
	// An unchanged status calls nothing and raises no interrupt, so reapplying the same knobs is
	// silent.
	if (regs_[DP_STATUS] == st)
		return;
	regs_[DP_STATUS] = st;
	// The knobs are written back so a direct plug() call leaves them in step with the status.
	knob_plugged_ = true;
	knob_four_lane_ = four_lane;
	knob_flipped_ = flipped;
	if (on_cable)
		on_cable(true, flipped);
	raise(INT_DP_STATE);
}

void Max77705::unplug()
{
	// Unplugging with nothing plugged does nothing.
	if (!regs_[DP_STATUS])
		return;
	regs_[DP_STATUS] = 0;
	knob_plugged_ = false;
	if (on_cable)
		on_cable(false, false);
	raise(INT_DP_STATE);
}

void Max77705::irq_hpd()
{
	// An IRQ_HPD pulse is only reported while HPD is set.
	if (plugged())
		raise(INT_IRQ_HPD);
}

void Max77705::raise(uint8_t bits)
{
	regs_[USBC_INT] |= bits;
	update_irq();
}

void Max77705::update_irq()
{
	// High while any pending bit is unmasked; with the reset mask of 0xff the line stays low until
	// the driver unmasks.
	irq_.set_level(regs_[USBC_INT] & ~regs_[USBC_INT_MASK]);
}

} // namespace vesk::hw
