/*
 * Declares a flash LED class device: a plain led_classdev embedded as led_cdev, plus a table of
 * flash operations and two range-limited settings, brightness in µA and timeout in µs. Code that
 * holds only the embedded led_classdev gets back to the flash device through lcdev_to_flcdev. The
 * register, unregister, strobe, brightness and timeout calls all take the containing
 * led_classdev_flash.
 */
#pragma once
#include <linux/leds.h>

struct led_classdev_flash;

/* A range from min to max in increments of step, with val as the current value; its unit comes
   from the field that holds it. */
struct led_flash_setting {
	u32 min;
	u32 max;
	u32 step;
	u32 val;
};

struct led_flash_ops {
	int (*flash_brightness_set)(struct led_classdev_flash *fled_cdev, u32 brightness);
	int (*flash_brightness_get)(struct led_classdev_flash *fled_cdev, u32 *brightness);
	int (*strobe_set)(struct led_classdev_flash *fled_cdev, bool state);
	int (*strobe_get)(struct led_classdev_flash *fled_cdev, bool *state);
	int (*timeout_set)(struct led_classdev_flash *fled_cdev, u32 timeout);
	int (*fault_get)(struct led_classdev_flash *fled_cdev, u32 *fault);
};

struct led_classdev_flash {
	struct led_classdev led_cdev;
	const struct led_flash_ops *ops;
	struct led_flash_setting brightness; /* µA */
	struct led_flash_setting timeout;    /* µs */
	const struct attribute_group *sysfs_groups[5];
};

/* container_of subtracts led_cdev's offset from lcdev, so the result is valid only if lcdev really
   is the led_cdev member of a led_classdev_flash. */
static inline struct led_classdev_flash *lcdev_to_flcdev(struct led_classdev *lcdev)
{
	return container_of(lcdev, struct led_classdev_flash, led_cdev);
}

int led_classdev_flash_register_ext(struct device *parent, struct led_classdev_flash *fled_cdev,
				    struct led_init_data *init_data);
int devm_led_classdev_flash_register_ext(struct device *parent, struct led_classdev_flash *fled_cdev,
					 struct led_init_data *init_data);
void led_classdev_flash_unregister(struct led_classdev_flash *fled_cdev);

int led_set_flash_strobe(struct led_classdev_flash *fled_cdev, bool state);
int led_get_flash_strobe(struct led_classdev_flash *fled_cdev, bool *state);
int led_set_flash_brightness(struct led_classdev_flash *fled_cdev, u32 brightness);
int led_set_flash_timeout(struct led_classdev_flash *fled_cdev, u32 timeout);
