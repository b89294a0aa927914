// The MAX77705's USB-C port controller on I2C, as far as DisplayPort
// alternate mode shows: a DisplayPort monitor plugged in either orientation
// with a two- or four-lane pin assignment, the sink's hot-plug and IRQ_HPD
// pulses as interrupts, and the plug orientation on a line to the SoC.
//
// Registers: 0x00 device id (0x05); 0x02 interrupts, cleared by the read
// (bit 0 alternate-mode state changed, bit 1 IRQ_HPD); 0x03 interrupt mask
// (1 masks, 0xff at reset); 0x06 DisplayPort status (bit 0 HPD, bit 1
// DisplayPort configured, bit 3 four-lane pin assignment, bit 4 flipped).
// The interrupt line is high while an unmasked interrupt is pending.
#pragma once

#include "i2c/i2c_bus.h"

#include "support/model.h"

#include <array>
#include <cstdint>
#include <functional>

namespace vesk::hw {

class Max77705 : public Model, public I2cPeer {
public:
	static constexpr uint8_t DEVICE_ID = 0x00, USBC_INT = 0x02, USBC_INT_MASK = 0x03, DP_STATUS = 0x06;
	static constexpr uint8_t ID = 0x05, INT_DP_STATE = 1u << 0, INT_IRQ_HPD = 1u << 1;
	static constexpr uint8_t ST_HPD = 1u << 0, ST_CONFIGURED = 1u << 1, ST_4LANE = 1u << 3, ST_FLIPPED = 1u << 4;

	explicit Max77705(std::string name);
	IrqLine *irq(size_t i) override { return i == 0 ? &irq_ : nullptr; }

	void i2c_write(std::span<const uint8_t> data) override;
	void i2c_read(std::span<uint8_t> data) override;

	// The monitor: plugged in with its pin assignment and orientation, or not.
	void plug(bool four_lane, bool flipped);
	void unplug();
	// The sink's IRQ_HPD pulse (a short HPD low).
	void irq_hpd();
	bool plugged() const { return regs_[DP_STATUS] & ST_HPD; }
	bool flipped() const { return regs_[DP_STATUS] & ST_FLIPPED; }

	// Runs on every plug or unplug (the cable's lines reach the SoC).
	std::function<void(bool plugged, bool flipped)> on_cable;

private:
	void raise(uint8_t bits);
	void update_irq();

	IrqLine irq_;
	std::array<uint8_t, 256> regs_{};
	uint8_t pointer_ = 0;
	bool knob_plugged_ = false, knob_four_lane_ = false, knob_flipped_ = false, knob_unconfigured_ = false;
};

} // namespace vesk::hw
