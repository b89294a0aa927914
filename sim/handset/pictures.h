// What the handset's screens show at the end of a run, as PNG files.
#pragma once

#include <string>

namespace vesk::handset {

class Machine;

// Writes DIR/NAME with what the built-in panel shows; empty on success, else
// why not. A board without the panel writes nothing.
std::string save_panel_picture(Machine &m, const std::string &dir, const std::string &name);
// Writes DIR/NAME with what the DisplayPort monitor last received; nothing
// when it received no frame.
std::string save_monitor_picture(Machine &m, const std::string &dir, const std::string &name);
// DIR/panel.png at the end of a run.
std::string save_pictures(Machine &m, const std::string &dir);

} // namespace vesk::handset
