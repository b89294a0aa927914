// SPDX-License-Identifier: GPL-2.0
/*
 * Samsung S2MPB02 flash and torch LED: one LED flash class device on the
 * camera PMIC's register map, driven by register or by two board pins.
 */
#include <linux/err.h>
#include <linux/gpio/consumer.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/led-class-flash.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/regmap.h>
#include <linux/slab.h>

// The mode register's bits 7:6 (mask 0xc0) select what the LED does: 0x80 flash, 0xc0 torch, 0
// off. The init clear mask 0xc8 also clears bit 3 along with those two mode bits.
#define S2MPB02_REG_LED_MODE	0x12
#define S2MPB02_LED_MODE_MASK	0xc0
#define S2MPB02_LED_MODE_FLASH	0x80
#define S2MPB02_LED_MODE_TORCH	0xc0
#define S2MPB02_LED_INIT_CLEAR	0xc8
#define S2MPB02_REG_LED_CTRL	0x13
#define S2MPB02_REG_LED_CUR	0x14
// One current register holds both settings: the torch level in the low nibble and the flash code
// in the high nibble, so each write masks to its own half.
#define S2MPB02_TORCH_CUR_MASK	0x0f
#define S2MPB02_FLASH_CUR_MASK	0xf0
#define S2MPB02_REG_LED_TIME	0x15
#define S2MPB02_FLASH_TIME_MASK	0xf0
#define S2MPB02_REG_LED_CFG	0x1b

// The torch brightness (0..12) goes into the low nibble unchanged. A value of 12 fits the 0x0f
// mask.
#define S2MPB02_TORCH_MAX	12
// Flash current in microamps maps to code = (uA - 150000) / 100000 + 1, so 150000 gives 1 and
// 1250000 gives 12, which fits the high nibble.
#define S2MPB02_FLASH_UA_MIN	150000
#define S2MPB02_FLASH_UA_MAX	1250000
#define S2MPB02_FLASH_UA_STEP	100000
// Flash time-out in microseconds maps to code = (us - 62500) / 62500, so 62500 gives 0, 500000
// gives 7 and 1000000 gives 15.
#define S2MPB02_TIMEOUT_US_MIN	62500
#define S2MPB02_TIMEOUT_US_MAX	1000000
#define S2MPB02_TIMEOUT_US_STEP	62500

struct s2mpb02_led {
	struct regmap *regmap;
	struct led_classdev_flash fled;
	struct gpio_desc *torch_gpio;
	struct gpio_desc *flash_gpio;
	// The lock serialises torch, strobe and release. Each of them first turns the LED off and then
	// on again, and two callers interleaving could leave both modes set.
	struct mutex lock;
	// The strobe end is a jiffies value; strobe_get reports a flash in progress until it passes.
	// Every switch-off sets it to "now".
	unsigned long strobe_end;
};

static struct s2mpb02_led *fled_to_led(struct led_classdev_flash *fled)
{
	return container_of(fled, struct s2mpb02_led, fled);
}

// A board pin left out of the firmware node is NULL here, and writing to it is skipped.
static void s2mpb02_set_pin(struct gpio_desc *pin, int value)
{
	if (pin)
		gpiod_set_value_cansleep(pin, value);
}

/* Both pins low and the mode bits off, so torch and flash never overlap. Called locked. */
static int s2mpb02_led_off(struct s2mpb02_led *led)
{
	s2mpb02_set_pin(led->torch_gpio, 0);
	s2mpb02_set_pin(led->flash_gpio, 0);
	// Setting strobe_end to "now" ends any reported strobe, so strobe_get returns false after any
	// switch-off. The result comes only from the register write, because pin writes report
	// nothing.
	led->strobe_end = jiffies;
	return regmap_update_bits(led->regmap, S2MPB02_REG_LED_MODE, S2MPB02_LED_MODE_MASK, 0);
}

// The pins drive the LED only when both are present. With one or none, the mode bits in the
// register select torch or flash instead.
static bool s2mpb02_by_pins(struct s2mpb02_led *led)
{
	return led->torch_gpio && led->flash_gpio;
}

// Torch brightness from the LED core. The LED is always switched off first, so LED_OFF ends there,
// and any other level is programmed before torch is selected.
static int s2mpb02_torch_set(struct led_classdev *cdev, enum led_brightness brightness)
{
	struct s2mpb02_led *led = fled_to_led(lcdev_to_flcdev(cdev));
	int ret;

	mutex_lock(&led->lock);
	ret = s2mpb02_led_off(led);
	if (ret || brightness == LED_OFF)
		goto out;
	// The LED core bounds brightness by max_brightness (12), so it fits the 0x0f field unshifted;
	// for example, level 5 writes 0x05.
	ret = regmap_update_bits(led->regmap, S2MPB02_REG_LED_CUR, S2MPB02_TORCH_CUR_MASK, brightness);
	if (ret)
		goto out;
	if (s2mpb02_by_pins(led)) {
		gpiod_set_value_cansleep(led->flash_gpio, 0);
		gpiod_set_value_cansleep(led->torch_gpio, 1);
	} else {
		ret = regmap_update_bits(led->regmap, S2MPB02_REG_LED_MODE, S2MPB02_LED_MODE_MASK,
					 S2MPB02_LED_MODE_TORCH);
	}
out:
	mutex_unlock(&led->lock);
	return ret;
}

