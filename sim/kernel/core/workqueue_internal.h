#pragma once

#include <string>
#include <vector>

namespace vesk {
// Work items still queued or running that the given module initialised.
std::vector<std::string> work_left_by_module(const void *token);
// Lets freezable workqueues run again after the system thawed.
void thaw_workqueues();
} // namespace vesk
