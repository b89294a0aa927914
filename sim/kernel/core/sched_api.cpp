// The kernel's scheduling calls on top of the scheduler.
#include <linux/delay.h>
#include <linux/freezer.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/timekeeping.h>

#include "caller.h"
#include "kernel.h"
#include "sched.h"

#include <string>

using vesk::sched;
using vesk::Scheduler;

// Provides the kernel's scheduling, time, delay and warning calls on top of the scheduler.
// schedule() blocks with the task's own record as its channel, which is what wake_up_process
// checks for. The sleep helpers block on the task's sleep_state field instead. The udelay-style
// delays call spin, which moves the virtual clock without giving up the CPU. Monotonic time and
// jiffies leave out time spent suspended, and the wall clock adds a stored offset to boot time.
// Preemption and interrupt masking are per-task fields read by in_atomic, and enabling either one
// again makes a switch point.
struct task_struct *vesk_current(void)
{
	return sched().current();
}

const char *task_comm(const struct task_struct *t)
{
	return t->comm;
}

pid_t task_pid_nr(const struct task_struct *t)
{
	return t->pid;
}

void __might_sleep(const char *file, int line)
{
	Scheduler &s = sched();
	// Outside atomic context nothing is reported. Inside it the report is made, and the caller
	// goes on either way.
	if (!s.in_atomic())
		return;
	task_struct *t = s.current();
	std::string where = vesk::call_site(file, line);
	char text[512];
	snprintf(text, sizeof(text),
		 "BUG: sleeping function called from invalid context at %s\n"
		 "in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s",
		 where.c_str(), s.hardirq || s.softirq || t->preempt_count, t->irqs_off ? 1 : 0, t->pid,
		 t->comm);
	printk(KERN_ERR "%s\n", text);
	vesk::report_bug("sleep-in-atomic", text, where);
}

bool in_atomic(void)
{
	return sched().in_atomic();
}

bool in_interrupt(void)
{
	return sched().hardirq || sched().softirq;
}

bool in_hardirq(void)
{
	return sched().hardirq;
}

bool in_task(void)
{
	return !in_interrupt();
}

void preempt_disable(void)
{
	sched().current()->preempt_count++;
}

void preempt_enable(void)
{
	sched().current()->preempt_count--;
	sched().switch_point();
}

bool irqs_disabled(void)
{
	return sched().current()->irqs_off || sched().hardirq;
}

unsigned long arch_local_irq_save(void)
{
	task_struct *t = sched().current();
	// Returns 1 when interrupts were already off, so restoring that value keeps an outer section's
	// state.
	unsigned long was_off = t->irqs_off;
	t->irqs_off = true;
	return was_off;
}

void arch_local_irq_restore(unsigned long flags)
{
	sched().current()->irqs_off = flags != 0;
	// Only turning interrupts back on makes a switch point, where interrupts held back meanwhile
	// are taken.
	if (!flags)
		sched().switch_point();
}

void local_irq_disable(void)
{
	sched().current()->irqs_off = true;
}

void local_irq_enable(void)
{
	sched().current()->irqs_off = false;
	sched().switch_point();
}

void set_current_state_fn(int state)
{
	task_struct *t = sched().current();
	t->sleep_state = state;
	// A sleeping state drops earlier wake-ups, so only a wake_up_process that comes after this
	// call makes schedule() return at once.
	if (state != TASK_RUNNING)
		t->wake_pending = false;
}

