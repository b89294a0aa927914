// The lock checker's hooks for the parts of the stand-in kernel that run
// callbacks (timers, work, interrupt handlers) or wait for them.
#pragma once

#include <cstddef>
#include <string>

struct lockdep_map;

namespace vesk {

// The map a work item's or timer's callback "holds" while it runs and that
// whoever waits for it "takes": a wait under a lock the callback takes closes
// a cycle. One map per callback function.
lockdep_map *callback_map(const void *fn, const char *kind);
// Takes and drops a callback's map, as a wait for the callback does.
void lockdep_wait_for(lockdep_map *map, const char *file, int line);

// What a callback must leave as it found it.
struct CallbackFrame {
	size_t held;
	int preempt_count;
	bool irqs_off;
};
CallbackFrame callback_enter();
// Reports a lock left held or the preempt count changed by the callback
// `what` (at `fn`; of interrupt `irq` when >= 0), and puts the context back
// as it was.
void callback_exit(const CallbackFrame &frame, const char *what, const void *fn, int irq = -1);

// A lock taken since `entry` still held, or the preempt count changed: reported
// as a return to user space with it.
void check_return_to_user(const CallbackFrame &entry);

} // namespace vesk
