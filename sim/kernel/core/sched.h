// The scheduler and the virtual clock. Exactly one task runs at a time; time
// moves only when nothing can run (or a busy wait spins it forward).
#pragma once

#include "task.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk {

// Kernel timers stand still while the system is suspended; hardware does not.
enum class EventClass { Kernel, Hardware };

class Scheduler {
public:
	Scheduler(uint64_t seed, bool shake);
	~Scheduler();

	// Tasks.
	task_struct *current() const { return cur_; }
	task_struct *main_task() const { return main_; }
	task_struct *create(const std::string &name, std::function<int()> fn);
	void wake(task_struct *t); // New or Blocked -> Runnable
	const std::vector<std::unique_ptr<task_struct>> &tasks() const { return tasks_; }

	enum class WaitResult { Woken, Timeout, Signal };
	// Blocks the current task on a channel until woken, timed out (ns, <0 none) or signalled.
	WaitResult block(const void *chan, int64_t timeout_ns, bool interruptible);
	// Blocks until any of the channels is woken (poll); such waiters never
	// count against a wake-up's limit, as the kernel's poll waiters are not exclusive.
	WaitResult block_any(const std::vector<const void *> &chans, int64_t timeout_ns,
			     bool interruptible);
	// Wakes up to nr tasks (0: all) blocked on chan, oldest first.
	int wake_chan(const void *chan, int nr);
	bool has_waiters(const void *chan) const;
	void signal(task_struct *t);
	void yield();
	// A point where IRQs are taken and, when shaking, another task may run.
	void switch_point();
	// A point that only shaking adds (MMIO access, work queueing): the seed
	// decides whether pending IRQs are taken here and whether another task runs.
	void shake_point();
	bool shaking() const { return shake_; }
	// What the seed chose: task switches and interrupts taken so far, and a
	// hash of their sequence (with the switch points between them).
	uint64_t switches() const { return switches_; }
	uint64_t trace_hash() const { return trace_hash_; }
	void note_irq(unsigned int irq);
	// Ends the current task (kthread return).
	[[noreturn]] void exit_current();

	// Virtual time, nanoseconds since boot.
	uint64_t now() const { return now_; }
	uint64_t add_event(uint64_t at, EventClass cls, std::function<void()> fn);
	bool cancel_event(uint64_t id);
	// Busy wait: runs every event due until now + ns, then sets the clock there.
	void spin(uint64_t ns);
	// Time spent suspended, the sleep under way included (monotonic time excludes it).
	uint64_t suspended_ns() const { return suspended_ns_ + (suspended_ ? now_ - suspend_start_ : 0); }
	void set_suspended(bool suspended);
	bool suspended() const { return suspended_; }
	// Runs the machine until now >= deadline (the calling task sleeps).
	void run_until(uint64_t deadline);

	// Context of the code running now.
	int hardirq = 0;
	int softirq = 0;
	bool in_atomic() const;
	void enter_hardirq() { hardirq++; }
	void exit_hardirq() { hardirq--; }

	// Called at switch points with IRQs enabled; set by the IRQ core.
	std::function<void()> irq_dispatch;
	// Interrupts are masked on the CPU: in a hard IRQ or with local IRQs off.
	bool irqs_masked() const { return hardirq || cur_->irqs_off; }
	// Hard-interrupt work that came due while interrupts were masked (an
	// expired hrtimer): it runs, in order, where interrupts are taken next.
	void defer_hardirq(std::function<void()> fn) { masked_.push_back(std::move(fn)); }

	std::mt19937_64 &rng() { return rng_; }
	void kill_all();

private:
	struct EventKey {
		uint64_t at;
		uint64_t id;
		bool operator<(const EventKey &o) const { return at != o.at ? at < o.at : id < o.id; }
	};
	struct Event {
		EventClass cls;
		std::function<void()> fn;
	};

	void schedule_out();
	void take_interrupts();
	bool fire_next_event(uint64_t limit);
	void hand_to(task_struct *next, task_struct *self, bool self_exits);
	void thread_main(task_struct *t);
	task_struct *pick();
	[[noreturn]] void hang();

	std::mutex baton_mutex_;
	task_struct *cur_ = nullptr;
	task_struct *main_ = nullptr;
	std::vector<std::unique_ptr<task_struct>> tasks_;
	std::vector<task_struct *> runq_;
	std::map<EventKey, Event> events_;
	std::vector<std::function<void()>> masked_;
	std::unordered_map<uint64_t, uint64_t> event_times_;
	uint64_t next_event_id_ = 1;
	uint64_t now_ = 0;
	uint64_t block_seq_ = 0;
	pid_t next_pid_ = 1;
	bool suspended_ = false;
	uint64_t suspended_ns_ = 0;
	uint64_t suspend_start_ = 0;
	void note_switch(const task_struct *next);
	void trace(uint64_t what);
	uint64_t points_ = 0; // switch points passed since the last trace entry
	bool shake_;
	uint64_t switches_ = 0;
	uint64_t trace_hash_ = 14695981039346656037ull; // FNV-1a
	bool killing_ = false;
	std::mt19937_64 rng_;
};

Scheduler &sched();

// Thrown inside a task that the machine's teardown ends.
struct TaskKilled {};

} // namespace vesk