/* Sleeps in the state set before, until woken or the timeout (jiffies) ends. */
static long schedule_common(long timeout)
{
	Scheduler &s = sched();
	task_struct *t = s.current();
	int state = t->sleep_state;
	t->sleep_state = TASK_RUNNING;
	// With no sleep state set, or a wake-up already pending, it returns at once with the whole
	// timeout.
	if (state == TASK_RUNNING || t->wake_pending) {
		t->wake_pending = false;
		return timeout;
	}
	__might_sleep(__FILE__, __LINE__);
	unsigned long start = jiffies;
	bool intr = state & TASK_INTERRUPTIBLE;
	// A jiffy is one millisecond of monotonic time here, so a timeout of 20 jiffies blocks for
	// 20,000,000 ns.
	int64_t ns = timeout == MAX_SCHEDULE_TIMEOUT ? -1 : (int64_t)timeout * NSEC_PER_MSEC;
	Scheduler::WaitResult r = s.block(t, ns, intr);
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		return timeout;
	if (r == Scheduler::WaitResult::Timeout)
		return 0;
	// For example, a timeout of 20 woken 7 jiffies in returns 13. The result never goes below 0.
	long left = timeout - (long)(jiffies - start);
	return left > 0 ? left : 0;
}

void schedule(void)
{
	schedule_common(MAX_SCHEDULE_TIMEOUT);
}

long schedule_timeout(long timeout)
{
	return schedule_common(timeout);
}