/* The flash class keeps both settings; the strobe programs them. */
static int s2mpb02_flash_brightness_set(struct led_classdev_flash *fled, u32 brightness)
{
	return 0;
}

static int s2mpb02_flash_timeout_set(struct led_classdev_flash *fled, u32 timeout)
{
	return 0;
}

static int s2mpb02_strobe_set(struct led_classdev_flash *fled, bool state)
{
	struct s2mpb02_led *led = fled_to_led(fled);
	// The codes are worked out from the flash class's stored settings. The default 1250000 uA
	// gives 12; 550000 gives (400000 / 100000) + 1 = 5.
	unsigned int cur = (fled->brightness.val - S2MPB02_FLASH_UA_MIN) / S2MPB02_FLASH_UA_STEP + 1;
	// The default 500000 us gives (437500 / 62500) = 7.
	unsigned int time = (fled->timeout.val - S2MPB02_TIMEOUT_US_MIN) / S2MPB02_TIMEOUT_US_STEP;
	int ret;

	mutex_lock(&led->lock);
	ret = s2mpb02_led_off(led);
	if (ret || !state)
		goto out;
	// The current code shifts into the high nibble: 12 << 4 = 0xc0.
	ret = regmap_update_bits(led->regmap, S2MPB02_REG_LED_CUR, S2MPB02_FLASH_CUR_MASK, cur << 4);
	if (ret)
		goto out;
	ret = regmap_update_bits(led->regmap, S2MPB02_REG_LED_TIME, S2MPB02_FLASH_TIME_MASK, time << 4);
	if (ret)
		goto out;
	if (s2mpb02_by_pins(led)) {
		gpiod_set_value_cansleep(led->torch_gpio, 0);
		gpiod_set_value_cansleep(led->flash_gpio, 1);
	} else {
		ret = regmap_update_bits(led->regmap, S2MPB02_REG_LED_MODE, S2MPB02_LED_MODE_MASK,
					 S2MPB02_LED_MODE_FLASH);
		if (ret)
			goto out;
	}
	// The end time is recorded only once the flash is actually started. A 500000 us time-out keeps
	// strobe_get reporting true for about half a second.
	led->strobe_end = jiffies + usecs_to_jiffies(fled->timeout.val);
out:
	mutex_unlock(&led->lock);
	return ret;
}

/* The chip ends a flash by its own time-out; no timer of ours does. */
static int s2mpb02_strobe_get(struct led_classdev_flash *fled, bool *state)
{
	struct s2mpb02_led *led = fled_to_led(fled);

	mutex_lock(&led->lock);
	*state = time_before(jiffies, led->strobe_end);
	mutex_unlock(&led->lock);
	return 0;
}

static const struct led_flash_ops s2mpb02_flash_ops = {
	.flash_brightness_set = s2mpb02_flash_brightness_set,
	.strobe_set = s2mpb02_strobe_set,
	.strobe_get = s2mpb02_strobe_get,
	.timeout_set = s2mpb02_flash_timeout_set,
};

// The LED is switched off under the lock, so it cannot interleave with a torch or strobe call. It
// runs as a devm action on unbind or probe failure, and again from shutdown. A write error is
// ignored.
static void s2mpb02_led_release(void *data)
{
	struct s2mpb02_led *led = (struct s2mpb02_led *)data;

	mutex_lock(&led->lock);
	s2mpb02_led_off(led);
	mutex_unlock(&led->lock);
}

// Register setup runs once at probe and stops at the first failed write, returning that error.
static int s2mpb02_led_init(struct regmap *map)
{
	int ret;

	ret = regmap_update_bits(map, S2MPB02_REG_LED_MODE, S2MPB02_LED_INIT_CLEAR, 0);
	if (!ret)
		ret = regmap_update_bits(map, S2MPB02_REG_LED_CTRL, 0x0f, 0x04);
	if (!ret)
		ret = regmap_update_bits(map, S2MPB02_REG_LED_TIME, 0x0f, 0x0f);
	if (!ret)
		ret = regmap_update_bits(map, S2MPB02_REG_LED_CFG, BIT(1), BIT(1));
	return ret;
}

