// The USB-C DisplayPort output: the DisplayPort controller and its PHY, the
// USB-C port controller, and the board lines between them (AUX path enable
// and SBU switch from the SoC, plug orientation to the SoC).
#pragma once

namespace vesk::hw {
class DpController;
class DpPhy;
class Max77705;
} // namespace vesk::hw

namespace vesk::handset {

class Machine;

void connect_displayport(Machine &m);
hw::DpController *dp_controller(Machine &m);
hw::DpPhy *dp_phy(Machine &m);
hw::Max77705 *usbc_port(Machine &m);

} // namespace vesk::handset
