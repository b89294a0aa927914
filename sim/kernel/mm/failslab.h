// Allocation fault injection, as the kernel's failslab: while a predicate is
// set, every kmalloc it returns true for fails. Tests set it and clear it.
#pragma once

#include <cstddef>
#include <functional>

namespace vesk::mm {
void set_failslab(std::function<bool(size_t size)> pred);
} // namespace vesk::mm
