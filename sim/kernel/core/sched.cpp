/*
 * Runs each task on its own OS thread, but a per-task baton flag under one mutex lets only one
 * execute at a time; hand_to passes the baton. Every block, yield or exit ends in schedule_out.
 * That takes pending interrupts and picks a runnable task at random from the seeded generator.
 * When nothing can run, it fires the next timed event, and that event moves the virtual clock.
 * wake and wake_chan move Blocked tasks onto the run queue. Each switch and interrupt is folded
 * into a hash that sums up the order the seed produced. Teardown from the main task unwinds every
 * live task by throwing TaskKilled.
 */
#include "sched.h"

#include "kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk {

// The calling thread becomes the main task, already Running, so it needs no thread of its own and
// no baton to start.
Scheduler::Scheduler(uint64_t seed, bool shake) : shake_(shake), rng_(seed)
{
	auto t = std::make_unique<task_struct>();
	std::snprintf(t->comm, sizeof(t->comm), "%s", "init");
	t->pid = next_pid_++;
	t->state = task_struct::State::Running;
	t->is_main = true;
	main_ = cur_ = t.get();
	tasks_.push_back(std::move(t));
}

Scheduler::~Scheduler()
{
	kill_all();
}

task_struct *Scheduler::create(const std::string &name, std::function<int()> fn)
{
	auto t = std::make_unique<task_struct>();
	std::snprintf(t->comm, sizeof(t->comm), "%s", name.c_str());
	t->pid = next_pid_++;
	t->fn = std::move(fn);
	task_struct *raw = t.get();
	tasks_.push_back(std::move(t));
	// The thread parks in thread_main until a hand_to gives it the baton.
	raw->thread = std::thread([this, raw] { thread_main(raw); });
	return raw;
}

void Scheduler::thread_main(task_struct *t)
{
	{
		std::unique_lock lk(baton_mutex_);
		// A task killed before it ever ran skips its function and only exits.
		t->cv.wait(lk, [t] { return t->baton; });
		t->baton = false;
	}
	if (!t->kill) {
		t->state = task_struct::State::Running;
		try {
			t->exit_code = t->fn();
		} catch (const TaskKilled &) {
		}
	}
	t->exited = true;
	// Only the most recently taken lock is named, and a killed task is never reported.
	if (!t->kill && !t->held.empty()) {
		const HeldLock &h = t->held.back();
		report_bug("lock-held-at-exit",
			   std::string("task ") + t->comm + " exited with lock " + h.map->name +
				   " held (taken at " + h.file + ":" + std::to_string(h.line) + ")");
	}
	t->state = task_struct::State::Dead;
	// Anyone waiting for this task's end (kthread_stop) waits on its record.
	wake_chan(&t->exited, 0);
	// A killed task hands the CPU straight back to kill_all. Any other exit lets schedule_out pick
	// the next task without waiting for this thread again.
	if (t->kill) {
		hand_to(main_, t, true);
		return;
	}
	schedule_out();
}

void Scheduler::wake(task_struct *t)
{
	using S = task_struct::State;
	// Only New and Blocked tasks are queued. Waking a running or queued task only sets
	// wake_pending, so a task is never queued twice.
	if (t->state == S::New || t->state == S::Blocked) {
		// The pending timeout is cancelled so it cannot later wake the task out of some other
		// wait.
		if (t->timeout_event) {
			cancel_event(t->timeout_event);
			t->timeout_event = 0;
		}
		t->wchan = nullptr;
		t->state = S::Runnable;
		runq_.push_back(t);
	} else if (t->state == S::Running || t->state == S::Runnable) {
		t->wake_pending = true;
	}
}

Scheduler::WaitResult Scheduler::block(const void *chan, int64_t timeout_ns, bool interruptible)
{
	task_struct *self = cur_;
	if (interruptible && self->sigpending)
		return WaitResult::Signal;
	self->wchan = chan;
	self->interruptible = interruptible;
	self->timed_out = false;
	self->signalled = false;
	// wake_chan uses this number to wake the oldest waiter first.
	self->block_seq = ++block_seq_;
	self->state = task_struct::State::Blocked;
	if (timeout_ns >= 0) {
		// The event clears its own id before calling wake, so wake does not cancel the event that
		// is running.
		self->timeout_event = add_event(now_ + (uint64_t)timeout_ns, EventClass::Kernel, [this, self] {
			self->timeout_event = 0;
			self->timed_out = true;
			wake(self);
		});
	}
	// A task that blocks from an interrupt (a reported bug) takes its
	// interrupt context along instead of lending it to the next task.
	int saved_hardirq = hardirq, saved_softirq = softirq;
	hardirq = softirq = 0;
	schedule_out();
	hardirq = saved_hardirq;
	softirq = saved_softirq;
	if (self->signalled)
		return WaitResult::Signal;
	if (self->timed_out)
		return WaitResult::Timeout;
	return WaitResult::Woken;
}

