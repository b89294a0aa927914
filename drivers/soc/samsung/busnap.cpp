// Exynos 9820: keep the memory interface (MIF) at its lowest useful level for
// the time of every system suspend, and give the rate back on resume.
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/clk.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/notifier.h>
#include <linux/of.h>
#include <linux/suspend.h>

// The value is read at each suspend, so a write through the parameter takes effect at the next
// suspend. Zero skips the change entirely.
static unsigned int sleep_mhz = 421;
module_param(sleep_mhz, uint, 0644);
MODULE_PARM_DESC(sleep_mhz, "MIF while asleep, in MHz (0 = leave it alone)");

/* Only the suspending task touches these, one transition at a time. */
static struct clk *mif;
// awake_rate is nonzero only while a lowered rate is in force and must be put back on resume.
static unsigned long awake_rate;
static u64 nr_sleeps;
static u64 nr_failed;

static int stats_get(char *buffer, const struct kernel_param *kp)
{
	return sysfs_emit(buffer, "%llu sleeps at low MIF, %llu failed\n",
			  (unsigned long long)nr_sleeps, (unsigned long long)nr_failed);
}

static const struct kernel_param_ops stats_ops = {
	.get = stats_get,
};
module_param_cb(stats, &stats_ops, NULL, 0444);

static void mif_sleep_lower(unsigned int mhz)
{
	unsigned long target;
	int ret;

	// Clearing awake_rate first means that every early return leaves nothing to restore.
	awake_rate = 0;
	if (!mhz)
		return;

	awake_rate = clk_get_rate(mif);
	// The multiply is done in u64 so that it cannot overflow before the assignment. Example: 421
	// gives 421000000 Hz. A clock already at or below that rate is left alone.
	target = (u64)mhz * 1000000;
	if (awake_rate <= target) {
		awake_rate = 0;
		return;
	}

	ret = clk_set_rate(mif, target);
	if (ret) {
		pr_warn_ratelimited("%u MHz: %d\n", mhz, ret);
		/* a failed change leaves the rate as it was: nothing to restore */
		awake_rate = 0;
		nr_failed++;
		return;
	}
	nr_sleeps++;
}

static void mif_sleep_restore(void)
{
	int ret;

	// Only a successful lowering is undone; a failed restore is logged but not retried.
	if (awake_rate) {
		ret = clk_set_rate(mif, awake_rate);
		if (ret)
			pr_warn_ratelimited("back to %lu MHz: %d\n", awake_rate / 1000000, ret);
	}
	awake_rate = 0;
}

static int mif_sleep_pm(struct notifier_block *nb, unsigned long action, void *data)
{
	// READ_ONCE takes a single snapshot of the parameter, which can be written concurrently
	// through sysfs.
	unsigned int mhz = READ_ONCE(sleep_mhz);

	switch (action) {
	case PM_SUSPEND_PREPARE:
		mif_sleep_lower(mhz);
		break;
	case PM_POST_SUSPEND:
		mif_sleep_restore();
		break;
	}
	// The notifier returns NOTIFY_OK for every action, so a failed rate change never blocks
	// suspend.
	return NOTIFY_OK;
}

static struct notifier_block mif_sleep_nb = {
	.notifier_call = mif_sleep_pm,
	.priority = 0,
};

static int __init mif_sleep_init(void)
{
	struct of_phandle_args spec = {};
	struct device_node *np;
	int ret;

	// The MIF clock is taken from this node's clock provider with argument 0. The node reference
	// is dropped once the clock lookup is done.
	np = of_find_compatible_node(NULL, NULL, "samsung,exynos9820-acpm-ipc");
	if (!np)
		return -ENODEV;

	spec.np = np;
	spec.args_count = 1;
	spec.args[0] = 0;
	mif = of_clk_get_from_provider(&spec);
	of_node_put(np);
	if (IS_ERR(mif))
		return PTR_ERR(mif);

	ret = register_pm_notifier(&mif_sleep_nb);
	// The clock is released if the notifier cannot be registered, so a failed init holds nothing.
	if (ret) {
		clk_put(mif);
		return ret;
	}

	pr_info("MIF %lu MHz awake, %u MHz asleep\n", clk_get_rate(mif) / 1000000, sleep_mhz);
	return 0;
}
module_init(mif_sleep_init);

static void __exit mif_sleep_exit(void)
{
	// The notifier is removed before the clock is put, so no callback can use the clock after it
	// is released.
	unregister_pm_notifier(&mif_sleep_nb);
	clk_put(mif);
}
module_exit(mif_sleep_exit);

MODULE_DESCRIPTION("Exynos 9820: lowest MIF level during s2idle");
MODULE_LICENSE("GPL");
