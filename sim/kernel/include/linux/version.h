/*
 * Packs major, minor and patch into one integer, with patch capped at 255: KERNEL_VERSION(7, 2,
 * 15) is 459279.
 */
#pragma once
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + ((c) > 255 ? 255 : (c)))
/* "7.2.15-vesk" */
#define LINUX_VERSION_CODE KERNEL_VERSION(7, 2, 15)
