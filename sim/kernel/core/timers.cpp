// hrtimers fire in hard-interrupt context, timer_list timers in softirq
// context; both stand still while the system is suspended.
#include <linux/hrtimer.h>
#include <linux/kernel.h>
#include <linux/timekeeping.h>
#include <linux/timer.h>
#include <linux/workqueue.h>

#include "kernel.h"
#include "caller.h"
#include "lockdep_internal.h"
#include "module_context.h"
#include "timer_internal.h"
#include "debugobjects.h"

#include <map>
#include <set>
#include <string>
#include <vector>
#include "sched.h"

using vesk::EventClass;
using vesk::sched;

namespace {
// Timers armed now, so that a module's exit can be checked for leftovers.
struct TimerArea : vesk::Area {
	// Every timer_list that has a scheduled event, keyed by address; mod_timer inserts it, and
	// firing, timer_delete or a module cancel removes it. Ordering by address lets
	// odebug_timers_in walk a memory range with lower_bound.
	std::set<struct timer_list *> timers;
	std::set<struct hrtimer *> hrtimers;
	// Callbacks running now (by address: one may free its timer) and the
	// task whose CPU time they run on.
	std::map<const void *, task_struct *> running;
};
TimerArea &armed()
{
	return vesk::Kernel::get().area<TimerArea>();
}
// A canceller waits until the timer's callback has returned, unless it is
// that callback (a deadlock the lock checker reports through the timer's map).
void wait_for_callback(const void *timer)
{
	vesk::Scheduler &s = sched();
	for (;;) {
		auto it = armed().running.find(timer);
		// When the caller is the task running the callback, waiting would never end, so it returns
		// at once.
		if (it == armed().running.end() || it->second == s.current())
			return;
		s.block(timer, -1, false);
	}
}

// Runs a callback as the timer's softirq or hard-IRQ context does: holding the
// callback's map, and checked for what it leaves behind.
template <typename Fn> auto run_callback(const void *timer, const void *fn, bool hr, Fn call)
{
	vesk::Scheduler &s = sched();
	// Registered before the call so that a canceller arriving during the callback finds it and
	// waits.
	armed().running[timer] = s.current();
	lockdep_map *map = vesk::callback_map(fn, hr ? "hrtimer " : "timer ");
	vesk::CallbackFrame frame = vesk::callback_enter();
	// The callback holds its map while it runs, so a canceller that calls lockdep_wait_for on the
	// same map while holding a lock the callback takes closes a cycle the checker can see.
	lockdep_acquire(map, 0, false, __FILE__, __LINE__);
	auto r = call();
	lockdep_release(map);
	vesk::callback_exit(frame, hr ? "hrtimer" : "timer", fn);
	armed().running.erase(timer);
	// Count 0 wakes every task blocked in wait_for_callback on this timer.
	s.wake_chan(timer, 0);
	return r;
}

} // namespace

static ktime_t hrtimer_clock_now(clockid_t clock)
{
	// CLOCK_BOOTTIME and CLOCK_REALTIME read their own clocks; any other clock id, CLOCK_MONOTONIC
	// included, reads ktime_get().
	switch (clock) {
	case CLOCK_BOOTTIME:
		return ktime_get_boottime();
	case CLOCK_REALTIME:
		return ktime_get_real();
	default:
		return ktime_get();
	}
}

/* Virtual-clock time at which a timer on `clock` reaches `expires`. */
static uint64_t hrtimer_event_time(clockid_t clock, ktime_t expires)
{
	ktime_t now = hrtimer_clock_now(clock);
	s64 delta = expires - now;
	// An expiry already past is clamped, so the event fires at the current virtual time. Example:
	// expires 5,000,000 ns, clock now 3,000,000 ns, virtual now 100 gives an event at 2,000,100.
	if (delta < 0)
		delta = 0;
	return sched().now() + (uint64_t)delta;
}

static void hrtimer_fire(struct hrtimer *timer);

static void hrtimer_enqueue(struct hrtimer *timer)
{
	// A nonzero event id means queued; callers clear or cancel the previous event first, so a
	// timer has at most one event.
	timer->event = sched().add_event(hrtimer_event_time(timer->clock, timer->expires),
					 EventClass::Kernel, [timer] { hrtimer_fire(timer); });
	armed().hrtimers.insert(timer);
}

