// /proc/cmdline: the kernel command line the handset booted with.
#include "core/boot_hooks.h"
#include "core/kernel.h"
#include "procfs.h"

namespace vesk::fs {
namespace {
BootHook cmdline_file(32, [] {
	proc::create("cmdline", [] { return Kernel::get().config().cmdline + "\n"; });
});
} // namespace
} // namespace vesk::fs
