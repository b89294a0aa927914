// The LED class: /sys/class/leds/NAME with brightness and max_brightness,
// names composed from the LED's node, blocking drivers called from work, and
// LEDs that ask for it turned off across system sleep.
#include <linux/leds.h>
#include <linux/of.h>
#include <linux/property.h>
#include <linux/slab.h>

#include "fs/sysfs.h"

#include <climits>
#include <cstdio>
#include <string>

namespace {

// Indexed by the fwnode "color" value; led_compose_name treats values at or past the end as no
// color.
const char *const color_names[] = {"white", "red", "green", "blue", "amber"};

// The drvdata is the led_classdev, set by led_classdev_register_ext before device_add.
struct led_classdev *cdev_of(struct device *dev)
{
	return static_cast<struct led_classdev *>(dev_get_drvdata(dev));
}

// Prefers the non-blocking brightness_set, called in place. Otherwise it stores the value and runs
// brightness_set_blocking later from set_brightness_work on system_wq. Returns -ENOTSUPP when the
// driver gives neither. It ignores LED_SUSPENDED, which lets suspend and resume reach the hardware
// while that flag is set.
int set_brightness_nopm(struct led_classdev *led_cdev, unsigned int value)
{
	if (led_cdev->brightness_set) {
		led_cdev->brightness_set(led_cdev, (enum led_brightness)value);
		return 0;
	}
	if (!led_cdev->brightness_set_blocking)
		return -ENOTSUPP;
	// Queuing work that is still pending does nothing, so two calls before it runs leave only the
	// second value for the driver.
	led_cdev->delayed_set_value = value;
	queue_work(system_wq, &led_cdev->set_brightness_work);
	return 0;
}

void set_brightness_delayed(struct work_struct *work)
{
	struct led_classdev *led_cdev = container_of(work, struct led_classdev, set_brightness_work);
	int ret = led_cdev->brightness_set_blocking(led_cdev, (enum led_brightness)led_cdev->delayed_set_value);
	// A driver's -ENOTSUPP is not logged.
	if (ret < 0 && ret != -ENOTSUPP)
		dev_err(led_cdev->dev, "Setting an LED's brightness failed (%d)\n", ret);
}

ssize_t brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct led_classdev *led_cdev = cdev_of(dev);
	mutex_lock(&led_cdev->led_access);
	// If brightness_get fails or is absent, the cached brightness is shown.
	led_update_brightness(led_cdev);
	unsigned int b = led_cdev->brightness;
	mutex_unlock(&led_cdev->led_access);
	return sysfs_emit(buf, "%u\n", b);
}

ssize_t brightness_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	struct led_classdev *led_cdev = cdev_of(dev);
	unsigned long state;
	int ret = kstrtoul(buf, 10, &state);
	if (ret)
		return ret;
	mutex_lock(&led_cdev->led_access);
	// Values above UINT_MAX are cut to UINT_MAX, then led_set_brightness clamps them to
	// max_brightness. For example, writing "300" with max 255 stores 255, yet the write still
	// reports the whole buffer consumed.
	led_set_brightness(led_cdev, state > UINT_MAX ? UINT_MAX : (unsigned int)state);
	mutex_unlock(&led_cdev->led_access);
	return (ssize_t)size;
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", cdev_of(dev)->max_brightness);
}

DEVICE_ATTR_RW(brightness);
DEVICE_ATTR_RO(max_brightness);

struct attribute *led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
const struct attribute_group led_group = {.attrs = led_class_attrs};
const struct attribute_group *led_groups[] = {&led_group, nullptr};

int led_suspend(struct device *dev)
{
	struct led_classdev *led_cdev = cdev_of(dev);
	// Only LEDs flagged LED_CORE_SUSPENDRESUME are turned off across sleep; the others keep their
	// state.
	if (led_cdev->flags & LED_CORE_SUSPENDRESUME)
		led_classdev_suspend(led_cdev);
	return 0;
}

int led_resume(struct device *dev)
{
	struct led_classdev *led_cdev = cdev_of(dev);
	if (led_cdev->flags & LED_CORE_SUSPENDRESUME)
		led_classdev_resume(led_cdev);
	return 0;
}

