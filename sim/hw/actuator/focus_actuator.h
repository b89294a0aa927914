// A voice-coil focus actuator on I2C: byte registers behind an address
// pointer, its id at 0x00, the mode at 0x02 (bit 0: driving the coil, else
// standby) and the lens position at 0x03 (high 2 bits) and 0x04. It answers
// only while its supply rail is on; it loses its registers when the rail goes.
#pragma once

#include "i2c/i2c_register_file.h"
#include "support/model.h"
#include "support/power_rail.h"

namespace vesk::hw {

class FocusActuator : public Model, public I2cRegisterFile {
public:
	static constexpr uint8_t ID = 0x00, MODE = 0x02, POS_HI = 0x03, POS_LO = 0x04;
	static constexpr uint8_t CHIP_ID = 0xf1;

	FocusActuator(std::string name, ModelContext &ctx);

	// The board's supply of the coil driver.
	void connect(PowerRail *supply);
	bool powered() const { return I2cRegisterFile::powered; }
	// Driving the coil (out of standby).
	bool active() const { return powered() && (regs[MODE] & 1); }
	unsigned position() const { return (unsigned)(regs[POS_HI] & 3) << 8 | regs[POS_LO]; }

private:
	void supply_changed(const PowerRail &rail);
};

} // namespace vesk::hw
