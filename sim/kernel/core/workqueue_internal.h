#pragma once

#include <string>
#include <vector>

namespace vesk {
struct ModuleSpan;
// Work items still queued or running that belong to the given module.
std::vector<std::string> work_left_by_module(const ModuleSpan &mod);
// Lets freezable workqueues run again after the system thawed.
void thaw_workqueues();
} // namespace vesk
