/*
 * Supplies atomic counters, bit operations and barriers as plain reads and writes. Each
 * read-modify-write helper is one expression with no lock, so it holds only while nothing else
 * runs between its read and its write. The _return helpers give the new value, while xchg, cmpxchg
 * and the fetch helpers give the old one.
 */
#pragma once
#include <linux/types.h>

/* One task runs at a time, so plain integers are atomic here. */
typedef struct {
	int counter;
} atomic_t;
typedef struct {
	s64 counter;
} atomic64_t;
/* atomic_long_t is the 64-bit type here, and the atomic_long_* macros forward to the atomic64
   helpers. */
typedef atomic64_t atomic_long_t;

#define ATOMIC_INIT(i) { (i) }
static inline int atomic_read(const atomic_t *v) { return v->counter; }
static inline void atomic_set(atomic_t *v, int i) { v->counter = i; }
static inline void atomic_add(int i, atomic_t *v) { v->counter += i; }
static inline void atomic_sub(int i, atomic_t *v) { v->counter -= i; }
static inline void atomic_inc(atomic_t *v) { v->counter++; }
static inline void atomic_dec(atomic_t *v) { v->counter--; }
static inline int atomic_inc_return(atomic_t *v) { return ++v->counter; }
static inline int atomic_dec_return(atomic_t *v) { return --v->counter; }
static inline int atomic_add_return(int i, atomic_t *v) { return v->counter += i; }
static inline int atomic_sub_return(int i, atomic_t *v) { return v->counter -= i; }
/* True only when the counter lands exactly on 0: from 1 it returns true, while from 0 it goes to
   -1 and returns false. */
static inline bool atomic_dec_and_test(atomic_t *v) { return --v->counter == 0; }
static inline bool atomic_inc_and_test(atomic_t *v) { return ++v->counter == 0; }
static inline int atomic_xchg(atomic_t *v, int n) { int o = v->counter; v->counter = n; return o; }
/* Returns the value seen before the call; the swap took place only if that value equals o. */
static inline int atomic_cmpxchg(atomic_t *v, int o, int n) { int r = v->counter; if (r == o) v->counter = n; return r; }
/* One task runs at a time and nothing switches inside: plain compare and swap. */
template <typename T, typename O, typename N> static inline T __vesk_cmpxchg(T *p, O o, N n)
{
	T r = *p;
	if (r == (T)o)
		*p = (T)n;
	return r;
}
/* Works on any pointer type, casting o and n to the pointee type first; on a u8 x, cmpxchg(&x, 3,
   4) stores 4 only if x was 3, and in every case returns the prior x. */
#define cmpxchg(ptr, o, n) __vesk_cmpxchg((ptr), (o), (n))
static inline int atomic_fetch_or(int i, atomic_t *v) { int o = v->counter; v->counter |= i; return o; }
static inline int atomic_fetch_andnot(int i, atomic_t *v) { int o = v->counter; v->counter &= ~i; return o; }
/* Leaves the counter alone and returns false when it equals u, so atomic_inc_not_zero increments
   only a nonzero counter. */
static inline bool atomic_add_unless(atomic_t *v, int a, int u) { if (v->counter == u) return false; v->counter += a; return true; }
#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)
static inline s64 atomic64_read(const atomic64_t *v) { return v->counter; }
static inline void atomic64_set(atomic64_t *v, s64 i) { v->counter = i; }
static inline void atomic64_inc(atomic64_t *v) { v->counter++; }
static inline void atomic64_add(s64 i, atomic64_t *v) { v->counter += i; }
static inline s64 atomic64_inc_return(atomic64_t *v) { return ++v->counter; }
#define atomic_long_read atomic64_read
#define atomic_long_set atomic64_set
#define atomic_long_inc atomic64_inc

/* The word is nr / 64 and the bit is nr % 64, so nr = 70 touches bit 6 of addr[1]. */
static inline void set_bit(unsigned int nr, volatile unsigned long *addr) { addr[nr / 64] = addr[nr / 64] | 1UL << (nr % 64); }
static inline void clear_bit(unsigned int nr, volatile unsigned long *addr) { addr[nr / 64] = addr[nr / 64] & ~(1UL << (nr % 64)); }
static inline bool test_bit(unsigned int nr, const volatile unsigned long *addr) { return (addr[nr / 64] >> (nr % 64)) & 1; }
static inline bool test_and_set_bit(unsigned int nr, volatile unsigned long *addr) { bool o = test_bit(nr, addr); set_bit(nr, addr); return o; }
static inline bool test_and_clear_bit(unsigned int nr, volatile unsigned long *addr) { bool o = test_bit(nr, addr); clear_bit(nr, addr); return o; }

/* Only smp_mb is a real fence; rmb and wmb take the same full fence, while release and acquire are
   plain WRITE_ONCE and READ_ONCE. */
#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() smp_mb()
#define smp_wmb() smp_mb()
#define smp_store_release(p, v) WRITE_ONCE(*(p), v)
#define smp_load_acquire(p) READ_ONCE(*(p))
