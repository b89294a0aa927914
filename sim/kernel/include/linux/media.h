#pragma once
/* The media controller's user ABI. */
#include <linux/types.h>
#include_next <linux/media.h>
