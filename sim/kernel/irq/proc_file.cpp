/*
 * A boot hook creates proc file "interrupts", filled by proc_interrupts.
 */
#include "core/boot_hooks.h"
#include "fs/procfs.h"
#include "gic.h"

namespace vesk::irq {
namespace {
BootHook proc_interrupts_file(32, [] { proc::create("interrupts", proc_interrupts); });
} // namespace
} // namespace vesk::irq
