// Logs only at init. It declares a soft dependency asking for testmod_absent and testmod_lib to be
// loaded before it.
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt
#include <linux/module.h>

static int __init testmod_soft_init(void)
{
	pr_info("init\n");
	return 0;
}
module_init(testmod_soft_init);

static void __exit testmod_soft_exit(void)
{
}
module_exit(testmod_soft_exit);
MODULE_SOFTDEP("pre: testmod_absent testmod_lib");
MODULE_LICENSE("GPL");
