// The board's I2C buses: a bus model for each controller node, with the chips
// of its child nodes attached by the machine, and the kernel's controller
// drivers connected to them.
#pragma once

namespace vesk::handset {

class Machine;

// Connects each controller driver of the kernel image to its node's bus.
void connect_i2c_controllers(Machine &m);

} // namespace vesk::handset
