#pragma once

namespace vesk::hw {
class ExynosSpi;
} // namespace vesk::hw

namespace vesk::handset {

class Machine;
struct BoardNode;

// The controller model of the bus a node sits on.
hw::ExynosSpi *spi_controller_of(Machine &m, const BoardNode &child);

// Puts each SPI peer model on the bus of its parent node's controller, and
// tells the controllers when the SoC goes to sleep.
void connect_spi(Machine &m);

} // namespace vesk::handset
