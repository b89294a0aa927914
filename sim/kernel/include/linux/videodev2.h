#pragma once
/* The V4L2 user ABI (formats, buffers, controls, ioctl numbers). */
#include <linux/types.h>
#include <sys/time.h>
#include_next <linux/videodev2.h>
