/*
 * Builds wait queues, wait_event sleeps and completions on the scheduler: a sleeper blocks on a
 * channel address and a waker calls wake_chan on that address with a count, 0 meaning every
 * waiter. A completion keeps a done counter that complete raises and each successful waiter
 * lowers, and UINT_MAX_DONE marks it completed for all waiters, so waits no longer lower it.
 */
#include <linux/completion.h>
#include <linux/freezer.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "sched.h"

using vesk::sched;
using vesk::Scheduler;

void __wake_up(wait_queue_head_t *wq, int nr)
{
	unsigned long flags;

	spin_lock_irqsave(&wq->lock, flags);
	sched().wake_chan(wq, nr);
	spin_unlock_irqrestore(&wq->lock, flags);
}

bool waitqueue_active(wait_queue_head_t *wq)
{
	return sched().has_waiters(wq);
}

enum vesk_wait_result vesk_wait_on(const void *chan, long timeout_jiffies, bool interruptible,
				   bool freezable, const char *file, int line)
{
	Scheduler &s = sched();
	/* The wait_event macros reported an atomic caller already; it blocks anyway. */
	(void)file;
	(void)line;
	// One jiffy is one millisecond here; -1 means wait with no timeout.
	int64_t ns = timeout_jiffies < 0 ? -1 : (int64_t)timeout_jiffies * NSEC_PER_MSEC;
	task_struct *self = s.current();
	/* A freezable sleep that starts while tasks are being frozen freezes at once. */
	if (freezable && try_to_freeze())
		return VESK_WAIT_WOKEN;
	// Set only for the block so the scheduler knows this waiter checks its condition again when it
	// wakes.
	self->in_wait_event = true;
	Scheduler::WaitResult r = s.block(chan, ns, interruptible);
	self->in_wait_event = false;
	if (freezable)
		try_to_freeze();
	switch (r) {
	case Scheduler::WaitResult::Signal:
		return VESK_WAIT_SIGNAL;
	case Scheduler::WaitResult::Timeout:
		return VESK_WAIT_TIMEOUT;
	default:
		return VESK_WAIT_WOKEN;
	}
}

void complete(struct completion *x)
{
	// A completion already marked complete_all stays at UINT_MAX_DONE.
	if (x->done != UINT_MAX_DONE)
		x->done++;
	sched().wake_chan(&x->wait, 1);
}

void complete_all(struct completion *x)
{
	x->done = UINT_MAX_DONE;
	sched().wake_chan(&x->wait, 0);
}

static long do_wait_for_completion(struct completion *x, long timeout, bool intr, const char *file,
				   int line)
{
	__might_sleep(file, line);
	unsigned long end = jiffies + (unsigned long)timeout;
	for (;;) {
		if (x->done) {
			if (x->done != UINT_MAX_DONE)
				x->done--;
			if (timeout < 0)
				return 0;
			long left = (long)(end - jiffies);
			// A wait that succeeds returns at least 1, so success at the last jiffy (end equal to
			// jiffies) is not mistaken for a timeout, which returns 0.
			return left < 1 ? 1 : left;
		}
		long left = timeout < 0 ? -1 : (long)(end - jiffies);
		if (timeout >= 0 && left <= 0)
			return 0;
		// A timeout from vesk_wait_on loops back and returns 0 through the left <= 0 check unless
		// done was raised meanwhile.
		if (vesk_wait_on(&x->wait, left, intr, false, file, line) == VESK_WAIT_SIGNAL)
			return -ERESTARTSYS;
	}
}

void __wait_for_completion(struct completion *x, const char *file, int line)
{
	do_wait_for_completion(x, -1, false, file, line);
}

unsigned long __wait_for_completion_timeout(struct completion *x, unsigned long timeout,
					    const char *file, int line)
{
	return (unsigned long)do_wait_for_completion(x, (long)timeout, false, file, line);
}

int __wait_for_completion_interruptible(struct completion *x, const char *file, int line)
{
	long r = do_wait_for_completion(x, -1, true, file, line);
	return r < 0 ? (int)r : 0;
}

long __wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout,
						 const char *file, int line)
{
	return do_wait_for_completion(x, (long)timeout, true, file, line);
}

bool try_wait_for_completion(struct completion *x)
{
	if (!x->done)
		return false;
	if (x->done != UINT_MAX_DONE)
		x->done--;
	return true;
}

bool completion_done(struct completion *x)
{
	return x->done != 0;
}
