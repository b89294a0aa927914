/*
 * Ties the actuator's I2C registers to its supply rail. A rail watcher sets the powered flag, and
 * losing power clears every register except the chip id.
 */
#include "focus_actuator.h"

namespace vesk::hw {

FocusActuator::FocusActuator(std::string name, ModelContext &) : Model(std::move(name))
{
	I2cRegisterFile::powered = false;
	regs[ID] = CHIP_ID;
}

void FocusActuator::connect(PowerRail *supply)
{
	if (!supply)
		return;
	supply->watch([this](const PowerRail &rail) { supply_changed(rail); });
	supply_changed(*supply);
}

void FocusActuator::supply_changed(const PowerRail &rail)
{
	// Only a change of level acts, so repeated notifications at the same level keep the registers.
	if (rail.on() == I2cRegisterFile::powered)
		return;
	I2cRegisterFile::powered = rail.on();
	if (!rail.on()) {
		regs.fill(0);
		regs[ID] = CHIP_ID;
	}
}

} // namespace vesk::hw
