// Random bytes: a stream drawn from the run's seed, so a run replays exactly.
#pragma once
#include <linux/types.h>

void get_random_bytes(void *buf, size_t len);
