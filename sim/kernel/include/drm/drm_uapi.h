#pragma once
/* The user-space ABI (structures, ioctl numbers, mode flags) from libdrm's uapi copy. */
#include <linux/types.h>
#include <libdrm/drm.h>
#include <libdrm/drm_mode.h>