Scheduler::WaitResult Scheduler::block_any(const std::vector<const void *> &chans,
					   int64_t timeout_ns, bool interruptible)
{
	task_struct *self = cur_;
	// The task blocks with the vector's address as its channel, while wchans lists the real
	// channels for wake_chan and has_waiters to search.
	self->wchans = &chans;
	WaitResult r = block(&chans, timeout_ns, interruptible);
	self->wchans = nullptr;
	return r;
}

static bool polls_on(const task_struct *t, const void *chan)
{
	return t->wchans && std::find(t->wchans->begin(), t->wchans->end(), chan) != t->wchans->end();
}

int Scheduler::wake_chan(const void *chan, int nr)
{
	std::vector<task_struct *> waiters;
	// Poll waiters wake at once and are not counted. For example, with nr 1, one poll waiter and
	// two plain waiters, the poll waiter and the older plain waiter wake, and the result is 1.
	for (auto &t : tasks_) {
		if (t->state != task_struct::State::Blocked)
			continue;
		if (polls_on(t.get(), chan))
			wake(t.get());
		else if (t->wchan == chan)
			waiters.push_back(t.get());
	}
	std::sort(waiters.begin(), waiters.end(),
		  [](auto *a, auto *b) { return a->block_seq < b->block_seq; });
	int n = 0;
	for (auto *t : waiters) {
		if (nr && n == nr)
			break;
		wake(t);
		n++;
	}
	return n;
}

bool Scheduler::has_waiters(const void *chan) const
{
	for (auto &t : tasks_)
		if (t->state == task_struct::State::Blocked && (t->wchan == chan || polls_on(t.get(), chan)))
			return true;
	return false;
}

void Scheduler::signal(task_struct *t)
{
	t->sigpending = true;
	if (t->state == task_struct::State::Blocked && t->interruptible) {
		t->signalled = true;
		wake(t);
	}
}

void Scheduler::yield()
{
	task_struct *self = cur_;
	self->state = task_struct::State::Runnable;
	runq_.push_back(self);
	schedule_out();
}

void Scheduler::take_interrupts()
{
	// Deferred hard-interrupt work runs in the order it was added, and work added meanwhile also
	// runs before the IRQ core dispatches.
	while (!masked_.empty()) {
		auto fn = std::move(masked_.front());
		masked_.erase(masked_.begin());
		fn();
	}
	if (irq_dispatch)
		irq_dispatch();
}

void Scheduler::switch_point()
{
	// During teardown there are no interrupts or switches, so killed tasks unwind straight back to
	// kill_all.
	if (killing_)
		return;
	points_++;
	if (!hardirq && !softirq && !cur_->irqs_off)
		take_interrupts();
	// When shaking, about one switch point in four yields, and only if another task is runnable
	// and this one is not atomic.
	if (shake_ && !in_atomic() && cur_->state == task_struct::State::Running && !runq_.empty() &&
	    (rng_() & 3) == 0)
		yield();
}

void Scheduler::shake_point()
{
	if (!shake_ || killing_)
		return;
	points_++;
	// An interrupt raised here may be taken now or at a later point.
	if (!hardirq && !softirq && !cur_->irqs_off && (rng_() & 1))
		take_interrupts();
	if (in_atomic() || cur_->state != task_struct::State::Running)
		return;
	// Register accesses take time: now and then let a few microseconds pass,
	// so that timers and the hardware's events land in the middle of a
	// task's work instead of only when every task waits.
	if ((rng_() & 7) == 0)
		spin(1 + rng_() % 4000);
	if (!runq_.empty() && (rng_() & 3) == 0)
		yield();
}

void Scheduler::trace(uint64_t what)
{
	switches_++;
	// Both the event and the number of switch points since the last entry are hashed byte by byte,
	// so the same switches at different points give different hashes.
	const uint64_t words[] = {what, points_};
	for (uint64_t w : words)
		for (unsigned i = 0; i < 8; i++) {
			trace_hash_ ^= (w >> (8 * i)) & 0xff;
			trace_hash_ *= 1099511628211ull;
		}
	points_ = 0;
}

void Scheduler::note_switch(const task_struct *next)
{
	trace((uint64_t)next->pid);
}

void Scheduler::note_irq(unsigned int irq)
{
	// Bit 32 keeps interrupts apart from pids: irq 5 is folded in as 0x100000005, pid 5 as 5.
	trace((1ull << 32) | irq);
}

[[noreturn]] void Scheduler::exit_current()
{
	throw TaskKilled{};
}

bool Scheduler::in_atomic() const
{
	return hardirq || softirq || cur_->preempt_count || cur_->irqs_off;
}

task_struct *Scheduler::pick()
{
	if (runq_.empty())
		return nullptr;
	// With a single runnable task no random number is drawn.
	size_t i = runq_.size() == 1 ? 0 : (size_t)(rng_() % runq_.size());
	task_struct *t = runq_[i];
	runq_.erase(runq_.begin() + (long)i);
	return t;
}

