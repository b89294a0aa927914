/*
 * 64-bit division helpers built on the host's own / and % operators. The _rem forms and do_div
 * also give the remainder, and do_div divides its argument in place. mul_u64_u32_div widens to 128
 * bits, so a*mul cannot overflow before the divide.
 */
#pragma once
#include <linux/types.h>
static inline u64 div_u64(u64 a, u32 b) { return a / b; }
static inline s64 div_s64(s64 a, s32 b) { return a / b; }
static inline u64 div64_u64(u64 a, u64 b) { return a / b; }
static inline u64 div64_u64_rem(u64 a, u64 b, u64 *rem) { *rem = a % b; return a / b; }
static inline u64 div_u64_rem(u64 a, u32 b, u32 *rem) { *rem = a % b; return a / b; }
static inline u64 mul_u64_u32_div(u64 a, u32 mul, u32 div) { return (u64)((__uint128_t)a * mul / div); }
#define do_div(n, base) ({ u32 __rem = (u32)((n) % (base)); (n) /= (base); __rem; })
