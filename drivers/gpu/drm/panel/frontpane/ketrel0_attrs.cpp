/* The panel's sysfs attributes on its DSI device. */
#include "ketrel0.h"

#include <linux/device.h>
#include <linux/errno.h>

static ssize_t lpm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct ketrel0_panel *ctx = static_cast<struct ketrel0_panel *>(dev_get_drvdata(dev));

	return sysfs_emit(buf, "%u\n", ctx->lpm_level);
}

static ssize_t lpm_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	return -EOPNOTSUPP;
}

static ssize_t self_clock_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct ketrel0_panel *ctx = static_cast<struct ketrel0_panel *>(dev_get_drvdata(dev));
	ssize_t len;

	mutex_lock(&ctx->panel_lock);
	if (ctx->clock_on)
		len = sysfs_emit(buf, "analog %u %u %d %u\n", ctx->clock_x, ctx->clock_y, ctx->clock_tz,
				 ctx->clock_24h ? 24 : 12);
	else
		len = sysfs_emit(buf, "off\n");
	mutex_unlock(&ctx->panel_lock);
	return len;
}

static ssize_t self_clock_store(struct device *dev, struct device_attribute *attr, const char *buf,
				size_t count)
{
	return -EOPNOTSUPP;
}

static DEVICE_ATTR_RW(lpm);
static DEVICE_ATTR_RW(self_clock);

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
