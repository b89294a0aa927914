/*
 * Spinlock calls route through functions that receive the caller's file and line. Every
 * bottom-half and raw form maps onto the plain or irqsave one.
 */
#pragma once
#include <linux/spinlock_types.h>
#include <linux/sched.h>

void __spin_lock_init(spinlock_t *lock, const char *name, struct lock_class_key *key);
/* The static key gives each call site its own lock class, and #lock passes the argument's text as
   the name, for example "&dev->lock". */
#define spin_lock_init(lock)                                   \
	do {                                                   \
		static struct lock_class_key __key;            \
		__spin_lock_init((lock), #lock, &__key);       \
	} while (0)
#define raw_spin_lock_init(lock) spin_lock_init(lock)

void __spin_lock(spinlock_t *lock, const char *file, int line);
void __spin_unlock(spinlock_t *lock, const char *file, int line);
#define spin_unlock(l) __spin_unlock((l), __FILE__, __LINE__)
int __spin_trylock(spinlock_t *lock, const char *file, int line);
#define spin_lock(l) __spin_lock((l), __FILE__, __LINE__)
#define spin_trylock(l) __spin_trylock((l), __FILE__, __LINE__)
/* Bottom halves are not told apart, so these are the plain lock and unlock. */
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)

void __spin_lock_irq(spinlock_t *lock, const char *file, int line);
void __spin_unlock_irq(spinlock_t *lock, const char *file, int line);
#define spin_unlock_irq(l) __spin_unlock_irq((l), __FILE__, __LINE__)
unsigned long __spin_lock_irqsave(spinlock_t *lock, const char *file, int line);
void __spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags, const char *file, int line);
#define spin_unlock_irqrestore(l, flags) __spin_unlock_irqrestore((l), (flags), __FILE__, __LINE__)
#define spin_lock_irq(l) __spin_lock_irq((l), __FILE__, __LINE__)
/* flags must be an lvalue. It receives the saved state and has to reach the matching
   spin_unlock_irqrestore. */
#define spin_lock_irqsave(l, flags) do { (flags) = __spin_lock_irqsave((l), __FILE__, __LINE__); } while (0)
bool spin_is_locked(spinlock_t *lock);

#define raw_spin_lock(l) spin_lock(l)
#define raw_spin_unlock(l) spin_unlock(l)
#define raw_spin_lock_irqsave(l, f) spin_lock_irqsave(l, f)
#define raw_spin_unlock_irqrestore(l, f) spin_unlock_irqrestore(l, f)

/* Scope guards as the kernel's cleanup.h offers them. */
struct __spinlock_irqsave_guard {
	spinlock_t *l;
	unsigned long flags;
	/* Saves flags on construction and restores them on destruction, so the lock is held for the
	   guard's scope. The file and line recorded are this header's, not the user's. */
	explicit __spinlock_irqsave_guard(spinlock_t *lk) : l(lk) { flags = __spin_lock_irqsave(lk, __FILE__, __LINE__); }
	~__spinlock_irqsave_guard() { __spin_unlock_irqrestore(l, flags, __FILE__, __LINE__); }
};
