/*
 * 32-bit rotates; shift is masked to 0..31, so rotating by 0 or 32 returns the word unchanged.
 */
#pragma once
#include <linux/bits.h>
#include <linux/types.h>

static inline u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
static inline u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }
