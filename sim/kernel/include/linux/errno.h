#pragma once
#include_next <linux/errno.h>

/* Kernel-internal codes that never reach user space. */
#define ERESTARTSYS 512
#define ENOIOCTLCMD 515
#define EPROBE_DEFER 517
#define ENOTSUPP 524
