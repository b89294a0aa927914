#pragma once
/* The character device behind /dev/mediaN; it outlives its media device while files are open. */
#include <linux/cdev.h>
#include <linux/device.h>

struct media_device;

struct media_devnode {
	struct media_device *media_dev; /* cleared at unregister */
	struct device dev;
	struct cdev cdev;
	struct module *owner;
	int minor;
	bool registered;
};
