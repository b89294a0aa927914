/*
 * Declares kernel thread creation and stopping. kthread_create makes a thread on no particular
 * node without starting it. kthread_run also wakes the thread unless creation gave an error
 * pointer, and returns the task or that error either way.
 */
#pragma once
#include <linux/err.h>
#include <linux/sched.h>

#define NUMA_NO_NODE (-1)

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...) __printf(4, 5);
#define kthread_create(threadfn, data, namefmt, ...) \
	kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)
#define kthread_run(threadfn, data, namefmt, ...)                                            \
	({                                                                                   \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k))                                                            \
			wake_up_process(__k);                                                \
		__k;                                                                         \
	})
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
bool kthread_freezable_should_stop(bool *was_frozen);
void kthread_bind(struct task_struct *k, unsigned int cpu);
