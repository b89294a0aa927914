#pragma once
#include <linux/types.h>
#include <cstring>

/* The first occurrence of s2 within the first len bytes of s1. */
char *strnstr(const char *s1, const char *s2, size_t len);
/* Copies with a NUL always written (when size > 0); -E2BIG when src was cut. */
ssize_t strscpy(char *dest, const char *src, size_t size);
