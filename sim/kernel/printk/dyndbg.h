// Dynamic debug: pr_debug and dev_dbg sites are off until switched on, per
// module or per call site. The last switch that matches a site decides.
#pragma once

#include <string_view>

namespace vesk {
void dyndbg_enable_module(std::string_view module, bool on);
// file matches the end of the site's path ("frontpane.c" or "panel/frontpane.c"); line 0: every line.
void dyndbg_enable_site(std::string_view file, unsigned line, bool on);
} // namespace vesk
