// The backlight class as panel drivers use it: registration, the update and
// enable/disable calls, and the class files under /sys/class/backlight/NAME.
// Stands in until the DRM core's own backlight class arrives.
#include <linux/backlight.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/kernel.h>

#include "fs/sysfs.h"

#include <cstdio>
#include <string>

// Returns -ENOENT when ops or update_status is missing. update_lock keeps driver updates from
// running concurrently.
int backlight_update_status(struct backlight_device *bd)
{
	int ret = -ENOENT;

	mutex_lock(&bd->update_lock);
	if (bd->ops && bd->ops->update_status)
		ret = bd->ops->update_status(bd);
	mutex_unlock(&bd->update_lock);
	return ret;
}

// A null device is a no-op that returns 0. The cached power and blank flag are set first, so the
// driver reads the new state from props.
int backlight_enable(struct backlight_device *bd)
{
	if (!bd)
		return 0;
	bd->props.power = BACKLIGHT_POWER_ON;
	bd->props.state &= ~BL_CORE_FBBLANK;
	return backlight_update_status(bd);
}

int backlight_disable(struct backlight_device *bd)
{
	if (!bd)
		return 0;
	bd->props.power = BACKLIGHT_POWER_OFF;
	bd->props.state |= BL_CORE_FBBLANK;
	return backlight_update_status(bd);
}

// Holds ops_lock across the range check and the update, so unregister cannot clear ops in between.
// A value above max_brightness leaves props.brightness unchanged.
int backlight_device_set_brightness(struct backlight_device *bd, unsigned long brightness)
{
	int ret = -ENXIO;

	mutex_lock(&bd->ops_lock);
	if (bd->ops) {
		if (brightness > (unsigned long)bd->props.max_brightness) {
			ret = -EINVAL;
		} else {
			bd->props.brightness = (int)brightness;
			ret = backlight_update_status(bd);
		}
	}
	mutex_unlock(&bd->ops_lock);
	return ret;
}

namespace {

ssize_t emit_int(char *buf, int v)
{
	return sysfs_emit(buf, "%d\n", v);
}

// Parses with base 0. Returns -ENXIO after unregister. Writing the current value returns count
// without calling the driver. A driver failure restores the old power and returns the driver's
// error.
ssize_t store_power(struct backlight_device *bd, const char *buf, size_t count)
{
	unsigned long power;
	int ret = kstrtoul(buf, 0, &power);
	if (ret)
		return ret;
	ret = -ENXIO;
	mutex_lock(&bd->ops_lock);
	if (bd->ops) {
		ret = (int)count;
		if ((unsigned long)bd->props.power != power) {
			int old = bd->props.power;
			bd->props.power = (int)power;
			int err = backlight_update_status(bd);
			if (err) {
				bd->props.power = old;
				ret = err;
			}
		}
	}
	mutex_unlock(&bd->ops_lock);
	return ret;
}

// Returns count on success so the whole write is consumed. Parse errors and set_brightness errors
// pass through unchanged.
ssize_t store_brightness(struct backlight_device *bd, const char *buf, size_t count)
{
	unsigned long brightness;
	int ret = kstrtoul(buf, 0, &brightness);
	if (ret)
		return ret;
	ret = backlight_device_set_brightness(bd, brightness);
	return ret ? ret : (ssize_t)count;
}

// The handlers capture the raw bd pointer, so the directory must be removed before bd is deleted,
// as backlight_device_unregister does.
void add_class_files(struct backlight_device *bd)
{
	using namespace vesk::sysfs;
	kernfs_node *dir = bd->vesk_dir;
	add_file(dir, "brightness", 0644, [bd](char *buf) { return emit_int(buf, bd->props.brightness); },
		 [bd](const char *buf, size_t count) { return store_brightness(bd, buf, count); });
	add_file(dir, "actual_brightness", 0444,
		 [bd](char *buf) {
			 int v = bd->props.brightness;
			 mutex_lock(&bd->ops_lock);
			 // The driver's value replaces the cached brightness under ops_lock. A negative result
			 // is reported as the read's error instead of being printed.
			 if (bd->ops && bd->ops->get_brightness)
				 v = bd->ops->get_brightness(bd);
			 mutex_unlock(&bd->ops_lock);
			 return v < 0 ? (ssize_t)v : emit_int(buf, v);
		 },
		 nullptr);
	add_file(dir, "max_brightness", 0444, [bd](char *buf) { return emit_int(buf, bd->props.max_brightness); },
		 nullptr);
	add_file(dir, "bl_power", 0644, [bd](char *buf) { return emit_int(buf, bd->props.power); },
		 [bd](const char *buf, size_t count) { return store_power(bd, buf, count); });
	add_file(dir, "type", 0444,
		 [bd](char *buf) {
			 static const char *const names[] = {"", "raw", "platform", "firmware"};
			 int t = bd->props.type;
			 // Only types 1..BACKLIGHT_TYPE_MAX-1 print a name. Zero or any out-of-range value
			 // prints an empty line.
			 return sysfs_emit(buf, "%s\n", t > 0 && t < BACKLIGHT_TYPE_MAX ? names[t] : "");
		 },
		 nullptr);
	add_file(dir, "scale", 0444,
		 [bd](char *buf) {
			 static const char *const names[] = {"unknown", "linear", "non-linear"};
			 unsigned s = bd->props.scale;
			 return sysfs_emit(buf, "%s\n", s < 3 ? names[s] : "unknown");
		 },
		 nullptr);
}

} // namespace

