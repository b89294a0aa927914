// Spinlocks and mutexes. On one CPU a spinlock is never contended unless its
// holder slept or an interrupt took it: both are reported as deadlocks.
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>

#include "kernel.h"
#include "sched.h"

#include <string>

using vesk::sched;

void __spin_lock_init(spinlock_t *lock, const char *name, struct lock_class_key *key)
{
	lockdep_init_map(&lock->dep_map, name, key);
	lock->owner = nullptr;
	lock->locked = false;
}

static void spin_acquire(spinlock_t *lock, const char *file, int line)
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
	lockdep_acquire(&lock->dep_map, true, file, line);
	lock->locked = true;
	lock->owner = s.current();
}

static void spin_release(spinlock_t *lock)
{
	lockdep_release(&lock->dep_map);
	lock->locked = false;
	lock->owner = nullptr;
}

void __spin_lock(spinlock_t *lock, const char *file, int line)
{
	sched().current()->preempt_count++;
	spin_acquire(lock, file, line);
}

int __spin_trylock(spinlock_t *lock, const char *file, int line)
{
	if (lock->locked)
		return 0;
	__spin_lock(lock, file, line);
	return 1;
}

void spin_unlock(spinlock_t *lock)
{
	spin_release(lock);
	sched().current()->preempt_count--;
	sched().switch_point();
}

void __spin_lock_irq(spinlock_t *lock, const char *file, int line)
{
	local_irq_disable();
	__spin_lock(lock, file, line);
}

void spin_unlock_irq(spinlock_t *lock)
{
	spin_release(lock);
	sched().current()->preempt_count--;
	local_irq_enable();
}

unsigned long __spin_lock_irqsave(spinlock_t *lock, const char *file, int line)
{
	unsigned long flags = arch_local_irq_save();
	__spin_lock(lock, file, line);
	return flags;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	spin_release(lock);
	sched().current()->preempt_count--;
	arch_local_irq_restore(flags);
}

bool spin_is_locked(spinlock_t *lock)
{
	return lock->locked;
}

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	lockdep_init_map(&lock->dep_map, name, key);
	lock->owner = nullptr;
	lock->waiters = 0;
}

void mutex_destroy(struct mutex *lock)
{
	WARN_ON(lock->owner);
}

void __mutex_lock(struct mutex *lock, const char *file, int line)
{
	__might_sleep(file, line);
	vesk::Scheduler &s = sched();
	task_struct *self = s.current();
	if (lock->owner == self) {
		std::string text = std::string("recursive locking of mutex ") +
				   (lock->dep_map.name ? lock->dep_map.name : "?") + " at " + file + ":" +
				   std::to_string(line);
		printk(KERN_EMERG "BUG: %s\n", text.c_str());
		vesk::report_bug("mutex-deadlock", text);
		fprintf(stderr, "vesk: %s\n", text.c_str());
		abort();
	}
	lockdep_acquire(&lock->dep_map, false, file, line);
	while (lock->owner) {
		lock->waiters++;
		s.block(lock, -1, false);
		lock->waiters--;
	}
	lock->owner = self;
}

int __mutex_lock_interruptible(struct mutex *lock, const char *file, int line)
{
	__might_sleep(file, line);
	vesk::Scheduler &s = sched();
	while (lock->owner) {
		lock->waiters++;
		auto r = s.block(lock, -1, true);
		lock->waiters--;
		if (r == vesk::Scheduler::WaitResult::Signal)
			return -EINTR;
	}
	lockdep_acquire(&lock->dep_map, false, file, line);
	lock->owner = s.current();
	return 0;
}

int __mutex_trylock(struct mutex *lock, const char *file, int line)
{
	if (lock->owner)
		return 0;
	lockdep_acquire(&lock->dep_map, false, file, line);
	lock->owner = sched().current();
	return 1;
}

void mutex_unlock(struct mutex *lock)
{
	lockdep_release(&lock->dep_map);
	lock->owner = nullptr;
	if (lock->waiters)
		sched().wake_chan(lock, 1);
	sched().switch_point();
}

bool mutex_is_locked(struct mutex *lock)
{
	return lock->owner != nullptr;
}
