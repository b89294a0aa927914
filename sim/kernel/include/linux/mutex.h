/*
 * A mutex whose lock and unlock calls carry the caller's file and line, and whose lockdep_map lets
 * the lock checker track it by name and class. mutex_init and devm_mutex_init each declare a
 * static lock_class_key where they are used, so every mutex initialised at one place shares one
 * class. guard and scoped_guard tie locking to a scope through __mutex_guard.
 */
#pragma once
#include <linux/lockdep.h>

struct task_struct;
struct device;

struct mutex {
	struct lockdep_map dep_map;
	struct task_struct *owner;
	unsigned long waiters;
};

/* Static initializer: the lockdep name is the variable's name and the key is null, with no owner
   and no waiters. */
#define __MUTEX_INITIALIZER(name) { { #name, nullptr }, nullptr, 0 }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
/* A macro rather than a function, so each use gets its own static key; do-while makes it a single
   statement. */
#define mutex_init(m)                                    \
	do {                                             \
		static struct lock_class_key __key;      \
		__mutex_init((m), #m, &__key);           \
	} while (0)
void mutex_destroy(struct mutex *lock);
int devm_mutex_init_fn(struct device *dev, struct mutex *lock, const char *name, struct lock_class_key *key);
#define devm_mutex_init(dev, m)                                    \
	({                                                         \
		static struct lock_class_key __key;                \
		devm_mutex_init_fn((dev), (m), #m, &__key);        \
	})

void __mutex_lock(struct mutex *lock, const char *file, int line);
/* A subclass lets a lock nest inside another of its class. */
void __mutex_lock_nested(struct mutex *lock, unsigned int subclass, const char *file, int line);
int __mutex_lock_interruptible(struct mutex *lock, const char *file, int line);
int __mutex_trylock(struct mutex *lock, const char *file, int line);
#define mutex_lock(m) __mutex_lock((m), __FILE__, __LINE__)
#define mutex_lock_interruptible(m) __mutex_lock_interruptible((m), __FILE__, __LINE__)
/* Killable waits map to the interruptible form here. */
#define mutex_lock_killable(m) __mutex_lock_interruptible((m), __FILE__, __LINE__)
#define mutex_trylock(m) __mutex_trylock((m), __FILE__, __LINE__)
#define mutex_lock_nested(m, sub) __mutex_lock_nested((m), (sub), __FILE__, __LINE__)
void __mutex_unlock(struct mutex *lock, const char *file, int line);
#define mutex_unlock(m) __mutex_unlock((m), __FILE__, __LINE__)
bool mutex_is_locked(struct mutex *lock);

/* guard(mutex)(&lock) */
struct __mutex_guard {
	struct mutex *m;
	/* Locks in the constructor and unlocks in the destructor, so any exit from the scope releases
	   the lock; the file and line recorded are this header's, not the caller's. */
	explicit __mutex_guard(struct mutex *mm) : m(mm) { __mutex_lock(mm, __FILE__, __LINE__); }
	~__mutex_guard() { __mutex_unlock(m, __FILE__, __LINE__); }
};
#define __guard_cat2(a, b) a##b
#define __guard_cat(a, b) __guard_cat2(a, b)
/* guard(mutex)(&m) declares a __mutex_guard named after the current line, so two guards on one
   line would clash. */
#define guard(kind) __##kind##_guard __guard_cat(__guard_, __LINE__) = __##kind##_guard
/* The body runs once with the lock held: __sg_once starts non-null and is cleared after the first
   pass, and leaving the loop, even by break, destroys __sg and unlocks. */
#define scoped_guard(kind, arg) \
	for (__##kind##_guard __sg(arg), *__sg_once = &__sg; __sg_once; __sg_once = nullptr)