struct backlight_device *backlight_device_register(const char *name, struct device *parent, void *devdata,
						   const struct backlight_ops *ops,
						   const struct backlight_properties *props)
{
	// The sysfs directory is made before allocating bd, so a failure here needs no cleanup.
	// ERR_CAST carries the error through as a backlight_device pointer.
	kernfs_node *cls = vesk::sysfs::mkdir_p("/sys/class/backlight");
	kernfs_node *dir = vesk::sysfs::create_dir(cls, name);
	if (IS_ERR(dir))
		return static_cast<struct backlight_device *>(ERR_CAST(dir));

	// Value-initialized, so with a null props every property reads as zero. It is allocated with
	// new and must be freed only by backlight_device_unregister, which uses delete.
	auto *bd = new backlight_device{};
	mutex_init(&bd->update_lock);
	mutex_init(&bd->ops_lock);
	bd->ops = ops;
	// props are copied as given, and type is not normalized here.
	if (props)
		bd->props = *props;
	bd->dev.parent = parent;
	dev_set_drvdata(&bd->dev, devdata);
	bd->vesk_dir = dir;
	add_class_files(bd);
	return bd;
}

// Clears ops under ops_lock so running handlers finish and later calls see no ops. Then removes
// the files, destroys both mutexes and deletes bd.
void backlight_device_unregister(struct backlight_device *bd)
{
	if (!bd)
		return;
	mutex_lock(&bd->ops_lock);
	bd->ops = nullptr;
	mutex_unlock(&bd->ops_lock);
	vesk::sysfs::remove(bd->vesk_dir);
	mutex_destroy(&bd->update_lock);
	mutex_destroy(&bd->ops_lock);
	delete bd;
}

static void devm_backlight_release(void *data)
{
	backlight_device_unregister(static_cast<struct backlight_device *>(data));
}

struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
							struct device *parent, void *devdata,
							const struct backlight_ops *ops,
							const struct backlight_properties *props)
{
	struct backlight_device *bd = backlight_device_register(name, parent, devdata, ops, props);
	if (IS_ERR(bd))
		return bd;
	// On failure devm_add_action_or_reset has already run devm_backlight_release, so bd is gone
	// before the error is returned.
	int ret = devm_add_action_or_reset(dev, devm_backlight_release, bd);
	if (ret)
		return static_cast<struct backlight_device *>(ERR_PTR(ret));
	return bd;
}