void Scheduler::schedule_out()
{
	task_struct *self = cur_;
	for (;;) {
		if (!hardirq && !softirq)
			take_interrupts();
		task_struct *next = pick();
		if (!next) {
			if (!fire_next_event(UINT64_MAX))
				hang();
			// Events due at the same instant all happen before anyone runs,
			// so the seed can choose among the tasks they woke.
			if (shake_)
				while (fire_next_event(now_))
					;
			continue;
		}
		// Picking itself happens after a yield with no one else runnable, or when an event fired
		// here woke this task. The task resumes without a thread switch.
		if (next == self) {
			self->state = task_struct::State::Running;
			return;
		}
		next->state = task_struct::State::Running;
		note_switch(next);
		// A Dead task's thread is ending, so it does not wait for a baton that will never come
		// back.
		if (self->state == task_struct::State::Dead) {
			hand_to(next, self, true);
			return;
		}
		hand_to(next, self, false);
		return;
	}
}

void Scheduler::hand_to(task_struct *next, task_struct *self, bool self_exits)
{
	std::unique_lock lk(baton_mutex_);
	cur_ = next;
	next->baton = true;
	next->cv.notify_one();
	if (self_exits)
		return;
	// Sleeps until a later hand_to returns the baton. A kill set in the meantime then unwinds the
	// task.
	self->cv.wait(lk, [self] { return self->baton; });
	self->baton = false;
	if (self->kill)
		throw TaskKilled{};
}

bool Scheduler::fire_next_event(uint64_t limit)
{
	auto it = events_.begin();
	// While suspended, Kernel events are skipped over but kept; only Hardware events fire.
	if (suspended_)
		while (it != events_.end() && it->second.cls == EventClass::Kernel)
			++it;
	if (it == events_.end() || it->first.at > limit)
		return false;
	if (it->first.at > now_)
		now_ = it->first.at;
	// The event is removed before it runs, so cancelling its own id from inside finds nothing and
	// returns false.
	Event ev = std::move(it->second);
	event_times_.erase(it->first.id);
	events_.erase(it);
	ev.fn();
	return true;
}

uint64_t Scheduler::add_event(uint64_t at, EventClass cls, std::function<void()> fn)
{
	uint64_t id = next_event_id_++;
	// Past times are clamped to now. Ties at one instant fire in id order, which is the order they
	// were added.
	if (at < now_)
		at = now_;
	events_.emplace(EventKey{at, id}, Event{cls, std::move(fn)});
	event_times_.emplace(id, at);
	return id;
}

bool Scheduler::cancel_event(uint64_t id)
{
	auto it = event_times_.find(id);
	if (it == event_times_.end())
		return false;
	events_.erase(EventKey{it->second, id});
	event_times_.erase(it);
	return true;
}

void Scheduler::spin(uint64_t ns)
{
	// Due events fire in order, with interrupts taken between them when allowed. The clock then
	// lands on exactly now + ns.
	uint64_t target = now_ + ns;
	while (fire_next_event(target)) {
		if (!hardirq && !softirq && !cur_->irqs_off)
			take_interrupts();
	}
	now_ = target;
}

void Scheduler::set_suspended(bool suspended)
{
	if (suspended == suspended_)
		return;
	suspended_ = suspended;
	if (suspended) {
		suspend_start_ = now_;
		return;
	}
	// Kernel timers run on monotonic time, which did not move while suspended.
	uint64_t slept = now_ - suspend_start_;
	suspended_ns_ += slept;
	std::map<EventKey, Event> moved;
	for (auto it = events_.begin(); it != events_.end();) {
		if (it->second.cls == EventClass::Kernel) {
			EventKey k{it->first.at + slept, it->first.id};
			event_times_[k.id] = k.at;
			moved.emplace(k, std::move(it->second));
			it = events_.erase(it);
		} else {
			++it;
		}
	}
	events_.merge(moved);
}

void Scheduler::run_until(uint64_t deadline)
{
	// Nothing wakes this private channel, so each block ends by its timeout. The loop blocks again
	// if it returns early.
	static const char chan = 0;
	while (now_ < deadline)
		block(&chan, (int64_t)(deadline - now_), false);
}

[[noreturn]] void Scheduler::hang()
{
	std::string text = "every task is blocked and no event is pending:";
	for (auto &t : tasks_)
		if (t->state == task_struct::State::Blocked)
			text += std::string(" ") + t->comm;
	std::fprintf(stderr, "vesk: machine hang at %llu ns: %s\n", (unsigned long long)now_,
		     text.c_str());
	std::abort();
}

void Scheduler::kill_all()
{
	if (cur_ != main_)
		return; // only the main task tears the machine down
	killing_ = true;
	for (auto &t : tasks_) {
		if (t.get() == main_ || !t->thread.joinable())
			continue;
		if (t->state != task_struct::State::Dead) {
			// It unwinds and hands the baton straight back.
			t->kill = true;
			hand_to(t.get(), main_, false);
		}
		// Every non-main thread is joined, whether it had already died or has just been killed.
		t->thread.join();
	}
	killing_ = false;
}

Scheduler &sched()
{
	return Kernel::get().sched();
}

} // namespace vesk
