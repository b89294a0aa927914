// Work each kernel area does when a machine boots (system workqueues, the
// root of sysfs ...), registered at program start.
#pragma once

#include <functional>

namespace vesk {
struct BootHook {
	BootHook(int order, std::function<void()> fn);
};
void run_boot_hooks();
} // namespace vesk
