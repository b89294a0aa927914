// Workqueues: each has a pool of worker tasks that grows while every worker
// is busy (up to max_active), so that a sleeping work item does not hold up
// the others. A work item never runs on two workers at once.
#include <linux/freezer.h>
#include <linux/kernel.h>
#include <linux/workqueue.h>

#include "boot_hooks.h"
#include "kernel.h"
#include "caller.h"
#include "lockdep_internal.h"
#include "module_context.h"
#include "sched.h"
#include "timer_internal.h"
#include "workqueue_internal.h"
#include "debugobjects.h"

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <set>
#include <memory>
#include <string>
#include <vector>

using vesk::sched;

struct workqueue_struct {
	std::string name;
	unsigned int flags = 0;
	int max_active = 1;
	std::deque<work_struct *> pending;
	int workers = 0;
	int idle = 0;
	// Stamp given to each enqueue; flush_workqueue waits only for items stamped at or below its
	// snapshot.
	u64 seq = 0;
	// Set by destroy_workqueue; a worker leaves its loop once this is set and nothing is pending.
	bool dying = false;
	// What runs now, copied: a work function may free its own item.
	struct Running {
		const work_struct *work;
		u64 seq;
		const void *owner;
	};
	std::vector<Running> running;
};

struct workqueue_struct *system_wq;
struct workqueue_struct *system_percpu_wq;
struct workqueue_struct *system_dfl_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;
struct workqueue_struct *system_bh_wq;

