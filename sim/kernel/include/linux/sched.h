/*
 * Declares the task and scheduling calls: task states, sleeping with timeouts, waking, and context
 * checks. current is a constexpr object whose conversion and arrow operators call vesk_current on
 * each use, so it names whichever task is running at the moment of use.
 */
#pragma once
#include <linux/types.h>

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
/* Contains the TASK_UNINTERRUPTIBLE bit 0x0002 together with 0x0400. */
#define TASK_IDLE 0x0402
#define TASK_COMM_LEN 16
/* The largest long: ~0UL >> 1 clears the top bit, giving 0x7FFFFFFFFFFFFFFF with a 64-bit long. */
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

struct task_struct;

struct task_struct *vesk_current(void);
/* An object rather than a macro, so that host headers' members named current survive. */
struct __current_task {
	operator struct task_struct *() const { return vesk_current(); }
	struct task_struct *operator->() const { return vesk_current(); }
};
inline constexpr __current_task current{};
const char *task_comm(const struct task_struct *t);
pid_t task_pid_nr(const struct task_struct *t);

void set_current_state_fn(int state);
/* Both spellings call the same function. */
#define set_current_state(s) set_current_state_fn(s)
#define __set_current_state(s) set_current_state_fn(s)
void schedule(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
int wake_up_process(struct task_struct *t);
void yield(void);
void cond_resched(void);
bool signal_pending(const struct task_struct *t);

/* Debug checks: called by everything that may sleep. */
void __might_sleep(const char *file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)
bool in_atomic(void);
bool in_interrupt(void);
bool in_hardirq(void);
bool in_task(void);
#define in_irq() in_hardirq()
void preempt_disable(void);
void preempt_enable(void);
bool irqs_disabled(void);
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);
/* Assigns into flags, so it takes an lvalue rather than a pointer; restore passes the saved value
   back. */
#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
