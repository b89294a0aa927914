// Allocates one block at init with the allocator named by `alloc` and frees
// it at exit, unless `keep` says to forget it there.
#include <linux/module.h>
#include <linux/slab.h>

#include <string.h>

// Both parameters are read-only in sysfs. A name not matched below leaves block NULL, so init
// fails with -ENOMEM.
static char *alloc = (char *)"kmalloc";
module_param(alloc, charp, 0444);
static bool keep;
module_param(keep, bool, 0444);

static void *block;
// Set only for vmalloc and vzalloc blocks, which exit must hand to vfree.
static bool vfree_it;

static int __init testmod_leak_init(void)
{
	// Each branch gives 24 bytes: 3 × 8 for the array forms, 8 grown to 24 by krealloc, 23
	// characters plus NUL for kstrdup, and "twenty characters-42000" (23 characters) plus NUL for
	// kasprintf.
	if (!strcmp(alloc, "kmalloc"))
		block = kmalloc(24, GFP_KERNEL);
	else if (!strcmp(alloc, "kzalloc"))
		block = kzalloc(24, GFP_KERNEL);
	else if (!strcmp(alloc, "kcalloc"))
		block = kcalloc(3, 8, GFP_KERNEL);
	else if (!strcmp(alloc, "kmalloc_array"))
		block = kmalloc_array(3, 8, GFP_KERNEL);
	else if (!strcmp(alloc, "krealloc"))
		block = krealloc(kmalloc(8, GFP_KERNEL), 24, GFP_KERNEL);
	else if (!strcmp(alloc, "kstrdup"))
		block = kstrdup("twenty-three characters", GFP_KERNEL);
	else if (!strcmp(alloc, "kasprintf"))
		block = kasprintf(GFP_KERNEL, "%s-%d", "twenty characters", 42000);
	else if (!strcmp(alloc, "kvmalloc"))
		block = kvmalloc(24, GFP_KERNEL);
	else if (!strcmp(alloc, "kvzalloc"))
		block = kvzalloc(24, GFP_KERNEL);
	else if (!strcmp(alloc, "vmalloc"))
		block = vmalloc(24), vfree_it = true;
	else if (!strcmp(alloc, "vzalloc"))
		block = vzalloc(24), vfree_it = true;
	return block ? 0 : -ENOMEM;
}
module_init(testmod_leak_init);

static void __exit testmod_leak_exit(void)
{
	// With keep set the block is never freed, so it stays allocated after unload.
	if (keep)
		return;
	if (vfree_it)
		vfree(block);
	else
		kvfree(block);
}
module_exit(testmod_leak_exit);
MODULE_LICENSE("GPL");
