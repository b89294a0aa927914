// Logs the value from testmod_lib's exported function at init, so it needs testmod_lib loaded
// first.
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt
#include <linux/module.h>

#include "testmod_lib.h"

static int __init testmod_user_init(void)
{
	pr_info("got %d\n", testmod_lib_value());
	return 0;
}
module_init(testmod_user_init);

static void __exit testmod_user_exit(void)
{
}
module_exit(testmod_user_exit);
MODULE_LICENSE("GPL");
