/*
 * Allocation flags as bits; the __GFP_ modifiers sit above 0x10, so they OR onto any base flag
 * without clashing.
 */
#pragma once
#include <linux/types.h>

#define __GFP_ZERO 0x100u
#define __GFP_NOWARN 0x200u
#define __GFP_DMA32 0x400u
#define GFP_KERNEL 0x01u
#define GFP_ATOMIC 0x02u
#define GFP_NOWAIT 0x04u
#define GFP_DMA 0x08u
#define GFP_NOIO 0x10u
#define GFP_DMA32 __GFP_DMA32
