// The BCM4775 sensor hub: its lines on the pin controllers, its supply from
// the fixed regulator on gpp1 4; its SPI bus is connected with the others.
#pragma once

namespace vesk::hw {
class Bcm4775;
} // namespace vesk::hw

namespace vesk::handset {

class Machine;

void connect_hub(Machine &m);
hw::Bcm4775 *hub_chip(Machine &m);

} // namespace vesk::handset
