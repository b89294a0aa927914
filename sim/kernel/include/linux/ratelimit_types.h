/*
 * Defines the state that ___ratelimit keeps for each caller, and initializers that zero its
 * counters and leave it not started.
 */
#pragma once
#include <cstdarg>
#include <linux/types.h>

/* 5 * 1000 = 5000 jiffies, which is five seconds at HZ = 1000. */
#define DEFAULT_RATELIMIT_INTERVAL (5 * 1000) /* jiffies, HZ = 1000 */
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
	bool started;
};

/* Positional; the name argument is unused. */
#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{ (interval_init), (burst_init), 0, 0, 0, false }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	*rs = RATELIMIT_STATE_INIT(*rs, interval, burst);
}
