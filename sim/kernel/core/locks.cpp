// Spinlocks and mutexes. On one CPU a spinlock is never contended unless its
// holder slept or an interrupt took it: both are reported as deadlocks.
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>

#include "caller.h"
#include "kernel.h"
#include "debugobjects.h"
#include "sched.h"

#include <string>

using vesk::sched;

// Implements spinlocks and mutexes on the one-task-at-a-time scheduler, and tells lockdep about
// every take and release. A spinlock is a flag plus an owner. Taking one raises the current task's
// preempt count, so switch points do not yield while it is held. Finding the flag already set
// aborts the run. A mutex sleeps with its own address as the wait channel and counts its waiters,
// so an unlock wakes a waiter only when one exists. A release of an unheld lock is reported and
// returns before any counter or interrupt state is changed.
void __spin_lock_init(spinlock_t *lock, const char *name, struct lock_class_key *key)
{
	vesk::debug_check_no_locks_freed(lock, sizeof(*lock));
	lockdep_init_map(&lock->dep_map, name, key);
	lock->owner = nullptr;
	lock->locked = false;
}

static const char *name_of(const lockdep_map &map)
{
	return map.name ? map.name : "?";
}

// Releasing a lock this context does not hold: the kernel's "bad unlock balance".
static void report_unbalanced(const char *what, const lockdep_map &map, const std::string &detail,
			      const char *file, int line)
{
	std::string where = vesk::call_site(file, line);
	std::string text = std::string("bad unlock balance detected: ") + what + " " + name_of(map) +
			   " released at " + where + detail;
	printk(KERN_WARNING "WARNING: %s\n", text.c_str());
	vesk::report_bug("lock-unbalanced", text, where);
}

// The caller has already raised the preempt count. A second take is caught before lockdep records
// it, because on one CPU the holder can never run again to release it.
static void spin_acquire(spinlock_t *lock, bool trylock, const char *file, int line)
{
	vesk::Scheduler &s = sched();
	if (lock->locked) {
		std::string text = std::string("spinlock ") + (lock->dep_map.name ? lock->dep_map.name : "?") +
				   " taken at " + file + ":" + std::to_string(line) +
				   " while already held: deadlock on one CPU";
		printk(KERN_EMERG "BUG: %s\n", text.c_str());
		vesk::report_bug("spinlock-deadlock", text);
		fprintf(stderr, "vesk: %s\n", text.c_str());
		abort();
	}
	lockdep_acquire(&lock->dep_map, 0, trylock, file, line);
	lock->locked = true;
	lock->owner = s.current();
}

// False when the lock was not held: reported, and nothing is undone.
static bool spin_release(spinlock_t *lock, const char *file, int line)
{
	// Returning false makes the unlock callers skip the preempt-count decrement and the interrupt
	// restore.
	if (!lock->locked) {
		report_unbalanced("spinlock", lock->dep_map, ", but it is not held", file, line);
		return false;
	}
	// The lock is cleared even when lockdep does not find it among this context's held locks.
	if (!lockdep_release(&lock->dep_map))
		report_unbalanced("spinlock", lock->dep_map, ", but this context did not take it", file, line);
	lock->locked = false;
	lock->owner = nullptr;
	return true;
}

void __spin_lock(spinlock_t *lock, const char *file, int line)
{
	// Each held spinlock adds one to the count, so in_atomic() stays true until the matching
	// unlock.
	sched().current()->preempt_count++;
	spin_acquire(lock, false, file, line);
}

int __spin_trylock(spinlock_t *lock, const char *file, int line)
{
	// A held lock fails at once with 0, and no counter is touched.
	if (lock->locked)
		return 0;
	sched().current()->preempt_count++;
	spin_acquire(lock, true, file, line);
	return 1;
}

void __spin_unlock(spinlock_t *lock, const char *file, int line)
{
	if (!spin_release(lock, file, line))
		return;
	sched().current()->preempt_count--;
	// Pending interrupts may be taken here. When nothing else keeps the task atomic and shaking is
	// on, another task may run.
	sched().switch_point();
}

void __spin_lock_irq(spinlock_t *lock, const char *file, int line)
{
	// Interrupts go off first, so no interrupt handler can arrive while the lock is held and try
	// to take it.
	local_irq_disable();
	__spin_lock(lock, file, line);
}

