// Ending the program: one line on standard error and a status that says how far it got.
#pragma once

#include "archive.h"

namespace splashwright
{

[[noreturn]] void die(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void die(const Failure &failure);
[[noreturn]] void usage();

} // namespace splashwright