namespace {

struct WorkqueueArea : vesk::Area {
	std::vector<std::unique_ptr<workqueue_struct>> queues;
	// Spans every queue, so take_next can skip an item already running on any worker; each
	// finished run removes one entry.
	std::multiset<const work_struct *> running; // by address only
	~WorkqueueArea() override
	{
		// The system queue pointers would dangle once the queues owned here are freed.
		system_wq = system_percpu_wq = system_dfl_wq = system_unbound_wq = nullptr;
		system_freezable_wq = system_highpri_wq = system_long_wq = nullptr;
		system_power_efficient_wq = system_freezable_power_efficient_wq = nullptr;
		system_bh_wq = nullptr;
	}
};

WorkqueueArea &area()
{
	return vesk::Kernel::get().area<WorkqueueArea>();
}

lockdep_map *work_map(work_func_t func)
{
	return vesk::callback_map(reinterpret_cast<const void *>(func), "(work_completion)");
}

struct Worker {
	workqueue_struct *wq;
	// Lives on worker_main's stack; the task's worker field points to it for current_work and for
	// wait_idle's self-flush check.
	work_struct *current = nullptr;
};

bool frozen_out(workqueue_struct *wq)
{
	// Freezable queues take no items while tasks are frozen; thaw_workqueues kicks them
	// afterwards.
	return (wq->flags & WQ_FREEZABLE) && pm_freezing_active();
}

work_struct *take_next(workqueue_struct *wq)
{
	bool ordered = wq->flags & __WQ_ORDERED;
	// An ordered queue starts nothing while one of its items runs.
	if (ordered && !wq->running.empty())
		return nullptr;
	for (auto it = wq->pending.begin(); it != wq->pending.end(); ++it) {
		work_struct *w = *it;
		// An item still running from an earlier queueing stays in place, keeping its turn, and
		// later items may pass it.
		if (area().running.count(w))
			continue;
		wq->pending.erase(it);
		return w;
	}
	return nullptr;
}

int worker_main(workqueue_struct *wq)
{
	vesk::Scheduler &s = sched();
	task_struct *self = s.current();
	Worker me{wq};
	self->worker = &me;
	for (;;) {
		work_struct *w = frozen_out(wq) ? nullptr : take_next(wq);
		if (!w) {
			// Exits only when dying with nothing pending.
			if (wq->dying && wq->pending.empty())
				break;
			// Counted idle while blocked, so kick wakes this worker instead of spawning another.
			wq->idle++;
			s.block(wq, -1, false);
			wq->idle--;
			continue;
		}
		// Cleared before the call so the function can queue itself again; take_next holds the new
		// entry back until this run ends.
		w->pending = false;
		area().running.insert(w);
		wq->running.push_back({w, w->seq, w->owner_module});
		me.current = w;
		{
			vesk::ModuleContext ctx(w->owner_module);
			// A bottom half runs as a softirq would: sleeping in it is a bug.
			const bool bh = wq->flags & WQ_BH;
			if (bh)
				s.softirq++;
			// The item "holds" its map while it runs, for a wait on it
			// under a lock it takes to close a cycle.
			lockdep_map *map = work_map(w->func);
			lockdep_acquire(map, 0, false, __FILE__, __LINE__);
			w->func(w);
			lockdep_release(map);
			if (bh)
				s.softirq--;
		}
		me.current = nullptr;
		// Only the most recently taken lock is named; the held list and the atomic state are reset
		// so the next item starts clean.
		if (!self->held.empty()) {
			const auto &h = self->held.back();
			std::string text = std::string("workqueue ") + wq->name + ": work returned with lock " +
					   h.map->name + " held (taken at " + h.file + ":" +
					   std::to_string(h.line) + ")";
			printk(KERN_ERR "BUG: %s\n", text.c_str());
			vesk::report_bug("lock-held-at-exit", text);
			self->held.clear();
		} else if (self->preempt_count || self->irqs_off) {
			std::string text = std::string("workqueue ") + wq->name +
					   ": work returned in atomic context";
			vesk::report_bug("lock-held-at-exit", text);
		}
		self->preempt_count = 0;
		self->irqs_off = false;
		/* From here on the item may be gone: only its address is used. */
		wq->running.erase(std::find_if(wq->running.begin(), wq->running.end(),
					       [w](const auto &r) { return r.work == w; }));
		// find removes one entry for this run, leaving any other entry for the same address.
		area().running.erase(area().running.find(w));
		// Wakes wait_idle callers blocked on the item and flush_workqueue callers blocked on the
		// queue's seq.
		s.wake_chan(w, 0);
		s.wake_chan(&wq->seq, 0);
		/* An ordered queue may now run its next item on any worker. */
		if (!wq->pending.empty() && wq->idle)
			s.wake_chan(wq, 1);
	}
	wq->workers--;
	self->worker = nullptr;
	return 0;
}

void kick(workqueue_struct *wq)
{
	vesk::Scheduler &s = sched();
	// Prefers waking one idle worker; otherwise spawns one if below max_active; otherwise a busy
	// worker takes the item after its current one. The third worker of "events" is named
	// "kworker/3:events".
	if (wq->idle) {
		s.wake_chan(wq, 1);
		return;
	}
	if (wq->workers >= wq->max_active)
		return;
	wq->workers++;
	std::string name = "kworker/" + std::to_string(wq->workers) + ":" + wq->name;
	task_struct *t = s.create(name, [wq] { return worker_main(wq); });
	s.wake(t);
}

void enqueue(workqueue_struct *wq, work_struct *work)
{
	// No pending check here: queue_work_on and queue_delayed_work_on set the flag first.
	work->wq = wq;
	work->seq = ++wq->seq;
	wq->pending.push_back(work);
	kick(wq);
}

bool unqueue(work_struct *work)
{
	workqueue_struct *wq = work->wq;
	if (!wq)
		return false;
	// Removes only a queued entry; a running item is untouched and the pending flag is left to the
	// caller.
	auto it = std::find(wq->pending.begin(), wq->pending.end(), work);
	if (it == wq->pending.end())
		return false;
	wq->pending.erase(it);
	return true;
}

// Waiting for an item takes its map, as its worker does while it runs.
void wait_idle(work_struct *work, const char *file, int line)
{
	if (work->func)
		vesk::lockdep_wait_for(work_map(work->func), file, line);
	while (area().running.count(work) || work->pending) {
		// The check sits inside the loop so a worker waiting on its own current item returns
		// instead of blocking forever.
		if (sched().current()->worker &&
		    static_cast<Worker *>(sched().current()->worker)->current == work)
			return; /* flushing itself from inside would never end */
		sched().block(work, -1, false);
	}
}

workqueue_struct *make_wq(std::string name, unsigned int flags, int max_active)
{
	auto wq = std::make_unique<workqueue_struct>();
	wq->name = std::move(name);
	wq->flags = flags;
	if (flags & __WQ_ORDERED)
		max_active = 1;
	// max_active of zero or less becomes 16; an ordered queue is already forced to 1.
	wq->max_active = max_active > 0 ? max_active : 16;
	workqueue_struct *raw = wq.get();
	area().queues.push_back(std::move(wq));
	return raw;
}

vesk::BootHook system_queues(10, [] {
	// system_wq and system_percpu_wq name the same queue, as do system_dfl_wq and
	// system_unbound_wq.
	system_wq = system_percpu_wq = make_wq("events", WQ_PERCPU, 16);
	system_dfl_wq = system_unbound_wq = make_wq("events_unbound", WQ_UNBOUND, 16);
	system_freezable_wq = make_wq("events_freezable", WQ_FREEZABLE | WQ_PERCPU, 16);
	system_highpri_wq = make_wq("events_highpri", WQ_HIGHPRI | WQ_PERCPU, 16);
	system_long_wq = make_wq("events_long", WQ_PERCPU, 16);
	system_power_efficient_wq = make_wq("events_power_efficient", WQ_UNBOUND, 16);
	system_freezable_power_efficient_wq =
		make_wq("events_freezable_pwr_efficient", WQ_FREEZABLE | WQ_UNBOUND, 16);
	system_bh_wq = make_wq("events_bh", WQ_BH | WQ_PERCPU, 1);
});

} // namespace

