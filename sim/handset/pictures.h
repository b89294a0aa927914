// What the handset's screens show at the end of a run, as PNG files.
#pragma once

#include <string>

namespace vesk::handset {

class Machine;

// Writes DIR/panel.png for the built-in panel; empty on success, else why
// not. A board without the panel writes nothing.
std::string save_pictures(Machine &m, const std::string &dir);

} // namespace vesk::handset
