#pragma once
#include <linux/types.h>

/* The integer square root, rounded down. */
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);
