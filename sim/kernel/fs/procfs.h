// Generated /proc files for kernel areas (/proc/interrupts, /proc/cmdline ...).
#pragma once

#include <linux/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace vesk::proc {

// A file at /proc/PATH (missing directories are made) whose text is made by
// gen at every read from the start. With store, writes go to it: it returns
// the bytes taken or -errno.
int create(std::string_view path, std::function<std::string()> gen, umode_t mode = 0444,
	   std::function<ssize_t(std::string_view)> store = {});
void remove(std::string_view path);

} // namespace vesk::proc