const struct dev_pm_ops leds_pm = {SYSTEM_SLEEP_PM_OPS(led_suspend, led_resume)};

// Runs on the last put_device of the device. It frees the kstrdup'd init_name and the kzalloc'd
// device from led_classdev_register_ext.
void led_dev_release(struct device *dev)
{
	kfree(dev->init_name);
	kfree(dev);
}

const struct device_type led_dev_type = {
	.name = "led",
	.groups = led_groups,
	.release = led_dev_release,
	.pm = &leds_pm,
};

bool name_taken(const std::string &name)
{
	return vesk::sysfs::find(("/sys/class/leds/" + name).c_str()) != nullptr;
}

void devm_led_release(void *data)
{
	led_classdev_unregister(static_cast<struct led_classdev *>(data));
}

} // namespace

// Precedence: label, then function or color, then default_label, then the node's name. For
// example, devicename "pmic" with label "status" gives "pmic:status". Color 1 with function
// "indicator" and function-enumerator 2 gives "red:indicator-2". Function "flash" with no color
// gives ":flash". Names longer than LED_MAX_NAME_SIZE - 1 are truncated. With no rule left, the
// result is -EINVAL.
int led_compose_name(struct device *dev, struct led_init_data *init_data, char *led_classdev_name)
{
	if (!led_classdev_name)
		return -EINVAL;
	struct fwnode_handle *fwnode = init_data->fwnode;
	const char *devicename = init_data->devicename;
	const char *label = nullptr, *function = nullptr;
	u32 color = 0, func_enum = 0;
	bool color_present = false, enum_present = false;
	if (fwnode) {
		fwnode_property_read_string(fwnode, "label", &label);
		fwnode_property_read_string(fwnode, "function", &function);
		if (!fwnode_property_read_u32(fwnode, "color", &color)) {
			// An out-of-range color is logged and treated as absent, so the name gets no color
			// segment.
			if (color < sizeof(color_names) / sizeof(color_names[0]))
				color_present = true;
			else
				dev_err(dev, "LED color identifier out of range\n");
		}
		enum_present = !fwnode_property_read_u32(fwnode, "function-enumerator", &func_enum);
	}
	std::string color_name = color_present ? color_names[color] : "";
	std::string dn = devicename ? devicename : "", name;
	if (label) {
		name = devicename ? dn + ":" + label : label;
	} else if (function || color_present) {
		std::string fn = function ? function : "";
		if (enum_present)
			fn += "-" + std::to_string(func_enum);
		name = (init_data->devname_mandatory ? dn + ":" : "") + color_name + ":" + fn;
	} else if (init_data->default_label) {
		if (!devicename) {
			dev_err(dev, "Legacy LED naming requires devicename segment\n");
			return -EINVAL;
		}
		name = dn + ":" + init_data->default_label;
	} else if (fwnode) {
		name = dn + ":" + fwnode_get_name(fwnode);
	} else {
		return -EINVAL;
	}
	snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", name.c_str());
	return 0;
}

