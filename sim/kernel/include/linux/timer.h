/*
 * Provides the kernel timer API. A timer_list carries its callback, its expiry in jiffies and its
 * flags, and the calls arm, rearm, delete and test it.
 */
#pragma once
#include <linux/jiffies.h>
#include <linux/types.h>
#include <cstddef>
#include <type_traits>

struct timer_list {
	void (*function)(struct timer_list *);
	unsigned long expires;
	unsigned int flags;
	u64 event;
	const void *owner_module;
};

#define TIMER_DEFERRABLE 0x00080000
#define TIMER_IRQSAFE 0x00200000

void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags);
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int timer_delete(struct timer_list *timer);
/* Also waits for a callback that is running. */
int __timer_delete_sync(struct timer_list *timer, const char *file, int line);
int __timer_shutdown_sync(struct timer_list *timer, const char *file, int line);
/* The sync forms pass the caller's file and line along. */
#define timer_delete_sync(t) __timer_delete_sync((t), __FILE__, __LINE__)
#define timer_shutdown_sync(t) __timer_shutdown_sync((t), __FILE__, __LINE__)
#define del_timer(t) timer_delete(t)
#define del_timer_sync(t) timer_delete_sync(t)
bool timer_pending(const struct timer_list *timer);
/* Recovers the structure that embeds the timer from the callback's argument. var need only be
   declared, as in struct foo *f = from_timer(f, t, timer), since decltype reads its type without
   evaluating it. */
#define from_timer(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, std::remove_reference_t<decltype(*var)>, timer_fieldname)
#define timer_container_of(var, callback_timer, timer_fieldname) \
	container_of(callback_timer, std::remove_reference_t<decltype(*var)>, timer_fieldname)
