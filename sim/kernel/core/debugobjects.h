// Object debugging, as the kernel's: timers, hrtimers and work items are
// tracked while armed or queued, locks while held, so that freeing or
// initialising memory that still holds an active one is reported. What is
// reported is also deactivated, so that it does not fire in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {
// "ODEBUG: <op> active ... object type: <type> hint: <hint>"
void odebug_report(const char *op, const void *obj, const char *type, const void *hint);
// Timers, hrtimers and work items active in [p, p + size), for `op`
// ("free" or "init"): reported and deactivated.
void debug_check_no_obj_active(const void *p, size_t size, const char *op);
// Locks the current task holds in [p, p + size): reported and forgotten.
void debug_check_no_locks_freed(const void *p, size_t size);
// Off while the machine's areas are freed, on again for the next machine.
void odebug_enable(bool on);
// Both, for memory being freed.
void debug_check_no_obj_freed(const void *p, size_t size);

// Kept by the timer and workqueue code.
void odebug_timers_in(uintptr_t lo, uintptr_t hi, const char *op);
void odebug_works_in(uintptr_t lo, uintptr_t hi, const char *op);
} // namespace vesk
