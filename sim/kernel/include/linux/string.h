#pragma once
#include <linux/types.h>
#include <cstring>

/* The first occurrence of s2 within the first len bytes of s1. */
char *strnstr(const char *s1, const char *s2, size_t len);
/* Copies a NUL-terminated string into size bytes; the length copied or -E2BIG when cut short. */
ssize_t strscpy(char *dest, const char *src, size_t size);
