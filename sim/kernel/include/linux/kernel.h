#pragma once
#include <linux/bits.h>
#include <linux/compiler.h>
#include <linux/err.h>
#include <linux/minmax.h>
#include <linux/printk.h>
#include <linux/types.h>
#include <climits>
#include <cstdarg>
#include <cstring>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define DIV_ROUND_CLOSEST(x, d) (((x) + ((d) / 2)) / (d))
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((decltype(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((decltype(x))(a) - 1)) == 0)
#define round_up(x, y) ((((x) - 1) | ((decltype(x))(y) - 1)) + 1)
#define round_down(x, y) ((x) & ~((decltype(x))(y) - 1))
#define lower_32_bits(n) ((u32)((n) & 0xffffffff))
#define upper_32_bits(n) ((u32)(((u64)(n)) >> 32))
#define U32_MAX ((u32)~0U)
#define U16_MAX ((u16)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define U64_MAX ((u64)~0ULL)

#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))

#define KERN_SOH "\001"

/* Both report through the kernel's bug log; the tests fail on any unexpected report. */
void vesk_warn(const char *file, int line, const char *cond);
void vesk_bug(const char *file, int line) __attribute__((noreturn));
#define WARN_ON(c) ({ bool __c = !!(c); if (unlikely(__c)) vesk_warn(__FILE__, __LINE__, #c); unlikely(__c); })
#define WARN_ON_ONCE(c) WARN_ON(c)
#define WARN(c, ...) WARN_ON(c)
#define WARN_ONCE(c, ...) WARN_ON(c)
#define BUG() vesk_bug(__FILE__, __LINE__)
#define BUG_ON(c) do { if (unlikely(c)) BUG(); } while (0)

int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtou32(const char *s, unsigned int base, u32 *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtobool(const char *s, bool *res);
int kstrtoll(const char *s, unsigned int base, long long *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtos16(const char *s, unsigned int base, s16 *res);
int kstrtos8(const char *s, unsigned int base, s8 *res);
int kstrtos32(const char *s, unsigned int base, s32 *res);
int kstrtou64(const char *s, unsigned int base, u64 *res);
int kstrtos64(const char *s, unsigned int base, s64 *res);
/* A size with an optional K, M, G, T, P or E suffix (powers of 1024); *retptr: where parsing stopped. */
unsigned long long memparse(const char *ptr, char **retptr);
int kstrtobool_from_user(const char __user *s, size_t count, bool *res);
int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res);
int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap);
int sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) __printf(3, 4);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vesk_sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);
/*
 * The kernel's sscanf, which differs from the C library's (no sign for %u,
 * no '+', values truncated to the destination). The C library's sscanf may be
 * declared in the same program; this overload is the better match for every
 * call that converts something.
 */
template <typename... Args> inline int sscanf(const char *buf, const char *fmt, Args... args)
{
	return vesk_sscanf(buf, fmt, args...);
}
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
static inline bool sysfs_streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	if (*a == *b)
		return true;
	if (!*a && *b == '\n' && !b[1])
		return true;
	if (!*b && *a == '\n' && !a[1])
		return true;
	return false;
}
