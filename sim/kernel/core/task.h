// The kernel's task record: one per process-context caller, kthread,
// workqueue worker and IRQ thread. Each runs on its own host thread, but only
// the one holding the baton runs.
#pragma once

#include <linux/sched.h>
#include <linux/lockdep.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
struct HeldLock {
	const lockdep_map *map;
	const char *file;
	int line;
	const void *cls;     // the checker's class record
	int ctx;             // 0 task, 1 softirq, 2 hard IRQ
	bool trylock;
};
} // namespace vesk

struct task_struct {
	enum class State { New, Runnable, Running, Blocked, Dead };

	char comm[TASK_COMM_LEN] = {};
	pid_t pid = 0;
	State state = State::New;

	// Baton hand-over.
	std::thread thread;
	std::condition_variable cv;
	bool baton = false;

	// What the task waits for.
	const void *wchan = nullptr;
	// poll(): woken by any of these wait queues as well
	const std::vector<const void *> *wchans = nullptr;
	bool interruptible = false;
	uint64_t timeout_event = 0;
	bool timed_out = false;
	bool signalled = false;
	int sleep_state = TASK_RUNNING; // set_current_state() before schedule()
	bool wake_pending = false;      // woken between set_current_state() and schedule()
	bool in_wait_event = false;     // blocked in a wait_event loop, which checks its condition again
	uint64_t block_seq = 0;

	// Context for the debug checks.
	int preempt_count = 0;
	bool irqs_off = false;
	std::vector<vesk::HeldLock> held;

	// Kernel threads.
	std::function<int()> fn;
	bool is_main = false;
	bool should_stop = false;
	bool exited = false;
	int exit_code = 0;
	bool freezable = false;
	bool frozen = false;
	bool sigpending = false;
	bool kill = false;
	void *worker = nullptr; // the workqueue worker this task is, if any
	const void *module_token = nullptr; // module whose code runs now
};