void __spin_unlock_irq(spinlock_t *lock, const char *file, int line)
{
	if (!spin_release(lock, file, line))
		return;
	sched().current()->preempt_count--;
	// local_irq_enable also makes the switch point that __spin_unlock makes.
	local_irq_enable();
}

unsigned long __spin_lock_irqsave(spinlock_t *lock, const char *file, int line)
{
	// The saved flag is 1 when interrupts were already off, so a nested irqsave leaves them off on
	// restore.
	unsigned long flags = arch_local_irq_save();
	__spin_lock(lock, file, line);
	return flags;
}

void __spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags, const char *file, int line)
{
	if (!spin_release(lock, file, line))
		return;
	sched().current()->preempt_count--;
	arch_local_irq_restore(flags);
}

bool spin_is_locked(spinlock_t *lock)
{
	return lock->locked;
}

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	vesk::debug_check_no_locks_freed(lock, sizeof(*lock));
	lockdep_init_map(&lock->dep_map, name, key);
	lock->owner = nullptr;
	lock->waiters = 0;
}

void mutex_destroy(struct mutex *lock)
{
	// This only warns when the mutex is still owned; nothing else is torn down.
	WARN_ON(lock->owner);
}

static void mutex_lock_common(struct mutex *lock, unsigned int subclass, const char *file, int line)
{
	__might_sleep(file, line);
	vesk::Scheduler &s = sched();
	task_struct *self = s.current();
	// Waiting for itself would never end, so re-taking one's own mutex aborts the run.
	if (lock->owner == self) {
		std::string text = std::string("recursive locking of mutex ") +
				   (lock->dep_map.name ? lock->dep_map.name : "?") + " at " + file + ":" +
				   std::to_string(line);
		printk(KERN_EMERG "BUG: %s\n", text.c_str());
		vesk::report_bug("mutex-deadlock", text);
		fprintf(stderr, "vesk: %s\n", text.c_str());
		abort();
	}
	// Lockdep hears of the attempt before any wait, so a cycle is reported even if the wait itself
	// would hang.
	lockdep_acquire(&lock->dep_map, subclass, false, file, line);
	// This is a loop because another task may take the mutex between the wake-up and the moment
	// the woken task runs.
	while (lock->owner) {
		lock->waiters++;
		s.block(lock, -1, false);
		lock->waiters--;
	}
	lock->owner = self;
}

void __mutex_lock(struct mutex *lock, const char *file, int line)
{
	mutex_lock_common(lock, 0, file, line);
}

void __mutex_lock_nested(struct mutex *lock, unsigned int subclass, const char *file, int line)
{
	mutex_lock_common(lock, subclass, file, line);
}

int __mutex_lock_interruptible(struct mutex *lock, const char *file, int line)
{
	__might_sleep(file, line);
	vesk::Scheduler &s = sched();
	// Unlike mutex_lock_common, lockdep is told only once the mutex is free. A signal returns
	// -EINTR with nothing recorded.
	while (lock->owner) {
		lock->waiters++;
		auto r = s.block(lock, -1, true);
		lock->waiters--;
		if (r == vesk::Scheduler::WaitResult::Signal)
			return -EINTR;
	}
	lockdep_acquire(&lock->dep_map, 0, false, file, line);
	lock->owner = s.current();
	return 0;
}

int __mutex_trylock(struct mutex *lock, const char *file, int line)
{
	if (lock->owner)
		return 0;
	lockdep_acquire(&lock->dep_map, 0, true, file, line);
	lock->owner = sched().current();
	return 1;
}

void __mutex_unlock(struct mutex *lock, const char *file, int line)
{
	task_struct *self = sched().current();
	if (!lock->owner) {
		report_unbalanced("mutex", lock->dep_map, ", but it is not held", file, line);
		return;
	}
	// Even after a wrong-owner report the mutex is released and its waiters are woken.
	if (lock->owner != self)
		report_unbalanced("mutex", lock->dep_map,
				  std::string(" by ") + self->comm + ", but " + lock->owner->comm + " holds it",
				  file, line);
	lockdep_release(&lock->dep_map);
	lock->owner = nullptr;
	// Wakes only the oldest waiter, which loops in mutex_lock_common and takes the mutex if it is
	// still free.
	if (lock->waiters)
		sched().wake_chan(lock, 1);
	sched().switch_point();
}

bool mutex_is_locked(struct mutex *lock)
{
	return lock->owner != nullptr;
}
