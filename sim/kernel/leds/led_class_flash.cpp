// The LED flash class: the flash current, time-out and strobe of a flash LED
// beside its torch brightness, in the LED's sysfs directory.
#include <linux/led-class-flash.h>

#include <climits>

namespace {

// The drvdata is the embedded led_cdev; lcdev_to_flcdev yields the flash class device that holds
// it.
struct led_classdev_flash *fled_of(struct device *dev)
{
	return lcdev_to_flcdev(static_cast<struct led_classdev *>(dev_get_drvdata(dev)));
}

// To the nearest step inside the range, as the operation will see it.
void clamp_align(struct led_flash_setting *s)
{
	// Adding half a step rounds to the nearest step, then the value is clamped and rounded down
	// onto the grid from min. For example, min 10, step 20 and val 35 give v 45, offset 20 and val
	// 30. A max off the grid yields the grid point below it: max 200 gives 190. Step 0 only
	// clamps. The u64 keeps val + step/2 from wrapping.
	u64 v = (u64)s->val + s->step / 2;
	if (v < s->min)
		v = s->min;
	if (v > s->max)
		v = s->max;
	u64 offset = s->step ? (v - s->min) / s->step * s->step : v - s->min;
	s->val = (u32)(s->min + offset);
}

// A sysfs store of one unsigned value, under the LED's access lock.
ssize_t store_locked(struct device *dev, const char *buf, size_t size,
		     int (*apply)(struct led_classdev_flash *, unsigned long))
{
	// A parse error returns before the lock is taken. A negative result from apply is returned,
	// otherwise the whole write counts as consumed.
	struct led_classdev_flash *fled_cdev = fled_of(dev);
	unsigned long value;
	int ret = kstrtoul(buf, 10, &value);
	if (ret)
		return ret;
	mutex_lock(&fled_cdev->led_cdev.led_access);
	ret = apply(fled_cdev, value);
	mutex_unlock(&fled_cdev->led_cdev.led_access);
	return ret < 0 ? ret : (ssize_t)size;
}

u32 to_u32(unsigned long v)
{
	return v > UINT_MAX ? UINT_MAX : (u32)v;
}

ssize_t flash_brightness_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	return store_locked(dev, buf, size, [](struct led_classdev_flash *f, unsigned long v) {
		return led_set_flash_brightness(f, to_u32(v));
	});
}

ssize_t flash_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct led_classdev_flash *fled_cdev = fled_of(dev);
	// With a getter, the hardware value refreshes the cache; without one, the last value set is
	// shown.
	if (fled_cdev->ops->flash_brightness_get) {
		u32 b;
		int ret = fled_cdev->ops->flash_brightness_get(fled_cdev, &b);
		if (ret < 0)
			return ret;
		fled_cdev->brightness.val = b;
	}
	return sysfs_emit(buf, "%u\n", fled_cdev->brightness.val);
}

ssize_t max_flash_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", fled_of(dev)->brightness.max);
}

ssize_t flash_timeout_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	return store_locked(dev, buf, size, [](struct led_classdev_flash *f, unsigned long v) {
		return led_set_flash_timeout(f, to_u32(v));
	});
}

ssize_t flash_timeout_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", fled_of(dev)->timeout.val);
}

ssize_t max_flash_timeout_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", fled_of(dev)->timeout.max);
}

ssize_t flash_strobe_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
	return store_locked(dev, buf, size, [](struct led_classdev_flash *f, unsigned long v) {
		// Only 0 and 1 are accepted.
		return v > 1 ? -EINVAL : led_set_flash_strobe(f, v == 1);
	});
}

ssize_t flash_strobe_show(struct device *dev, struct device_attribute *, char *buf)
{
	bool state;
	int ret = led_get_flash_strobe(fled_of(dev), &state);
	// Every failure, including a missing strobe_get, is reported as -EINVAL.
	if (ret < 0)
		return -EINVAL;
	return sysfs_emit(buf, "%u\n", state ? 1u : 0u);
}

ssize_t flash_fault_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct led_classdev_flash *fled_cdev = fled_of(dev);
	u32 fault = 0;
	// fault_get is not checked here because init_groups adds this file only when the driver has
	// fault_get.
	int ret = fled_cdev->ops->fault_get(fled_cdev, &fault);
	if (ret < 0)
		return -EINVAL;
	return sysfs_emit(buf, "0x%x\n", fault);
}

DEVICE_ATTR_RW(flash_brightness);
DEVICE_ATTR_RO(max_flash_brightness);
DEVICE_ATTR_RW(flash_timeout);
DEVICE_ATTR_RO(max_flash_timeout);
DEVICE_ATTR_RW(flash_strobe);
DEVICE_ATTR_RO(flash_fault);

