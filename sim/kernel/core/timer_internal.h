#pragma once

#include <string>
#include <vector>

struct timer_list;

namespace vesk {
struct ModuleSpan;
// Cancels the timers a module left armed and names each for the report.
std::vector<std::string> cancel_timers_of_module(const ModuleSpan &mod,
						 void (*delayed_work_fn)(struct timer_list *));
} // namespace vesk
