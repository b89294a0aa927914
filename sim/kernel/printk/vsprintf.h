// The kernel's printf: the C conversions plus the %p extensions drivers use
// (%pa, %pad, %*ph, %pV, %pe, %pOF, %pS, %px ...). printk, seq_printf,
// sysfs_emit and dev_printk all format through it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace vesk {
// As vsnprintf: returns the length the whole output would have.
int kvsnprintf(char *buf, size_t size, const char *fmt, va_list args);
std::string kvasprintf(const char *fmt, va_list args);
std::string kasprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "-ENODEV" for -19; nullptr for a code without a name.
const char *errname(int err);
} // namespace vesk
