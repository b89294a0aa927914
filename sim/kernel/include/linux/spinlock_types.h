/*
 * A lock is a lockdep map, its holding task and a locked flag; raw spinlocks share the type.
 */
#pragma once
#include <linux/lockdep.h>

struct task_struct;

typedef struct spinlock {
	struct lockdep_map dep_map;
	struct task_struct *owner;
	bool locked;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { { #name, nullptr }, nullptr, false }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
typedef spinlock_t raw_spinlock_t;
