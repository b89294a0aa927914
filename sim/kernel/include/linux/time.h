#pragma once
#include <linux/timekeeping.h>
#include <linux/types.h>

/*
 * Broken-down time. The C library's struct tm carries every field the
 * kernel's has (seconds to year day, years since 1900); the stand-in uses it
 * so that the two never clash in one process.
 */
#include <ctime>

/* Breaks totalsecs (seconds since the epoch) plus offset seconds down into result. */
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
