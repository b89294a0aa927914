#pragma once
/*
 * Broken-down time. The C library's struct tm carries every field the
 * kernel's has (tm_year is an int there), so it is the one used: two
 * struct tm in one program cannot coexist.
 */
#include <linux/types.h>
#include <time.h>

/* totalsecs + offset seconds since the epoch, as UTC. */
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
