// What a module can leave registered behind its exit, found and taken out
// before its object is closed. Each returns one line per leftover.
#pragma once

#include <string>
#include <vector>

namespace vesk {
struct ModuleSpan;
// IRQ actions whose handlers lie in the module; they are freed.
std::vector<std::string> irqs_left_by_module(const ModuleSpan &mod);
// Notifier blocks in the module or calling into it; they are unregistered.
std::vector<std::string> notifiers_left_by_module(const ModuleSpan &mod);
// Socket buffers the module allocated or was handed; they are freed.
std::vector<std::string> skbs_left_by_module(const ModuleSpan &mod);
// Memory the module allocated and never freed: each is reported as a leak
// naming its allocation site.
void report_leaks_of_module(const ModuleSpan &mod, const std::string &name);
} // namespace vesk
