// The backlight class: brightness and power behind /sys/class/backlight/NAME.
#include <linux/backlight.h>
#include <linux/device.h>
#include <linux/slab.h>

#include "core/kernel.h"
#include "fs/sysfs.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Per-kernel list of every backlight registered by backlight_device_register.
// backlight_device_get_by_name searches it, and backlight_device_unregister removes an entry
// before freeing it.
struct BacklightArea : vesk::Area {
	std::vector<backlight_device *> devices;
};

// Looks up the BacklightArea held by the current Kernel, so the device list belongs to that kernel
// instance and is not a process-wide global.
BacklightArea &bl_area()
{
	return vesk::Kernel::get().area<BacklightArea>();
}

// Indexed by props.type. Slot 0 is empty, so a type of 0 prints as an empty line. scale_names is
// indexed the same way by props.scale.
const char *const type_names[] = {"", "raw", "platform", "firmware"};
const char *const scale_names[] = {"unknown", "linear", "non-linear"};

// Base 0 lets kstrtoul accept decimal, 0x-prefixed hex or 0-prefixed octal. The result is 0 on
// success or a negative errno, and callers pass that errno straight back to the writer.
ssize_t parse_ulong(const char *buf, unsigned long *out)
{
	int ret = kstrtoul(buf, 0, out);
	return ret;
}

// Creates the class attribute files in bd->vesk_dir, so vesk_dir must already be set. Every lambda
// captures the raw bd pointer, which is why unregister removes the directory before freeing bd.
void add_files(struct backlight_device *bd)
{
	kernfs_node *dir = bd->vesk_dir;
	// A write parses the text, then goes through backlight_device_set_brightness for the
	// max_brightness check and locking. On success it returns count, so the whole write counts as
	// consumed.
	vesk::sysfs::add_file(dir, "brightness", 0644,
			      [bd](char *buf) { return (ssize_t)sysfs_emit(buf, "%d\n", bd->props.brightness); },
			      [bd](const char *buf, size_t count) -> ssize_t {
				      unsigned long v;
				      int ret = (int)parse_ulong(buf, &v);
				      if (ret)
					      return ret;
				      ret = backlight_device_set_brightness(bd, v);
				      return ret ? ret : (ssize_t)count;
			      });
	vesk::sysfs::add_file(dir, "max_brightness", 0444,
			      [bd](char *buf) { return (ssize_t)sysfs_emit(buf, "%d\n", bd->props.max_brightness); },
			      nullptr);
	// Prefers the driver's get_brightness and falls back to the cached props.brightness. ops_lock
	// is held so unregister cannot clear ops mid-call. A negative driver result is returned as the
	// read's error.
	vesk::sysfs::add_file(dir, "actual_brightness", 0444,
			      [bd](char *buf) -> ssize_t {
				      int b = bd->props.brightness;
				      mutex_lock(&bd->ops_lock);
				      if (bd->ops && bd->ops->get_brightness) {
					      int rc = bd->ops->get_brightness(bd);
					      if (rc < 0) {
						      mutex_unlock(&bd->ops_lock);
						      return rc;
					      }
					      b = rc;
				      }
				      mutex_unlock(&bd->ops_lock);
				      return sysfs_emit(buf, "%d\n", b);
			      },
			      nullptr);
	vesk::sysfs::add_file(dir, "bl_power", 0644,
			      [bd](char *buf) { return (ssize_t)sysfs_emit(buf, "%d\n", bd->props.power); },
			      [bd](const char *buf, size_t count) -> ssize_t {
				      unsigned long power;
				      int rc = (int)parse_ulong(buf, &power);
				      if (rc)
					      return rc;
				      // Values above BACKLIGHT_POWER_OFF are rejected before any lock is taken.
				      if (power > BACKLIGHT_POWER_OFF)
					      return -EINVAL;
				      // Stays -ENXIO only when ops was cleared by unregister. A live device with
				      // an unchanged value returns count without calling the driver.
				      rc = -ENXIO;
				      mutex_lock(&bd->ops_lock);
				      if (bd->ops) {
					      rc = 0;
					      // On driver failure the old power is restored, so props.power keeps
					      // showing the last state the driver accepted.
					      if (bd->props.power != (int)power) {
						      int old = bd->props.power;
						      bd->props.power = (int)power;
						      rc = backlight_update_status(bd);
						      if (rc)
							      bd->props.power = old;
					      }
				      }
				      mutex_unlock(&bd->ops_lock);
				      return rc ? rc : (ssize_t)count;
			      });
	vesk::sysfs::add_file(dir, "type", 0444,
			      [bd](char *buf) {
				      unsigned t = (unsigned)bd->props.type;
				      // The t < 4 bound keeps the index inside type_names. Any other value prints
				      // an empty line.
				      return (ssize_t)sysfs_emit(buf, "%s\n", t < 4 ? type_names[t] : "");
			      },
			      nullptr);
	vesk::sysfs::add_file(dir, "scale", 0444,
			      [bd](char *buf) {
				      unsigned s = (unsigned)bd->props.scale;
				      return (ssize_t)sysfs_emit(buf, "%s\n", s < 3 ? scale_names[s] : "unknown");
			      },
			      nullptr);
}

