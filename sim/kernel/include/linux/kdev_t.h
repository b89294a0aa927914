#pragma once
#include_next <linux/kdev_t.h>
#include <linux/types.h>

/* The uapi's 8-bit forms give way to the kernel's 12:20 split. */
#undef MAJOR
#undef MINOR
#undef MKDEV
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) ((dev_t)(((dev_t)(ma) << MINORBITS) | (mi)))
