// The camera: the image sensors, their focus actuators and the CSI-2 receivers: a receiver model for each "samsung,lenspath" node,
// the block they share (PHY, DMA top, PMU isolation) and the camera clock
// unit whose gates they sit behind.
#pragma once

#include <string>

namespace vesk::hw {
class Csis;
class S5kSensor;
} // namespace vesk::hw

namespace vesk::handset {

class Machine;

// Ties each receiver to the shared block, its PHY window, the camera system
// register and its clock gates; each image sensor to its supplies, MCLK,
// reset line and receiver; each focus actuator to its supply.
void connect_camera(Machine &m);
// The image sensor model of a chip ("s5k2l4"), if the board has it.
hw::S5kSensor *camera_sensor(Machine &m, const std::string &name);
// The receiver model of CSIS id `id`, if the board has it.
hw::Csis *csis_receiver(Machine &m, unsigned id);

} // namespace vesk::handset
