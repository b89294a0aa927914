#pragma once

namespace vesk::handset {

class Machine;

// Puts each SPI peer model on the bus of its parent node's controller, and
// tells the controllers when the SoC goes to sleep.
void connect_spi(Machine &m);

} // namespace vesk::handset
