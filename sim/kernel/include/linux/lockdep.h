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

#define SINGLE_DEPTH_NESTING 1

void lockdep_init_map(struct lockdep_map *map, const char *name, const void *key);
/* A trylock adds no ordering: it cannot wait. subclass > 0 nests a lock
 * inside another of its class. */
void lockdep_acquire(struct lockdep_map *map, unsigned int subclass, bool trylock, const char *file,
		     int line);
/* False when the current context does not hold it (the caller reports). */
bool lockdep_release(struct lockdep_map *map);
bool lockdep_is_held_map(const struct lockdep_map *map);
#define lockdep_is_held(l) lockdep_is_held_map(&(l)->dep_map)
#define lockdep_assert_held(l) WARN_ON(!lockdep_is_held(l))