// devm action callback that unregisters the device when its owner is released.
void devm_backlight_release(void *data)
{
	backlight_device_unregister((struct backlight_device *)data);
}

} // namespace

// update_lock serializes calls into the driver's update_status. Returns -ENOENT when there is no
// ops table or no hook, for example after unregister has cleared ops.
int backlight_update_status(struct backlight_device *bd)
{
	int ret = -ENOENT;
	mutex_lock(&bd->update_lock);
	if (bd->ops && bd->ops->update_status)
		ret = bd->ops->update_status(bd);
	mutex_unlock(&bd->update_lock);
	return ret;
}

// A null bd returns 0, so callers with an optional backlight can call this unconditionally.
// Clearing BL_CORE_FBBLANK happens before the driver sees the update.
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

// Lock order is ops_lock, then update_lock inside backlight_update_status. Example: with
// max_brightness 255, a value of 256 gives -EINVAL and leaves props untouched, while 255 is stored
// and pushed to the driver.
int backlight_device_set_brightness(struct backlight_device *bd, unsigned long brightness)
{
	int rc = -ENXIO;
	mutex_lock(&bd->ops_lock);
	if (bd->ops) {
		if (brightness > (unsigned long)bd->props.max_brightness) {
			rc = -EINVAL;
		} else {
			bd->props.brightness = (int)brightness;
			rc = backlight_update_status(bd);
		}
	}
	mutex_unlock(&bd->ops_lock);
	return rc;
}

struct backlight_device *backlight_device_register(const char *name, struct device *parent, void *devdata,
						   const struct backlight_ops *ops,
						   const struct backlight_properties *props)
{
	// A null or empty name is rejected because the name becomes both the sysfs directory and the
	// lookup key.
	if (!name || !*name)
		return (struct backlight_device *)ERR_PTR(-EINVAL);
	auto *bd = (struct backlight_device *)kzalloc(sizeof(struct backlight_device), GFP_KERNEL);
	if (!bd)
		return (struct backlight_device *)ERR_PTR(-ENOMEM);
	mutex_init(&bd->update_lock);
	mutex_init(&bd->ops_lock);
	bd->dev.parent = parent;
	bd->dev.init_name = kstrdup(name, GFP_KERNEL);
	dev_set_drvdata(&bd->dev, devdata);
	if (props) {
		bd->props = *props;
		// Types outside 1..BACKLIGHT_TYPE_MAX-1 are forced to BACKLIGHT_RAW. For example,
		// zero-filled props produce a raw backlight, whose type file reads "raw".
		if (props->type <= 0 || props->type >= BACKLIGHT_TYPE_MAX)
			bd->props.type = BACKLIGHT_RAW;
	} else {
		bd->props.type = BACKLIGHT_RAW;
	}
	bd->ops = ops;
	// If directory creation fails, the name copy and bd are freed and the error pointer from
	// create_dir is returned unchanged.
	kernfs_node *dir = vesk::sysfs::create_dir(vesk::sysfs::mkdir_p("/sys/class/backlight"), name);
	if (IS_ERR(dir)) {
		kfree(bd->dev.init_name);
		kfree(bd);
		return (struct backlight_device *)dir;
	}
	bd->vesk_dir = dir;
	add_files(bd);
	// bd joins the lookup list only after its sysfs files exist.
	bl_area().devices.push_back(bd);
	return bd;
}

void backlight_device_unregister(struct backlight_device *bd)
{
	if (!bd)
		return;
	// Order matters: drop bd from lookups first, then clear ops under ops_lock so in-flight
	// handlers finish and later ones see no ops. Only then remove the files and free memory.
	std::erase(bl_area().devices, bd);
	mutex_lock(&bd->ops_lock);
	bd->ops = nullptr;
	mutex_unlock(&bd->ops_lock);
	vesk::sysfs::remove(bd->vesk_dir);
	kfree(bd->dev.init_name);
	kfree(bd);
}

struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
							struct device *parent, void *devdata,
							const struct backlight_ops *ops,
							const struct backlight_properties *props)
{
	struct backlight_device *bd = backlight_device_register(name, parent, devdata, ops, props);
	if (IS_ERR(bd))
		return bd;
	// devm_add_action_or_reset runs the release itself on failure, so bd is already unregistered
	// when the error is returned.
	int ret = devm_add_action_or_reset(dev, devm_backlight_release, bd);
	if (ret)
		return (struct backlight_device *)ERR_PTR(ret);
	return bd;
}

void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd)
{
	devm_release_action(dev, devm_backlight_release, bd);
}

// Linear scan that returns the first match. name must be non-null because it goes straight to
// strcmp.
struct backlight_device *backlight_device_get_by_name(const char *name)
{
	for (backlight_device *bd : bl_area().devices)
		if (bd->dev.init_name && !strcmp(bd->dev.init_name, name))
			return bd;
	return nullptr;
}