long schedule_timeout_interruptible(long timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	return schedule_common(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_common(timeout);
}

long schedule_timeout_idle(long timeout)
{
	set_current_state(TASK_IDLE);
	return schedule_common(timeout);
}

int wake_up_process(struct task_struct *t)
{
	/* A task sleeping in schedule() waits on its own record; one in a
	 * wait_event loop looks at its condition again and may sleep on. */
	bool was_sleeping = t->state == task_struct::State::New ||
			    (t->state == task_struct::State::Blocked && (t->wchan == t || t->in_wait_event));
	if (was_sleeping)
		sched().wake(t);
	else
		t->wake_pending = true;
	// A task that is not sleeping is marked instead, so its next schedule() returns at once.
	return was_sleeping;
}

void yield(void)
{
	sched().yield();
}

void cond_resched(void)
{
	sched().switch_point();
}

bool signal_pending(const struct task_struct *t)
{
	return t->sigpending;
}

/* Time. */

ktime_t ktime_get_boottime(void)
{
	return (ktime_t)sched().now();
}

ktime_t ktime_get(void)
{
	Scheduler &s = sched();
	uint64_t suspended = s.suspended_ns();
	// For example, 5 s since boot with 2 s suspended reads 3 s.
	return (ktime_t)(s.now() - suspended);
}

ktime_t ktime_get_raw(void)
{
	return ktime_get();
}

/* The wall clock starts at a fixed date so that runs replay exactly. */
namespace {
struct WallClock : vesk::Area {
	s64 boot_wall_ns = 1798761600LL * NSEC_PER_SEC; /* 2027-01-01 00:00 UTC */
};
} // namespace

ktime_t ktime_get_real(void)
{
	return vesk::Kernel::get().area<WallClock>().boot_wall_ns + ktime_get_boottime();
}

int do_settimeofday64(const struct timespec64 *ts)
{
	if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	// Only the offset from boot time is stored, so the wall clock keeps running on from the value
	// that was set.
	vesk::Kernel::get().area<WallClock>().boot_wall_ns = timespec64_to_ns(ts) - ktime_get_boottime();
	return 0;
}

time64_t ktime_get_seconds(void)
{
	return ktime_get() / NSEC_PER_SEC;
}

time64_t ktime_get_boottime_seconds(void)
{
	return ktime_get_boottime() / NSEC_PER_SEC;
}

time64_t ktime_get_real_seconds(void)
{
	return ktime_get_real() / NSEC_PER_SEC;
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	*ts = ns_to_timespec64(ktime_get_real());
}

void ktime_get_ts64(struct timespec64 *ts)
{
	*ts = ns_to_timespec64(ktime_get());
}

void ktime_get_boottime_ts64(struct timespec64 *ts)
{
	*ts = ns_to_timespec64(ktime_get_boottime());
}

ktime_t ktime_get_coarse_boottime(void)
{
	ktime_t t = ktime_get_boottime();
	// Rounds down to a whole tick of NSEC_PER_SEC / HZ nanoseconds.
	return t - t % (NSEC_PER_SEC / HZ);
}

void ktime_get_coarse_boottime_ts64(struct timespec64 *ts)
{
	*ts = ns_to_timespec64(ktime_get_coarse_boottime());
}

unsigned long vesk_jiffies(void)
{
	// Suspended time adds no jiffies, because the count comes from monotonic time.
	return INITIAL_JIFFIES + (unsigned long)(ktime_get() / NSEC_PER_MSEC);
}

u64 get_jiffies_64(void)
{
	return (u64)INITIAL_JIFFIES + (u64)(ktime_get() / NSEC_PER_MSEC);
}

/* Delays. */

void udelay(unsigned long usecs)
{
	sched().spin((uint64_t)usecs * NSEC_PER_USEC);
}

void ndelay(unsigned long nsecs)
{
	sched().spin(nsecs);
}

void mdelay(unsigned long msecs)
{
	sched().spin((uint64_t)msecs * NSEC_PER_MSEC);
}

static void sleep_ns(uint64_t ns, bool interruptible, const char *file, int line)
{
	Scheduler &s = sched();
	// In atomic context the sleep is reported and then done as a busy wait of the same length.
	if (s.in_atomic()) {
		__might_sleep(file, line);
		s.spin(ns); /* keep going as a busy wait so the run can finish */
		return;
	}
	task_struct *t = s.current();
	uint64_t end = s.now() + ns;
	// After an early wake-up the task blocks again until the whole time has passed; only a signal
	// cuts the sleep short.
	while (s.now() < end) {
		if (s.block(&t->sleep_state, (int64_t)(end - s.now()), interruptible) ==
		    Scheduler::WaitResult::Signal)
			return;
	}
}

void msleep(unsigned int msecs)
{
	sleep_ns((uint64_t)msecs * NSEC_PER_MSEC, false, __FILE__, __LINE__);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	uint64_t end = sched().now() + (uint64_t)msecs * NSEC_PER_MSEC;
	sleep_ns((uint64_t)msecs * NSEC_PER_MSEC, true, __FILE__, __LINE__);
	uint64_t now = sched().now();
	// Returns whole milliseconds left: 0 after a full sleep, or 12 when a signal came with 12.4 ms
	// to go.
	return now >= end ? 0 : (unsigned long)((end - now) / NSEC_PER_MSEC);
}

// Sleeps exactly the minimum; the maximum is ignored.
void usleep_range(unsigned long min, unsigned long)
{
	sleep_ns((uint64_t)min * NSEC_PER_USEC, false, __FILE__, __LINE__);
}

void usleep_range_state(unsigned long min, unsigned long, unsigned int state)
{
	sleep_ns((uint64_t)min * NSEC_PER_USEC, state & TASK_INTERRUPTIBLE, __FILE__, __LINE__);
}

void fsleep(unsigned long usecs)
{
	// 10 µs or less is a busy wait that keeps the CPU; anything longer blocks.
	if (usecs <= 10)
		udelay(usecs);
	else
		usleep_range(usecs, usecs * 2);
}

/* Warnings and bugs. */

void vesk_warn(const char *file, int line, const char *cond)
{
	char text[256];
	snprintf(text, sizeof(text), "WARNING: %s:%d: %s", file, line, cond);
	printk(KERN_WARNING "------------[ cut here ]------------\n");
	printk(KERN_WARNING "%s\n", text);
	vesk::report_bug("warning", text);
}

void vesk_bug(const char *file, int line)
{
	printk(KERN_EMERG "kernel BUG at %s:%d!\n", file, line);
	fprintf(stderr, "vesk: kernel BUG at %s:%d!\n", file, line);
	// A BUG ends the whole run, while vesk_warn only reports and returns.
	abort();
}
