/*
 * Module whose init always fails with -ENODEV, so every attempt to load it fails.
 */
#include <linux/module.h>

static int __init testmod_fail_init(void)
{
	return -ENODEV;
}
module_init(testmod_fail_init);
MODULE_LICENSE("GPL");
