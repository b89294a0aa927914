/*
 * Reports memory that is freed or initialised while it still holds armed timers, queued work or
 * held locks. Timers and work items are searched by the timer and workqueue code, which reports
 * through odebug_report. Held locks are found here, in the current task's held list. Nothing is
 * checked for a null or empty range, while checking is off, or when no kernel is running.
 */
#include "debugobjects.h"

#include <linux/kernel.h>
#include <linux/lockdep.h>

#include "caller.h"
#include "kernel.h"
#include "sched.h"
#include "task.h"

#include <cstdio>
#include <string>

namespace vesk {

void odebug_report(const char *op, const void *obj, const char *type, const void *hint)
{
	char head[160];
	std::snprintf(head, sizeof(head), "ODEBUG: %s active (active state 0) object: %p object type: %s hint: ", op,
		      obj, type);
	// The hint is symbolized, so the report names the function the object would have run.
	std::string text = head + symbolize(hint);
	printk(KERN_ERR "%s\n", text.c_str());
	report_bug("odebug", text);
}

namespace {
bool enabled = true;
}

void odebug_enable(bool on)
{
	enabled = on;
}

void debug_check_no_obj_active(const void *p, size_t size, const char *op)
{
	if (!p || !size || !enabled || !Kernel::alive())
		return;
	auto lo = reinterpret_cast<uintptr_t>(p);
	odebug_timers_in(lo, lo + size, op);
	odebug_works_in(lo, lo + size, op);
}

void debug_check_no_locks_freed(const void *p, size_t size)
{
	if (!p || !size || !enabled || !Kernel::alive())
		return;
	// Without a current task there is no held list to scan.
	task_struct *t = sched().current();
	if (!t)
		return;
	auto lo = reinterpret_cast<uintptr_t>(p), hi = lo + size;
	for (auto it = t->held.begin(); it != t->held.end();) {
		auto m = reinterpret_cast<uintptr_t>(it->map);
		// A lock counts as freed when its map's address lies in the range: p 0x1000 with size 0x40
		// covers maps up to 0x103f, the end the message prints.
		if (m < lo || m >= hi) {
			++it;
			continue;
		}
		char text[256];
		std::snprintf(text, sizeof(text),
			      "held lock freed! %s is freeing memory 0x%llx-0x%llx with lock %s, taken at %s:%d, still held there",
			      t->comm, (unsigned long long)lo, (unsigned long long)(hi - 1),
			      it->map->name ? it->map->name : "?", it->file, it->line);
		printk(KERN_WARNING "WARNING: %s\n", text);
		report_bug("lock-freed", text);
		// The lock went with its memory.
		it = t->held.erase(it);
	}
}

void debug_check_no_obj_freed(const void *p, size_t size)
{
	debug_check_no_obj_active(p, size, "free");
	debug_check_no_locks_freed(p, size);
}

} // namespace vesk
