#pragma once
#include <linux/types.h>
#include <cstring>

/* The first occurrence of s2 within the first len bytes of s1. */
char *strnstr(const char *s1, const char *s2, size_t len);
