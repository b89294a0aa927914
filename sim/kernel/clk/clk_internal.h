// What the board wiring may ask the clock framework: whether a clock of the
// kernel image runs, by its name.
#pragma once

#include <string_view>

namespace vesk::clk {

// 1 enabled, 0 gated, -1 no such clock (not registered yet).
int enabled(std::string_view name);

} // namespace vesk::clk
