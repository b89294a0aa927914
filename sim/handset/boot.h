#pragma once

#include "board_node.h"

#include <string>
#include <vector>

namespace vesk::hw {
class AcpmMif;
class Modem;
}

namespace vesk::handset {

class Machine;

// The board's nodes, read from the kernel's live device tree.
bool read_live_board(std::vector<BoardNode> &nodes, std::string &error);
// The board's wires between models and the kernel image's bus controllers,
// in place before the first device probes.
void board_wiring(Machine &m);
// Providers of the kernel image that the board's models stand behind.
int platform_providers(Machine &m);
// modprobe for each compatible of the board (in tree order), then the
// modules loaded by name.
int load_board_modules(Machine &m);
const std::vector<std::string> &modules_by_name();
hw::AcpmMif *acpm_mif(Machine &m);
// The modem joined to the PMU, its memory, the word window and the secure monitor.
int connect_modem(Machine &m);
hw::Modem *modem(Machine &m);

} // namespace vesk::handset
