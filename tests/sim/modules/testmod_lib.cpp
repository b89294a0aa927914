// Exports testmod_lib_value, which returns base + 2 (42 with the default base of 40) to GPL
// modules. base is writable at runtime, and init logs its run count and base under the module-name
// prefix.
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt
#include <linux/module.h>

#include "testmod_lib.h"

static unsigned int base = 40;
module_param(base, uint, 0644);
MODULE_PARM_DESC(base, "value handed to users");

static int inits;

int testmod_lib_value(void)
{
	return (int)base + 2;
}
EXPORT_SYMBOL_GPL(testmod_lib_value);

static int __init testmod_lib_init(void)
{
	inits++;
	pr_info("init %d, base %u\n", inits, base);
	return 0;
}
module_init(testmod_lib_init);

static void __exit testmod_lib_exit(void)
{
	pr_info("exit\n");
}
module_exit(testmod_lib_exit);

MODULE_DESCRIPTION("loader test library");
MODULE_LICENSE("GPL");