static void hrtimer_fire(struct hrtimer *timer)
{
	vesk::Scheduler &s = sched();
	if (s.irqs_masked()) {
		// The timer interrupt waits for the CPU to take interrupts again,
		// unless the timer is cancelled or restarted meanwhile.
		u64 id = timer->event;
		// The captured id makes a stale deferral do nothing: a cancel sets event to 0 and a
		// restart gives it a new id.
		s.defer_hardirq([timer, id] {
			if (timer->event == id)
				hrtimer_fire(timer);
		});
		return;
	}
	// Cleared before the callback so the callback may call hrtimer_start on its own timer; the
	// check after it then sees the new event and does not enqueue twice.
	timer->event = 0;
	armed().hrtimers.erase(timer);
	// While set, hrtimer_try_to_cancel returns -1 and hrtimer_active reports true.
	timer->running = true;
	// A soft hrtimer expires in softirq context, the others in hard-IRQ context.
	const bool soft = timer->mode & HRTIMER_MODE_SOFT;
	if (soft)
		s.softirq++;
	else
		s.enter_hardirq();
	enum hrtimer_restart r = run_callback(timer, reinterpret_cast<const void *>(timer->function),
					      true, [timer] { return timer->function(timer); });
	if (soft)
		s.softirq--;
	else
		s.exit_hardirq();
	timer->running = false;
	// A restart reuses expires as it stands; if the callback did not forward it, the expiry is in
	// the past and the timer fires again at the current virtual time.
	if (r == HRTIMER_RESTART && !timer->event)
		hrtimer_enqueue(timer);
}

void hrtimer_setup(struct hrtimer *timer, enum hrtimer_restart (*function)(struct hrtimer *),
		   clockid_t clock, enum hrtimer_mode mode)
{
	// Checked before the wipe, which would otherwise erase an armed timer's state without a trace.
	vesk::debug_check_no_obj_active(timer, sizeof(*timer), "init");
	*timer = {};
	timer->function = function;
	timer->clock = clock;
	timer->mode = mode;
	// Recorded so cancel_timers_of_module can attribute the timer to the module that set it up.
	timer->owner_module = vesk::current_module_token();
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock, enum hrtimer_mode mode)
{
	// The function stays null, so __hrtimer_cancel skips its lock-checker step for such a timer.
	hrtimer_setup(timer, nullptr, clock, mode);
}

void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	if (timer->event)
		sched().cancel_event(timer->event);
	timer->event = 0;
	// Relative mode adds to the timer's clock: 1 ms started at 10 ms expires at 11 ms; absolute
	// mode takes tim as is.
	timer->expires = (mode & HRTIMER_MODE_REL) ? hrtimer_clock_now(timer->clock) + tim : tim;
	hrtimer_enqueue(timer);
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64, enum hrtimer_mode mode)
{
	// The slack argument is ignored.
	hrtimer_start(timer, tim, mode);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	// Returns -1 while the callback runs (even if the callback re-queued it), 0 if not queued, 1
	// if an event was removed.
	if (timer->running)
		return -1;
	if (!timer->event)
		return 0;
	sched().cancel_event(timer->event);
	timer->event = 0;
	armed().hrtimers.erase(timer);
	return 1;
}

int __hrtimer_cancel(struct hrtimer *timer, const char *file, int line)
{
	if (timer->function)
		vesk::lockdep_wait_for(vesk::callback_map(reinterpret_cast<const void *>(timer->function), "hrtimer "),
				       file, line);
	for (;;) {
		int r = hrtimer_try_to_cancel(timer);
		if (r >= 0)
			return r;
		// Cancelling from inside its own callback returns 0 instead of waiting for itself.
		if (armed().running.count(timer) && armed().running.at(timer) == sched().current())
			return 0;
		wait_for_callback(timer);
	}
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	s64 delta = now - timer->expires;
	if (delta < 0)
		return 0;
	// Guards the division below against zero or negative intervals.
	if (interval <= 0)
		interval = 1;
	// Example: expires 100, now 350, interval 100 gives delta 250, 3 overruns and expires 400.
	// When now equals expires, delta is 0 and the timer still moves one interval; when now is
	// earlier, nothing changes and 0 is returned.
	u64 orun = (u64)(delta / interval) + 1;
	timer->expires += (s64)orun * interval;
	return orun;
}

u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, hrtimer_clock_now(timer->clock), interval);
}

bool hrtimer_active(const struct hrtimer *timer)
{
	return timer->event || timer->running;
}

bool hrtimer_is_queued(const struct hrtimer *timer)
{
	return timer->event != 0;
}

ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	// Negative once the expiry has passed.
	return timer->expires - hrtimer_clock_now(timer->clock);
}

ktime_t hrtimer_cb_get_time(const struct hrtimer *timer)
{
	return hrtimer_clock_now(timer->clock);
}

/* timer_list */

void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags)
{
	vesk::debug_check_no_obj_active(timer, sizeof(*timer), "init");
	*timer = {};
	timer->function = func;
	timer->flags = flags;
	timer->owner_module = vesk::current_module_token();
}

