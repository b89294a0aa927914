// The camera power chips: an S2MPB02 or S2MPB03 model for each chip node on
// its I2C bus, and the rails that other chips' "<supply>-supply" references
// lead to.
#pragma once

#include "../board_node.h"

#include <string>

namespace vesk::hw {
class PowerRail;
class S2mpb02;
} // namespace vesk::hw

namespace vesk::handset {

class Machine;

// The rail behind the node's "<supply>-supply" reference, when a modelled
// power chip drives it; nullptr otherwise.
hw::PowerRail *supply_rail(Machine &m, const BoardNode &consumer, const std::string &supply);
// The flash LED's "torch" and "flash" pins, when the board wires them.
void connect_camera_power(Machine &m);
// The board's S2MPB02 (the flash LED's chip), if any.
hw::S2mpb02 *flash_chip(Machine &m);

} // namespace vesk::handset
