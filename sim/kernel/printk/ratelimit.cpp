// Rate limits as the kernel's: at most burst messages per interval; the
// first call after a window with misses reports how many were dropped.
#include <linux/jiffies.h>
#include <linux/printk.h>
#include <linux/ratelimit.h>

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	if (!rs->interval)
		return 1;
	if (!rs->started) {
		rs->started = true;
		rs->begin = jiffies;
	}
	if (time_is_before_jiffies(rs->begin + rs->interval)) {
		if (rs->missed) {
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = jiffies;
		rs->printed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		return 1;
	}
	rs->missed++;
	return 0;
}
