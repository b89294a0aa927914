/*
 * Kernel threads, stop requests and the freezer, all on the simulated scheduler. A thread keeps
 * its creator's module token and runs its function under that module's context. kthread_stop sets
 * should_stop, wakes the thread and blocks until it exits. The freezer is one global flag: a
 * freezable task calling try_to_freeze marks itself frozen, wakes waiters on the flag, and blocks
 * until thaw_tasks clears the flag and wakes it.
 */
#include <linux/freezer.h>
#include <linux/kernel.h>
#include <linux/kthread.h>

#include "kernel.h"
#include "module_context.h"
#include "sched.h"

#include <cstdarg>

using vesk::sched;

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int,
					   const char namefmt[], ...)
{
	char name[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, namefmt);
	// vsnprintf truncates a longer name to TASK_COMM_LEN bytes, terminator included.
	vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	const void *module = vesk::current_module_token();
	return sched().create(name, [threadfn, data, module] {
		vesk::ModuleContext ctx(module);
		return threadfn(data);
	});
}

int kthread_stop(struct task_struct *k)
{
	might_sleep();
	vesk::Scheduler &s = sched();
	k->should_stop = true;
	// A never-started thread gets -EINTR as its exit code.
	if (k->state == task_struct::State::New) {
		/* Never woken: it exits without running its function. */
		k->kill = true;
		s.wake(k);
		k->exit_code = -EINTR;
	} else {
		wake_up_process(k);
	}
	// Blocks in a loop, since a wake-up may come before the thread has exited.
	while (!k->exited)
		s.block(&k->exited, -1, false);
	return k->exit_code;
}

bool kthread_should_stop(void)
{
	return sched().current()->should_stop;
}

bool kthread_freezable_should_stop(bool *was_frozen)
{
	bool frozen = try_to_freeze();
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}

void kthread_bind(struct task_struct *, unsigned int)
{
}

/* Freezer: the PM core sets the flag; freezable tasks park in try_to_freeze(). */

namespace vesk {
bool pm_freezing = false;
}
static const char freezer_chan = 0;

bool pm_freezing_active(void)
{
	return vesk::pm_freezing;
}

bool freezing(struct task_struct *p)
{
	return vesk::pm_freezing && p->freezable;
}

void set_freezable(void)
{
	sched().current()->freezable = true;
}

bool try_to_freeze(void)
{
	task_struct *t = sched().current();
	if (!freezing(t))
		return false;
	t->frozen = true;
	// Wakes whoever waits on the flag for tasks to freeze, so they can see this one is frozen.
	sched().wake_chan(&vesk::pm_freezing, 0);
	while (vesk::pm_freezing)
		sched().block(&freezer_chan, -1, false);
	t->frozen = false;
	return true;
}

namespace vesk {
void thaw_tasks()
{
	pm_freezing = false;
	sched().wake_chan(&freezer_chan, 0);
}
} // namespace vesk

/* Module context */

namespace vesk {
const void *current_module_token()
{
	// Null when no kernel is running, so module context is asked for safely outside a run.
	return Kernel::alive() ? sched().current()->module_token : nullptr;
}
void set_current_module_token(const void *token)
{
	sched().current()->module_token = token;
}
} // namespace vesk
