// PDMA0, the SoC's PL330 at 0x1A2E0000 on SPI 64: SoC hardware the board's
// tree does not describe (a driver's overlay does), attached at boot.
#pragma once

namespace vesk::hw {
class Pl330;
} // namespace vesk::hw

namespace vesk::handset {

class Machine;

void connect_pdma(Machine &m);
hw::Pl330 *pdma0(Machine &m);

} // namespace vesk::handset
