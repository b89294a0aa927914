/*
 * Declares the heap allocators the kernel code calls: kmalloc-style, kv- and v- variants, and
 * string and memory duplicators, each family with its own free. Every allocating call takes gfp_t
 * flags except vmalloc and vzalloc, and kstrdup_const results go back through kfree_const.
 */
#pragma once
#include <linux/types.h>
#include <linux/gfp.h>
#include <cstring>

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void *kmalloc_array(size_t n, size_t size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
void kvfree(const void *p);
void *kvzalloc(size_t size, gfp_t flags);
void *kvmalloc(size_t size, gfp_t flags);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *p);
char *kstrdup(const char *s, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