static void timer_fire(struct timer_list *timer)
{
	vesk::Scheduler &s = sched();
	// A timer softirq never nests inside another softirq (a soft hrtimer or a bottom-half work
	// item) or runs with interrupts masked; it waits until both end.
	if (s.irqs_masked() || s.softirq) {
		// The timer softirq runs once the CPU takes interrupts again (and
		// after the softirq under way), unless the timer is deleted or
		// re-armed meanwhile.
		u64 id = timer->event;
		s.defer_hardirq([timer, id] {
			if (timer->event == id)
				timer_fire(timer);
		});
		return;
	}
	// Cleared first so the callback may re-arm its own timer; unlike hrtimers there is no running
	// flag, only the running map.
	timer->event = 0;
	armed().timers.erase(timer);
	s.softirq++;
	run_callback(timer, reinterpret_cast<const void *>(timer->function), false, [timer] {
		timer->function(timer);
		return 0;
	});
	s.softirq--;
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	// The return value reports whether the timer was pending before this call.
	int was_pending = timer_delete(timer);
	timer->expires = expires;
	// One jiffy is one millisecond of virtual time here: expires = jiffies + 5 gives an event
	// 5,000,000 ns from now. The signed cast keeps a wrapped difference negative, and a past
	// expiry fires at once.
	long delta = (long)(expires - jiffies);
	if (delta < 0)
		delta = 0;
	timer->event = sched().add_event(sched().now() + (uint64_t)delta * NSEC_PER_MSEC,
					 EventClass::Kernel, [timer] { timer_fire(timer); });
	armed().timers.insert(timer);
	return was_pending;
}

void add_timer(struct timer_list *timer)
{
	mod_timer(timer, timer->expires);
}

int timer_delete(struct timer_list *timer)
{
	// Does not wait for a running callback; returns 1 only when an event was removed.
	if (!timer->event)
		return 0;
	sched().cancel_event(timer->event);
	timer->event = 0;
	armed().timers.erase(timer);
	return 1;
}

int __timer_delete_sync(struct timer_list *timer, const char *file, int line)
{
	if (timer->function)
		vesk::lockdep_wait_for(vesk::callback_map(reinterpret_cast<const void *>(timer->function), "timer "),
				       file, line);
	// The return value tells only whether the timer was pending; the wait covers a callback
	// already under way.
	int r = timer_delete(timer);
	wait_for_callback(timer);
	return r;
}

int __timer_shutdown_sync(struct timer_list *timer, const char *file, int line)
{
	// Behaves exactly as __timer_delete_sync.
	return __timer_delete_sync(timer, file, line);
}

bool timer_pending(const struct timer_list *timer)
{
	return timer->event != 0;
}

namespace vesk {
std::vector<std::string> cancel_timers_of_module(const ModuleSpan &mod, void (*delayed_work_fn)(struct timer_list *))
{
	std::vector<std::string> left;
	TimerArea &a = armed();
	// Iterates a copy because timer_delete erases from the set.
	for (auto *t : std::set<struct timer_list *>(a.timers)) {
		// Delayed work shares one timer callback, so such timers are attributed by the work
		// function found through container_of.
		bool delayed = t->function == delayed_work_fn;
		const void *fn = reinterpret_cast<const void *>(t->function);
		if (delayed)
			fn = reinterpret_cast<const void *>(container_of(t, ::delayed_work, timer)->work.func);
		if (mod.owns(t->owner_module, fn, t)) {
			left.push_back(std::string(delayed ? "delayed work pending: " : "timer pending: ") + symbolize(fn));
			timer_delete(t);
		}
	}
	for (auto *t : std::set<struct hrtimer *>(a.hrtimers))
		if (mod.owns(t->owner_module, reinterpret_cast<const void *>(t->function), t)) {
			left.push_back("hrtimer pending: " + symbolize(reinterpret_cast<const void *>(t->function)));
			hrtimer_try_to_cancel(t);
		}
	return left;
}

void odebug_timers_in(uintptr_t lo, uintptr_t hi, const char *op)
{
	auto *a = Kernel::get().find_area<TimerArea>();
	if (!a)
		return;
	auto *first = reinterpret_cast<struct timer_list *>(lo);
	// lower_bound gives the first timer at or above lo; the iterator moves on before timer_delete
	// erases the current element.
	for (auto it = a->timers.lower_bound(first); it != a->timers.end() && reinterpret_cast<uintptr_t>(*it) < hi;) {
		struct timer_list *t = *it++;
		odebug_report(op, t, "timer_list", reinterpret_cast<const void *>(t->function));
		timer_delete(t);
	}
	auto *hfirst = reinterpret_cast<struct hrtimer *>(lo);
	for (auto it = a->hrtimers.lower_bound(hfirst); it != a->hrtimers.end() && reinterpret_cast<uintptr_t>(*it) < hi;) {
		struct hrtimer *t = *it++;
		odebug_report(op, t, "hrtimer", reinterpret_cast<const void *>(t->function));
		hrtimer_try_to_cancel(t);
	}
}
} // namespace vesk
