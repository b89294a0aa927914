/*
 * Byte sizes as hexadecimal constants; SZ_4G is unsigned long long because it exceeds 32 bits.
 */
#pragma once
#define SZ_1K 0x400
#define SZ_4K 0x1000
#define SZ_64K 0x10000
#define SZ_128K 0x20000
#define SZ_1M 0x100000
#define SZ_8M 0x800000
#define SZ_16M 0x1000000
#define SZ_4G 0x100000000ULL
