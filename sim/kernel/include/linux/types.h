/*
 * Gives the kernel's short integer and address type names, and turns its annotations into compiler
 * attributes, or into nothing for markers like __user and __iomem.
 */
#pragma once
/* The user-space ABI types (__u32, __le16 ...) come from the uapi header. */
#include_next <linux/types.h>
#include <cstddef>
#include <cstdint>

typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s8 s8;
typedef __s16 s16;
typedef __s32 s32;
typedef __s64 s64;

typedef u64 phys_addr_t;
typedef u64 dma_addr_t;
typedef u64 resource_size_t;
typedef unsigned int gfp_t;
#include <sys/types.h>
typedef unsigned short umode_t;
typedef s64 time64_t;

#define __iomem
#define __user
#define __force
#define __rcu
/* __must_check becomes [[nodiscard]], so ignoring such a result draws a warning. */
#define __must_check [[nodiscard]]
#define __maybe_unused [[maybe_unused]]
#define __always_unused [[maybe_unused]]
#define __ro_after_init
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
/* A volatile access forces exactly one load or store, which the compiler cannot merge, repeat or
   drop. */
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))
