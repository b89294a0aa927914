/*
 * Declares a misc character device: major MISC_MAJOR, a minor that MISC_DYNAMIC_MINOR leaves to
 * registration, and its file operations, parent, sysfs groups and device node name.
 */
#pragma once
#include <linux/fs.h>
#include <linux/types.h>

struct device;
struct attribute_group;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct device *parent;
	struct device *this_device;
	const struct attribute_group **groups;
	const char *nodename;
	umode_t mode;
};

int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