int led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
			      struct led_init_data *init_data)
{
	char composed[LED_MAX_NAME_SIZE];
	const char *proposed = led_cdev->name;
	if (init_data) {
		if (init_data->devname_mandatory && !init_data->devicename) {
			dev_err(parent, "Mandatory device name is missing\n");
			return -EINVAL;
		}
		int ret = led_compose_name(parent, init_data, composed);
		if (ret < 0)
			return ret;
		proposed = composed;
	}
	// An empty or null name, from init_data or led_cdev->name, is rejected.
	if (!proposed || !*proposed)
		return -EINVAL;
	std::string name = proposed;
	// The suffix goes on the proposed name, not the previous try. If "red:status" exists, it tries
	// "red:status_1", then "red:status_2", and takes the first one free.
	for (unsigned int i = 1; name_taken(name); i++)
		name = std::string(proposed) + "_" + std::to_string(i);
	if (name != proposed)
		dev_warn(parent, "Led %s renamed to %s due to name collision\n", proposed, name.c_str());

	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	mutex_init(&led_cdev->led_access);
	INIT_WORK(&led_cdev->set_brightness_work, set_brightness_delayed);
	// A zero max_brightness is taken as unset.
	if (!led_cdev->max_brightness)
		led_cdev->max_brightness = LED_FULL;
	// Clears state left by an earlier registration of the same led_classdev.
	led_cdev->flags &= ~(LED_SUSPENDED | LED_UNREGISTERING);
	device_initialize(dev);
	dev->parent = parent;
	dev->type = &led_dev_type;
	dev->groups = led_cdev->groups;
	dev->init_name = kstrdup(name.c_str(), GFP_KERNEL);
	dev_set_drvdata(dev, led_cdev);
	led_cdev->dev = dev;
	int ret = device_add(dev);
	// put_device drops the only reference, so led_dev_release frees the name and the device.
	// Resetting dev makes a later unregister a no-op.
	if (ret) {
		led_cdev->dev = nullptr;
		put_device(dev);
		return ret;
	}
	vesk::sysfs::class_add_device("leds", dev);
	// The name now lives in the device and stays valid until unregister clears it.
	led_cdev->name = dev_name(dev);
	led_update_brightness(led_cdev);
	dev_dbg(parent, "Registered led device: %s\n", led_cdev->name);
	return 0;
}

// Does nothing for an LED that is not registered. The LED is turned off unless
// LED_RETAIN_AT_SHUTDOWN is set. flush_work waits for a queued blocking set to finish before the
// device goes away.
void led_classdev_unregister(struct led_classdev *led_cdev)
{
	if (!led_cdev || !led_cdev->dev)
		return;
	led_cdev->flags |= LED_UNREGISTERING;
	if (!(led_cdev->flags & LED_RETAIN_AT_SHUTDOWN))
		led_set_brightness(led_cdev, LED_OFF);
	flush_work(&led_cdev->set_brightness_work);
	struct device *dev = led_cdev->dev;
	vesk::sysfs::class_remove_device("leds", dev);
	led_cdev->dev = nullptr;
	led_cdev->name = nullptr;
	device_unregister(dev);
}

int devm_led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
				   struct led_init_data *init_data)
{
	int ret = led_classdev_register_ext(parent, led_cdev, init_data);
	if (ret)
		return ret;
	// If the action cannot be added, devm_add_action_or_reset runs devm_led_release at once, so
	// the LED ends up unregistered.
	return devm_add_action_or_reset(parent, devm_led_release, led_cdev);
}

// The clamped value is always cached; for example, 1000 with max 255 becomes 255. While suspended
// only the cache changes, and led_classdev_resume applies it.
void led_set_brightness(struct led_classdev *led_cdev, unsigned int brightness)
{
	led_cdev->brightness = brightness < led_cdev->max_brightness ? brightness : led_cdev->max_brightness;
	if (led_cdev->flags & LED_SUSPENDED)
		return;
	set_brightness_nopm(led_cdev, led_cdev->brightness);
}

int led_update_brightness(struct led_classdev *led_cdev)
{
	if (!led_cdev->brightness_get)
		return 0;
	// A negative result leaves the cached brightness as it was and is returned to the caller. With
	// no getter, the result is 0.
	int ret = led_cdev->brightness_get(led_cdev);
	if (ret >= 0)
		led_cdev->brightness = (unsigned int)ret;
	return ret;
}

// The flag is set first so that sets during sleep only update the cache. The flush makes sure a
// blocking driver has turned the LED off before suspend goes on.
void led_classdev_suspend(struct led_classdev *led_cdev)
{
	led_cdev->flags |= LED_SUSPENDED;
	set_brightness_nopm(led_cdev, 0);
	flush_work(&led_cdev->set_brightness_work);
}

// The cached value is written to the hardware before the flag is cleared.
void led_classdev_resume(struct led_classdev *led_cdev)
{
	set_brightness_nopm(led_cdev, led_cdev->brightness);
	led_cdev->flags &= ~LED_SUSPENDED;
}