void __init_work(struct work_struct *work, work_func_t func)
{
	vesk::debug_check_no_obj_active(work, sizeof(*work), "init");
	*work = {};
	work->func = func;
	work->owner_module = vesk::current_module_token();
}

static void delayed_work_timer_fn(struct timer_list *t)
{
	struct delayed_work *dwork = container_of(t, struct delayed_work, timer);
	// The pending flag is still set from queue_delayed_work_on, so enqueue is called directly.
	enqueue(dwork->wq, &dwork->work);
}

void __init_delayed_work(struct delayed_work *dwork, work_func_t func)
{
	vesk::debug_check_no_obj_active(dwork, sizeof(*dwork), "init");
	*dwork = {};
	__init_work(&dwork->work, func);
	timer_setup(&dwork->timer, delayed_work_timer_fn, 0);
}

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, max_active);
	// vsnprintf truncates a longer name to 63 characters.
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	return make_wq(name, flags, max_active);
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	drain_workqueue(wq);
	// Drained first; then dying plus a wake of every idle worker lets each exit, and the queue is
	// freed only after every worker has left.
	wq->dying = true;
	sched().wake_chan(wq, 0);
	while (wq->workers)
		sched().yield();
	auto &qs = area().queues;
	qs.erase(std::remove_if(qs.begin(), qs.end(), [wq](auto &q) { return q.get() == wq; }),
		 qs.end());
}

bool queue_work_on(int, struct workqueue_struct *wq, struct work_struct *work)
{
	// An item already queued is left unchanged; a running item is no longer pending and can be
	// queued again.
	if (work->pending)
		return false;
	work->pending = true;
	enqueue(wq, work);
	sched().shake_point();
	return true;
}

bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

bool queue_delayed_work_on(int, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay)
{
	if (dwork->work.pending)
		return false;
	dwork->work.pending = true;
	dwork->wq = wq;
	dwork->work.wq = wq;
	// With no delay the item is queued now; otherwise delayed_work_timer_fn queues it on dwork->wq
	// after delay jiffies.
	if (!delay) {
		enqueue(wq, &dwork->work);
		return true;
	}
	mod_timer(&dwork->timer, jiffies + delay);
	return true;
}

bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static bool grab_pending(struct delayed_work *dwork)
{
	// Stops the timer and removes a queued entry; a running instance is untouched. Returns the
	// pending flag as it was.
	bool was = dwork->work.pending;
	timer_delete(&dwork->timer);
	unqueue(&dwork->work);
	dwork->work.pending = false;
	return was;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay)
{
	bool was = grab_pending(dwork);
	// The new queueing happens whether or not the item was pending.
	queue_delayed_work_on(cpu, wq, dwork, delay);
	return was;
}

bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

bool cancel_work(struct work_struct *work)
{
	bool was = work->pending;
	unqueue(work);
	work->pending = false;
	return was;
}

