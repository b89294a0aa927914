// Where a report points: the driver, model or test code that called into the
// stand-in kernel, not the stand-in's own line.
#pragma once

#include <string>

namespace vesk {

// "function+0xoff/0xsize [module]" for an address in a loaded module,
// "function+0xoff/0xsize" elsewhere, as the kernel's %pS prints it.
std::string symbolize(const void *addr);
// file:line when it lies outside the stand-in kernel (a macro in a header
// expanded in a driver), else the first caller on the stack outside the
// stand-in kernel; empty when there is none.
std::string call_site(const char *file = nullptr, int line = 0);
// The first return address on the stack outside the stand-in kernel, moved
// back into its call: cheap to keep, named by symbolize() when reported.
// nullptr when there is none.
const void *outside_caller();
// Whether an address lies in the stand-in kernel's own code.
bool in_stand_in(const void *addr);
// Whether an address lies in a module or the program: code a report names.
bool in_nameable(const void *addr);

} // namespace vesk
