/* The panel's sysfs attributes on its DSI device. */
#include "ketrel0.h"

#include <linux/device.h>
#include <linux/errno.h>

// Reads lpm_level without taking panel_lock.
static ssize_t lpm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct ketrel0_panel *ctx = static_cast<struct ketrel0_panel *>(dev_get_drvdata(dev));

	return sysfs_emit(buf, "%u\n", READ_ONCE(ctx->lpm_level));
}

/* The level's row in ketrel0_lpm, or -1 for level 0 (normal mode). */
static int ketrel0_lpm_row_of(unsigned int level)
{
	// Only 0, 2, 10, 30 and 60 are accepted; rows follow the order of ketrel0_lpm.
	switch (level) {
	case 0:
		return -1;
	case 2:
		return 0;
	case 10:
		return 1;
	case 30:
		return 2;
	case 60:
		return 3;
	default:
		return -EINVAL;
	}
}

// Parse and level errors return before the lock; a sleeping panel gives -EBUSY, and the current
// level returns count without sending anything. Going from one nonzero level to another enters the
// new row directly.
static ssize_t lpm_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct ketrel0_panel *ctx = static_cast<struct ketrel0_panel *>(dev_get_drvdata(dev));
	struct mipi_dsi_multi_context dsi_ctx = {.dsi = ctx->dsi};
	unsigned int level;
	ssize_t ret;
	int row;

	ret = kstrtouint(buf, 0, &level);
	if (ret)
		return ret;
	row = ketrel0_lpm_row_of(level);
	if (row == -EINVAL)
		return -EINVAL;

	mutex_lock(&ctx->panel_lock);
	if (ctx->asleep) {
		ret = -EBUSY;
		goto out;
	}
	if (level == ctx->lpm_level) {
		ret = count;
		goto out;
	}
	if (level) {
		ketrel0_lpm_enter(ctx, &dsi_ctx, &ketrel0_lpm[row]);
	} else {
		ketrel0_lpm_exit(&dsi_ctx);
		// Leaving LPM reapplies the AOR for the backlight's current brightness.
		ketrel0_set_aor(&dsi_ctx, backlight_get_brightness(ctx->backlight));
		/* the exit block stops the self clock, whether or not all of it went */
		WRITE_ONCE(ctx->clock_on, false);
	}
	if (dsi_ctx.accum_err) {
		ret = dsi_ctx.accum_err;
		goto out;
	}
	// lpm_level changes only when every command went through, so after a failure the old level is
	// still reported.
	WRITE_ONCE(ctx->lpm_level, level);
	ret = count;
out:
	mutex_unlock(&ctx->panel_lock);
	return ret;
}

static DEVICE_ATTR_RW(lpm);

static struct attribute *ketrel0_attrs[] = {
	&dev_attr_lpm.attr,
	&dev_attr_self_clock.attr,
	NULL,
};

static const struct attribute_group ketrel0_group = {
	.attrs = ketrel0_attrs,
};

const struct attribute_group *ketrel0_groups[] = {
	&ketrel0_group,
	NULL,
};