struct attribute *strobe_attrs[] = {&dev_attr_flash_strobe.attr, nullptr};
struct attribute *brightness_attrs[] = {&dev_attr_flash_brightness.attr, &dev_attr_max_flash_brightness.attr,
					nullptr};
struct attribute *timeout_attrs[] = {&dev_attr_flash_timeout.attr, &dev_attr_max_flash_timeout.attr, nullptr};
struct attribute *fault_attrs[] = {&dev_attr_flash_fault.attr, nullptr};
const struct attribute_group strobe_group = {.attrs = strobe_attrs};
const struct attribute_group brightness_group = {.attrs = brightness_attrs};
const struct attribute_group timeout_group = {.attrs = timeout_attrs};
const struct attribute_group fault_group = {.attrs = fault_attrs};

// Files only for what the driver can do.
void init_groups(struct led_classdev_flash *fled_cdev)
{
	const struct led_flash_ops *ops = fled_cdev->ops;
	// At most five slots are written: strobe, three optional groups and the null end.
	const struct attribute_group **g = fled_cdev->sysfs_groups;
	int n = 0;
	g[n++] = &strobe_group;
	if (ops->flash_brightness_set)
		g[n++] = &brightness_group;
	if (ops->timeout_set)
		g[n++] = &timeout_group;
	if (ops->fault_get)
		g[n++] = &fault_group;
	g[n] = nullptr;
	// led_classdev_register_ext copies led_cdev.groups into the device, so this must run before
	// registration.
	fled_cdev->led_cdev.groups = g;
}

void devm_flash_release(void *data)
{
	led_classdev_flash_unregister(static_cast<struct led_classdev_flash *>(data));
}

} // namespace

// Only LEDs flagged LED_DEV_CAP_FLASH get the checks and the flash files. They need
// brightness_set_blocking and strobe_set. Other LEDs register as plain LEDs with their own groups.
int led_classdev_flash_register_ext(struct device *parent, struct led_classdev_flash *fled_cdev,
				    struct led_init_data *init_data)
{
	if (!fled_cdev)
		return -EINVAL;
	struct led_classdev *led_cdev = &fled_cdev->led_cdev;
	if (led_cdev->flags & LED_DEV_CAP_FLASH) {
		if (!led_cdev->brightness_set_blocking)
			return -EINVAL;
		if (!fled_cdev->ops || !fled_cdev->ops->strobe_set)
			return -EINVAL;
		init_groups(fled_cdev);
	}
	return led_classdev_register_ext(parent, led_cdev, init_data);
}

void led_classdev_flash_unregister(struct led_classdev_flash *fled_cdev)
{
	if (fled_cdev)
		led_classdev_unregister(&fled_cdev->led_cdev);
}

int devm_led_classdev_flash_register_ext(struct device *parent, struct led_classdev_flash *fled_cdev,
					 struct led_init_data *init_data)
{
	int ret = led_classdev_flash_register_ext(parent, fled_cdev, init_data);
	if (ret)
		return ret;
	return devm_add_action_or_reset(parent, devm_flash_release, fled_cdev);
}

int led_set_flash_strobe(struct led_classdev_flash *fled_cdev, bool state)
{
	// ops and strobe_set are not checked here. Registration requires them for LEDs with
	// LED_DEV_CAP_FLASH, the only ones that get the flash_strobe file.
	return fled_cdev->ops->strobe_set(fled_cdev, state);
}

int led_get_flash_strobe(struct led_classdev_flash *fled_cdev, bool *state)
{
	if (!fled_cdev || !fled_cdev->ops || !fled_cdev->ops->strobe_get)
		return -EINVAL;
	return fled_cdev->ops->strobe_get(fled_cdev, state);
}

// The aligned value is cached even when the driver fails or has no setter; with no setter the
// result is 0.
int led_set_flash_brightness(struct led_classdev_flash *fled_cdev, u32 brightness)
{
	struct led_flash_setting *s = &fled_cdev->brightness;
	s->val = brightness;
	clamp_align(s);
	if (fled_cdev->ops->flash_brightness_set)
		return fled_cdev->ops->flash_brightness_set(fled_cdev, s->val);
	return 0;
}

// Same as the flash brightness: the timeout is aligned and cached first, then passed to
// timeout_set if the driver has one.
int led_set_flash_timeout(struct led_classdev_flash *fled_cdev, u32 timeout)
{
	struct led_flash_setting *s = &fled_cdev->timeout;
	s->val = timeout;
	clamp_align(s);
	if (fled_cdev->ops->timeout_set)
		return fled_cdev->ops->timeout_set(fled_cdev, s->val);
	return 0;
}
