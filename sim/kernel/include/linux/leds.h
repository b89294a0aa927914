#pragma once
#include <linux/device.h>
#include <linux/mutex.h>
#include <linux/types.h>
#include <linux/workqueue.h>

struct fwnode_handle;

enum led_brightness {
	LED_OFF = 0,
	LED_ON = 1,
	LED_HALF = 127,
	LED_FULL = 255,
};

enum led_default_color {
	LED_COLOR_ID_WHITE = 0,
	LED_COLOR_ID_RED,
	LED_COLOR_ID_GREEN,
	LED_COLOR_ID_BLUE,
	LED_COLOR_ID_AMBER,
	LED_COLOR_ID_MAX,
};

#define LED_FUNCTION_FLASH "flash"
#define LED_FUNCTION_TORCH "torch"

/* Flags of the core and of the driver. */
#define LED_SUSPENDED (1UL << 0)
#define LED_UNREGISTERING (1UL << 1)
#define LED_CORE_SUSPENDRESUME (1UL << 16)
#define LED_RETAIN_AT_SHUTDOWN (1UL << 17)
#define LED_DEV_CAP_FLASH (1UL << 18)

#define LED_MAX_NAME_SIZE 64

struct led_classdev {
	const char *name;
	unsigned int brightness;
	unsigned int max_brightness;
	unsigned long flags;

	/* Must not sleep; none here uses it, the blocking form goes through work. */
	void (*brightness_set)(struct led_classdev *led_cdev, enum led_brightness brightness);
	int (*brightness_set_blocking)(struct led_classdev *led_cdev, enum led_brightness brightness);
	enum led_brightness (*brightness_get)(struct led_classdev *led_cdev);

	struct device *dev;
	struct work_struct set_brightness_work;
	unsigned int delayed_set_value;
	struct mutex led_access;
	const struct attribute_group **groups;
};

struct led_init_data {
	struct fwnode_handle *fwnode;
	const char *default_label;
	const char *devicename;
	bool devname_mandatory;
};

int led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
			      struct led_init_data *init_data);
static inline int led_classdev_register(struct device *parent, struct led_classdev *led_cdev)
{
	return led_classdev_register_ext(parent, led_cdev, nullptr);
}
int devm_led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
				   struct led_init_data *init_data);
void led_classdev_unregister(struct led_classdev *led_cdev);

void led_classdev_suspend(struct led_classdev *led_cdev);
void led_classdev_resume(struct led_classdev *led_cdev);

/* Sets the brightness, clamped to the maximum; a blocking driver is called from work. */
void led_set_brightness(struct led_classdev *led_cdev, unsigned int brightness);
int led_update_brightness(struct led_classdev *led_cdev);

/* The name the core gives an LED from its node's label, colour and function. */
int led_compose_name(struct device *dev, struct led_init_data *init_data, char *led_classdev_name);
