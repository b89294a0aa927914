/*
 * Shifts values into and out of a register field given its mask: FIELD_PREP(0xf0, 3) is 0x30.
 */
#pragma once
#include <linux/bits.h>

#define __bf_shf(x) (__builtin_ffsll(x) - 1)
#define FIELD_PREP(mask, val) (((decltype(mask))(val) << __bf_shf(mask)) & (mask))
#define FIELD_GET(mask, reg) ((decltype(mask))(((reg) & (mask)) >> __bf_shf(mask)))
#define FIELD_FIT(mask, val) (!((((decltype(mask))(val)) << __bf_shf(mask)) & ~(mask)))
