// Byte order of the CPU: little-endian, as arm64 Linux runs.
#pragma once
#include <linux/types.h>

// The CPU is little-endian, so the little-endian conversions are plain casts.
static inline __le16 cpu_to_le16(u16 v) { return (__le16)v; }
static inline __le32 cpu_to_le32(u32 v) { return (__le32)v; }
static inline __le64 cpu_to_le64(u64 v) { return (__le64)v; }
static inline u16 le16_to_cpu(__le16 v) { return (u16)v; }
static inline u32 le32_to_cpu(__le32 v) { return (u32)v; }
static inline u64 le64_to_cpu(__le64 v) { return (u64)v; }
// Big-endian conversions swap the bytes, e.g. 0x1234 becomes 0x3412; there are no 64-bit
// big-endian forms.
static inline __be16 cpu_to_be16(u16 v) { return (__be16)__builtin_bswap16(v); }
static inline __be32 cpu_to_be32(u32 v) { return (__be32)__builtin_bswap32(v); }
static inline u16 be16_to_cpu(__be16 v) { return __builtin_bswap16((u16)v); }
static inline u32 be32_to_cpu(__be32 v) { return __builtin_bswap32((u32)v); }
