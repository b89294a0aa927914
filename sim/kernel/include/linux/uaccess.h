/*
 * Declares the copies between user and kernel memory, and defines get_user and put_user as direct
 * accesses preceded by vesk_user_access_check.
 */
#pragma once
/*
 * User pointers are host pointers in the simulation; the copies still may
 * sleep (a page fault could), so they carry the sleep check.
 */
#include <linux/err.h>
#include <linux/types.h>
#include <cstring>

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
void *memdup_user(const void __user *src, size_t len);
void *memdup_user_nul(const void __user *src, size_t len);
long strncpy_from_user(char *dst, const char __user *src, long count);
void vesk_user_access_check(void);

/* A statement expression that runs the check, then a plain dereference, and always yields 0, so a
   caller testing for an error never sees one. */
#define get_user(x, ptr)                                                              \
	({                                                                            \
		vesk_user_access_check();                                             \
		(x) = *(ptr);                                                         \
		0;                                                                    \
	})
#define put_user(x, ptr)                                                              \
	({                                                                            \
		vesk_user_access_check();                                             \
		*(ptr) = (x);                                                         \
		0;                                                                    \
	})
/* The double-underscore forms keep the check too, since they are the same macros. */
#define __get_user(x, ptr) get_user(x, ptr)
#define __put_user(x, ptr) put_user(x, ptr)
