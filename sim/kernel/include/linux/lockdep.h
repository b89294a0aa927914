#pragma once
#include <linux/types.h>

/* A lock class: every lock initialised at one place in the code shares one. */
struct lock_class_key {
	char dummy;
};

struct lockdep_map {
	const char *name;
	const void *key;
};

void lockdep_init_map(struct lockdep_map *map, const char *name, const void *key);
void lockdep_acquire(struct lockdep_map *map, bool is_spin, const char *file, int line);
void lockdep_release(struct lockdep_map *map);
bool lockdep_is_held_map(const struct lockdep_map *map);
#define lockdep_is_held(l) lockdep_is_held_map(&(l)->dep_map)
#define lockdep_assert_held(l) WARN_ON(!lockdep_is_held(l))
