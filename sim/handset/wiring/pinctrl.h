// The SoC's pin controllers and the lines the board runs from their pins to
// other chips.
#pragma once

#include <functional>

struct device_node;

namespace vesk::handset {

class Machine;

// Calls fn with the line's active state (the "<name>-gpios" flags applied)
// whenever the pin behind the node's property changes level; false when the
// board wires no modelled pin there.
bool watch_gpio(Machine &m, const struct device_node *np, const char *prop, std::function<void(bool active)> fn);

} // namespace vesk::handset
