/*
 * Describes a backlight device: the properties a driver and user space set, the ops a driver
 * supplies to apply or read brightness, and the calls that register and unregister it. Whether the
 * light shows depends on both props.power and props.state. backlight_is_blank treats any power
 * value other than BACKLIGHT_POWER_ON, or a set suspended or fb-blank bit in state, as blank, and
 * backlight_get_brightness then reports 0.
 */
#pragma once
#include <linux/device.h>
#include <linux/fb.h>
#include <linux/mutex.h>
#include <linux/types.h>

enum backlight_type {
	BACKLIGHT_RAW = 1,
	BACKLIGHT_PLATFORM,
	BACKLIGHT_FIRMWARE,
	BACKLIGHT_TYPE_MAX,
};

enum backlight_scale {
	BACKLIGHT_SCALE_UNKNOWN = 0,
	BACKLIGHT_SCALE_LINEAR,
	BACKLIGHT_SCALE_NON_LINEAR,
};

/* Only 0 (on) counts as lit; 1 (reduced) blanks in backlight_is_blank just as 4 (off) does. */
#define BACKLIGHT_POWER_ON (0)
#define BACKLIGHT_POWER_OFF (4)
#define BACKLIGHT_POWER_REDUCED (1)

/* Bits in props.state; either one blanks the backlight whatever the power value. */
#define BL_CORE_SUSPENDED (1 << 0)
#define BL_CORE_FBBLANK (1 << 1)

struct backlight_device;

struct backlight_ops {
	unsigned int options;
	int (*update_status)(struct backlight_device *);
	int (*get_brightness)(struct backlight_device *);
	bool (*controls_device)(struct backlight_device *bd, struct device *display_dev);
};

#define BL_CORE_SUSPENDRESUME (1 << 0)

struct backlight_properties {
	int brightness;
	int max_brightness;
	int power;
	enum backlight_type type;
	unsigned int state;
	enum backlight_scale scale;
};

struct backlight_device {
	struct backlight_properties props;
	struct mutex update_lock;
	struct mutex ops_lock;
	const struct backlight_ops *ops;
	bool use_count;
	struct device dev;
	struct kernfs_node *vesk_dir; /* /sys/class/backlight/NAME */
};

static inline bool backlight_is_blank(const struct backlight_device *bd)
{
	/* With power BACKLIGHT_POWER_ON and state 0 the light is lit; setting state to BL_CORE_FBBLANK
	   (2) alone makes it blank. */
	return bd->props.power != BACKLIGHT_POWER_ON || bd->props.state & (BL_CORE_SUSPENDED | BL_CORE_FBBLANK);
}

/* 0 while the backlight is off or blanked, else the set brightness. */
static inline int backlight_get_brightness(const struct backlight_device *bd)
{
	return backlight_is_blank(bd) ? 0 : bd->props.brightness;
}

int backlight_update_status(struct backlight_device *bd);
int backlight_enable(struct backlight_device *bd);
int backlight_disable(struct backlight_device *bd);
int backlight_device_set_brightness(struct backlight_device *bd, unsigned long brightness);

struct backlight_device *backlight_device_register(const char *name, struct device *dev,
						   void *devdata, const struct backlight_ops *ops,
						   const struct backlight_properties *props);
struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
							struct device *parent, void *devdata,
							const struct backlight_ops *ops,
							const struct backlight_properties *props);
void backlight_device_unregister(struct backlight_device *bd);
void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd);
struct backlight_device *backlight_device_get_by_name(const char *name);

/* Returns the drvdata of the embedded dev, that is, whatever the driver stored there. */
static inline void *bl_get_data(struct backlight_device *bl_dev) { return dev_get_drvdata(&bl_dev->dev); }
