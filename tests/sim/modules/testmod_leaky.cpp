/*
 * Schedules a do-nothing delayed work item 10000 ms after init, and has an empty exit, so the work
 * can still be pending when the module unloads.
 */
#include <linux/module.h>
#include <linux/workqueue.h>

static void late_fn(struct work_struct *work)
{
	(void)work;
}
static struct delayed_work late;

static int __init testmod_leaky_init(void)
{
	INIT_DELAYED_WORK(&late, late_fn);
	schedule_delayed_work(&late, msecs_to_jiffies(10000));
	return 0;
}
module_init(testmod_leaky_init);

/* Forgets to cancel its work. */
static void __exit testmod_leaky_exit(void)
{
}
module_exit(testmod_leaky_exit);
MODULE_LICENSE("GPL");