static int s2mpb02_led_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct led_init_data init = {};
	struct led_classdev *cdev;
	struct fwnode_handle *child;
	struct s2mpb02_led *led;
	int ret;

	led = (struct s2mpb02_led *)devm_kzalloc(dev, sizeof(*led), GFP_KERNEL);
	if (!led)
		return -ENOMEM;
	// The register map belongs to the parent PMIC device. With no parent, or a parent without a
	// map, probe fails with -ENODEV.
	led->regmap = dev->parent ? dev_get_regmap(dev->parent, NULL) : NULL;
	if (!led->regmap)
		return dev_err_probe(dev, -ENODEV, "no regmap from the PMIC\n");
	mutex_init(&led->lock);

	// Both pins are optional: absent gives NULL, and only a lookup failure ends probe. Each is
	// requested driven low, so the LED starts off.
	led->torch_gpio = devm_gpiod_get_optional(dev, "torch", GPIOD_OUT_LOW);
	if (IS_ERR(led->torch_gpio))
		return dev_err_probe(dev, PTR_ERR(led->torch_gpio), "torch pin\n");
	led->flash_gpio = devm_gpiod_get_optional(dev, "flash", GPIOD_OUT_LOW);
	if (IS_ERR(led->flash_gpio))
		return dev_err_probe(dev, PTR_ERR(led->flash_gpio), "flash pin\n");

	ret = s2mpb02_led_init(led->regmap);
	if (ret)
		return dev_err_probe(dev, ret, "no answer\n");

	platform_set_drvdata(pdev, led);
	// devm actions run in reverse order. The LED class device, registered later, is therefore
	// unregistered before this action turns the LED off. If adding the action fails, the release
	// runs at once.
	ret = devm_add_action_or_reset(dev, s2mpb02_led_release, led);
	if (ret)
		return ret;

	cdev = &led->fled.led_cdev;
	cdev->brightness_set_blocking = s2mpb02_torch_set;
	// With LED_CORE_SUSPENDRESUME the LED core switches the LED off on suspend and restores it on
	// resume.
	cdev->flags = LED_DEV_CAP_FLASH | LED_CORE_SUSPENDRESUME;
	cdev->max_brightness = S2MPB02_TORCH_MAX;
	led->fled.ops = &s2mpb02_flash_ops;
	// Flash current defaults to the maximum (code 12), and the time-out to 500000 us (code 7).
	led->fled.brightness = (struct led_flash_setting){
		.min = S2MPB02_FLASH_UA_MIN, .max = S2MPB02_FLASH_UA_MAX,
		.step = S2MPB02_FLASH_UA_STEP, .val = S2MPB02_FLASH_UA_MAX,
	};
	led->fled.timeout = (struct led_flash_setting){
		.min = S2MPB02_TIMEOUT_US_MIN, .max = S2MPB02_TIMEOUT_US_MAX,
		.step = S2MPB02_TIMEOUT_US_STEP, .val = 500000,
	};

	// The first child node, if any, supplies the LED's name and properties through the init data.
	// Without one, the fixed name is used. The child reference is dropped once registration
	// returns.
	child = device_get_next_child_node(dev, NULL);
	if (child) {
		init.fwnode = child;
		init.devicename = "s2mpb02";
		ret = devm_led_classdev_flash_register_ext(dev, &led->fled, &init);
		fwnode_handle_put(child);
	} else {
		cdev->name = "white:flash";
		ret = devm_led_classdev_flash_register_ext(dev, &led->fled, NULL);
	}
	if (ret)
		return dev_err_probe(dev, ret, "cannot register the LED\n");
	return 0;
}

// At system shutdown the LED is turned off. The drvdata is NULL if probe never reached
// platform_set_drvdata.
static void s2mpb02_led_shutdown(struct platform_device *pdev)
{
	struct s2mpb02_led *led = (struct s2mpb02_led *)platform_get_drvdata(pdev);

	if (led)
		s2mpb02_led_release(led);
}

// The name table matches platform devices created by the parent without a device-tree node.
static const struct platform_device_id s2mpb02_led_id[] = {
	{ "s2mpb02-flash", 0 },
	{ }
};
MODULE_DEVICE_TABLE(platform, s2mpb02_led_id);

static const struct of_device_id s2mpb02_led_of_match[] = {
	{ .compatible = "samsung,s2mpb02-flash" },
	{ }
};
MODULE_DEVICE_TABLE(of, s2mpb02_led_of_match);

static struct platform_driver s2mpb02_led_driver = {
	.probe = s2mpb02_led_probe,
	.shutdown = s2mpb02_led_shutdown,
	.driver = {
		.name = "s2mpb02-flash",
		.of_match_table = s2mpb02_led_of_match,
	},
	.id_table = s2mpb02_led_id,
};
module_platform_driver(s2mpb02_led_driver);

MODULE_DESCRIPTION("Samsung S2MPB02 flash and torch LED");
MODULE_LICENSE("GPL");
