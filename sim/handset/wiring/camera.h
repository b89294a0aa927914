// The CSI-2 receivers: a receiver model for each "samsung,lenspath" node,
// the block they share (PHY, DMA top, PMU isolation) and the camera clock
// unit whose gates they sit behind.
#pragma once

namespace vesk::hw {
class Csis;
}

namespace vesk::handset {

class Machine;

// Ties each receiver to the shared block, its PHY window, the camera system
// register and its clock gates.
void connect_camera(Machine &m);
// The receiver model of CSIS id `id`, if the board has it.
hw::Csis *csis_receiver(Machine &m, unsigned id);

} // namespace vesk::handset