bool __cancel_work_sync(struct work_struct *work, const char *file, int line)
{
	__might_sleep(file, line);
	bool was = cancel_work(work);
	wait_idle(work, file, line);
	return was;
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
	return grab_pending(dwork);
}

bool __cancel_delayed_work_sync(struct delayed_work *dwork, const char *file, int line)
{
	__might_sleep(file, line);
	bool was = grab_pending(dwork);
	wait_idle(&dwork->work, file, line);
	return was;
}

bool __flush_work(struct work_struct *work, const char *file, int line)
{
	__might_sleep(file, line);
	// Reports whether the item was queued or running when the call began.
	bool busy = work->pending || area().running.count(work);
	wait_idle(work, file, line);
	return busy;
}

bool __flush_delayed_work(struct delayed_work *dwork, const char *file, int line)
{
	// An armed timer is cut short and the item queued now, so the flush does not wait out the
	// delay.
	if (timer_delete(&dwork->timer))
		enqueue(dwork->wq, &dwork->work);
	return __flush_work(&dwork->work, file, line);
}

void flush_workqueue(struct workqueue_struct *wq)
{
	might_sleep();
	// Items queued after this snapshot get a higher seq and do not lengthen the wait: at seq 7, an
	// item queued later gets 8 and is ignored, even if it is one already counted and requeued.
	u64 target = wq->seq;
	auto busy = [wq, target] {
		for (auto *w : wq->pending)
			if (w->seq <= target)
				return true;
		for (const auto &r : wq->running)
			if (r.seq <= target)
				return true;
		return false;
	};
	while (busy())
		sched().block(&wq->seq, -1, false);
}

void drain_workqueue(struct workqueue_struct *wq)
{
	// Repeats flushes so items queued by running items are waited for too.
	while (!wq->pending.empty() || !wq->running.empty())
		flush_workqueue(wq);
}

bool work_pending(const struct work_struct *work)
{
	return work->pending;
}

bool delayed_work_pending(const struct delayed_work *dwork)
{
	return dwork->work.pending;
}

bool current_is_workqueue_rescuer(void)
{
	return false;
}

struct work_struct *current_work(void)
{
	auto *w = static_cast<Worker *>(sched().current()->worker);
	return w ? w->current : nullptr;
}

namespace vesk {
std::vector<std::string> work_left_by_module(const ModuleSpan &mod)
{
	// Timers and delayed work come first; pending work is reported and cancelled, while running
	// work can only be reported.
	std::vector<std::string> left = cancel_timers_of_module(mod, delayed_work_timer_fn);
	auto *a = Kernel::get().find_area<WorkqueueArea>();
	if (!a)
		return left;
	for (auto &wq : a->queues) {
		// Iterates a copy because cancel_work erases from the pending queue.
		for (auto *w : std::deque<work_struct *>(wq->pending))
			if (mod.owns(w->owner_module, reinterpret_cast<const void *>(w->func), w)) {
				left.push_back("work queued on " + wq->name + ": " +
					       symbolize(reinterpret_cast<const void *>(w->func)));
				cancel_work(w);
			}
		for (const auto &r : wq->running)
			if (r.owner == mod.token)
				left.push_back("work running on " + wq->name);
	}
	return left;
}

void thaw_workqueues()
{
	auto *a = Kernel::get().find_area<WorkqueueArea>();
	if (!a)
		return;
	for (auto &wq : a->queues)
		if ((wq->flags & WQ_FREEZABLE) && !wq->pending.empty())
			kick(wq.get());
}

void odebug_works_in(uintptr_t lo, uintptr_t hi, const char *op)
{
	auto *a = Kernel::get().find_area<WorkqueueArea>();
	if (!a)
		return;
	auto inside = [lo, hi](const work_struct *w) {
		auto p = reinterpret_cast<uintptr_t>(w);
		return p >= lo && p < hi;
	};
	// Only queued items in [lo, hi) are reported and cancelled; running items are not checked.
	for (auto &wq : a->queues)
		for (auto *w : std::deque<work_struct *>(wq->pending))
			if (inside(w)) {
				odebug_report(op, w, "work_struct", reinterpret_cast<const void *>(w->func));
				cancel_work(w);
			}
}
} // namespace vesk
