/*
 * Provides signalling between tasks. done holds completions signalled and not yet waited for, and
 * wait is the queue where waiters block until done is nonzero. Each wait macro passes the caller's
 * file and line to its function, and the killable forms expand to the interruptible ones.
 */
#pragma once
#include <linux/wait.h>

struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};

/* All bits set: the largest value an unsigned int such as done can hold. */
#define UINT_MAX_DONE (~0U)
#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define init_completion(x) do { (x)->done = 0; init_waitqueue_head(&(x)->wait); } while (0)
/* Resets only the count and leaves the wait queue untouched, so it is meant for a completion that
   init_completion or COMPLETION_INITIALIZER has already set up. */
static inline void reinit_completion(struct completion *x) { x->done = 0; }

void complete(struct completion *x);
void complete_all(struct completion *x);
void __wait_for_completion(struct completion *x, const char *file, int line);
unsigned long __wait_for_completion_timeout(struct completion *x, unsigned long timeout,
					    const char *file, int line);
int __wait_for_completion_interruptible(struct completion *x, const char *file, int line);
long __wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout,
						 const char *file, int line);
#define wait_for_completion(x) __wait_for_completion((x), __FILE__, __LINE__)
#define wait_for_completion_timeout(x, t) __wait_for_completion_timeout((x), (t), __FILE__, __LINE__)
#define wait_for_completion_interruptible(x) __wait_for_completion_interruptible((x), __FILE__, __LINE__)
#define wait_for_completion_killable(x) __wait_for_completion_interruptible((x), __FILE__, __LINE__)
#define wait_for_completion_interruptible_timeout(x, t) \
	__wait_for_completion_interruptible_timeout((x), (t), __FILE__, __LINE__)
#define wait_for_completion_killable_timeout(x, t) \
	__wait_for_completion_interruptible_timeout((x), (t), __FILE__, __LINE__)
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
