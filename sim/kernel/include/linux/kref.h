/*
 * kref_init starts the count at 1. kref_put returns 1 only on the put that brings it to 0, after
 * release has run, and returns 0 otherwise.
 */
#pragma once
#include <linux/atomic.h>

/* A reference count whose last put runs a release. */
struct kref {
	int refcount;
};

static inline void kref_init(struct kref *kref) { kref->refcount = 1; }
static inline unsigned int kref_read(const struct kref *kref) { return (unsigned int)kref->refcount; }
static inline void kref_get(struct kref *kref) { kref->refcount++; }
static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	if (--kref->refcount == 0) {
		release(kref);
		return 1;
	}
	return 0;
}
