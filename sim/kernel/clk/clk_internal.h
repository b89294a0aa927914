// What the board wiring and tests may ask the clock framework about a clock
// of the kernel image, by its name.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::clk {

// 1 enabled, 0 gated, -1 no such clock (not registered yet).
int enabled(std::string_view name);
// How many consumer handles of it are out (clk_get without clk_put).
size_t handles(std::string_view name);
// The same for all clocks.
size_t handles();

} // namespace vesk::clk
