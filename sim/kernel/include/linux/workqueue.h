/*
 * Declares deferred work: a work_struct carries the function to run, the queue it was last put on,
 * an order number used by flushes and a pending flag. A delayed_work wraps one work_struct with a
 * timer, a target queue and a CPU; to_delayed_work gets the wrapper back from the inner item.
 * Items are queued on a queue made by alloc_workqueue or on one of the shared system queues, and
 * can then be cancelled or flushed. The _sync cancels and the flushes wait, and their macros pass
 * the caller's file and line.
 */
#pragma once
#include <linux/timer.h>
#include <linux/types.h>
#include <type_traits>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	work_func_t func;
	struct workqueue_struct *wq;  /* where it was last queued */
	u64 seq;                      /* queue order, for flushes */
	bool pending;
	const void *owner_module;
};

struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};

void __init_work(struct work_struct *work, work_func_t func);
#define INIT_WORK(w, f) __init_work((w), (f))
#define INIT_DELAYED_WORK(w, f) __init_delayed_work((w), (f))
#define INIT_DEFERRABLE_WORK(w, f) __init_delayed_work((w), (f))
/* With timer flags (TIMER_IRQSAFE: the timer may be waited for with interrupts off). */
#define __INIT_DELAYED_WORK(w, f, tflags) \
	do { __init_delayed_work((w), (f)); (w)->timer.flags |= (tflags); } while (0)
void __init_delayed_work(struct delayed_work *dwork, work_func_t func);
/* The braces fill the fields by position (func, wq, seq, pending, owner_module), so reordering
   work_struct's fields breaks this macro and the next one. */
#define DECLARE_WORK(n, f) struct work_struct n = { (f), nullptr, 0, false, nullptr }
/* The second group fills timer_list by position with five values; any change to timer_list's field
   order or count must be copied here. */
#define DECLARE_DELAYED_WORK(n, f) struct delayed_work n = { { (f), nullptr, 0, false, nullptr }, { nullptr, 0, 0, 0, nullptr }, nullptr, 0 }

static inline struct delayed_work *to_delayed_work(struct work_struct *work)
{
	/* Works back from the inner member to the wrapper, so it only gives a valid pointer when work
	   really is the work member of a delayed_work. Because work is the first member the offset is
	   0 and the address does not change, but a plain work_struct passed here still gets read as a
	   whole delayed_work. */
	return (struct delayed_work *)((char *)work - offsetof(struct delayed_work, work));
}

/* WQ_MAX_ACTIVE and WQ_DFL_ACTIVE are max_active counts, not flag bits. WQ_DFL_ACTIVE (256) has
   the same value as WQ_PERCPU (1 << 8), so it must never be ORed into flags. */
enum {
	WQ_BH = 1 << 0, /* items run in softirq context: they must not sleep */
	WQ_UNBOUND = 1 << 1,
	WQ_FREEZABLE = 1 << 2,
	WQ_MEM_RECLAIM = 1 << 3,
	WQ_HIGHPRI = 1 << 4,
	WQ_CPU_INTENSIVE = 1 << 5,
	WQ_PERCPU = 1 << 8,
	__WQ_ORDERED = 1 << 17,
	WQ_MAX_ACTIVE = 512,
	WQ_DFL_ACTIVE = 256,
};
#define WORK_CPU_UNBOUND 64

extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_percpu_wq;
extern struct workqueue_struct *system_dfl_wq;
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;
extern struct workqueue_struct *system_bh_wq;

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
	__printf(1, 4);
/* Adds WQ_UNBOUND and __WQ_ORDERED to the caller's flags and fixes max_active at 1, so at most one
   item is active at a time. The extra arguments fill fmt. */
#define alloc_ordered_workqueue(fmt, flags, ...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
/* The name goes in through "%s", so a '%' inside it is printed as text and not read as a format. */
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, name)
void destroy_workqueue(struct workqueue_struct *wq);

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			   unsigned long delay);
bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
			 unsigned long delay);
/* Uses the shared system_wq, so the item runs beside every other user of that queue. */
static inline bool schedule_work(struct work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}
bool cancel_work(struct work_struct *work);
/* The waits name their caller for the lock checker's reports. */
bool __cancel_work_sync(struct work_struct *work, const char *file, int line);
/* The macro passes the call site to the wait, so the lock checker's report names the caller and
   not this header. */
#define cancel_work_sync(w) __cancel_work_sync((w), __FILE__, __LINE__)
bool cancel_delayed_work(struct delayed_work *dwork);
bool __cancel_delayed_work_sync(struct delayed_work *dwork, const char *file, int line);
#define cancel_delayed_work_sync(w) __cancel_delayed_work_sync((w), __FILE__, __LINE__)
bool __flush_work(struct work_struct *work, const char *file, int line);
#define flush_work(w) __flush_work((w), __FILE__, __LINE__)
bool __flush_delayed_work(struct delayed_work *dwork, const char *file, int line);
#define flush_delayed_work(w) __flush_delayed_work((w), __FILE__, __LINE__)
void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
bool work_pending(const struct work_struct *work);
bool delayed_work_pending(const struct delayed_work *dwork);
bool current_is_workqueue_rescuer(void);
struct work_struct *current_work(void);
