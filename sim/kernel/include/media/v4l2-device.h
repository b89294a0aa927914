/*
 * Declares the v4l2_device, which ties together a driver's parent device, its optional media
 * device, the list of subdevices under lock, a shared control handler and a notify hook. It is
 * reference counted: v4l2_device_get takes a reference on ref, and v4l2_device_put drops one.
 * Subdevices are registered one by one, and then their device nodes are made together, read-write
 * or read-only.
 */
#pragma once
/* The V4L2 device: the driver's top record, shared by its nodes and subdevices. */
#include <linux/kref.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <media/media-device.h>
#include <media/v4l2-dev.h>
#include <media/v4l2-subdev.h>

struct v4l2_ctrl_handler;

struct v4l2_device {
	struct device *dev;
	struct media_device *mdev;
	struct list_head subdevs;
	spinlock_t lock;
	char name[36];
	/* Lets a subdevice pass a notification up to the driver that owns the device. */
	void (*notify)(struct v4l2_subdev *sd, unsigned int notification, void *arg);
	struct v4l2_ctrl_handler *ctrl_handler;
	struct kref ref;
	void (*release)(struct v4l2_device *v4l2_dev);
};

int v4l2_device_register(struct device *dev, struct v4l2_device *v4l2_dev);
void v4l2_device_disconnect(struct v4l2_device *v4l2_dev);
void v4l2_device_unregister(struct v4l2_device *v4l2_dev);
static inline void v4l2_device_get(struct v4l2_device *v4l2_dev) { kref_get(&v4l2_dev->ref); }
int v4l2_device_put(struct v4l2_device *v4l2_dev);
int v4l2_device_register_subdev(struct v4l2_device *v4l2_dev, struct v4l2_subdev *sd);
void v4l2_device_unregister_subdev(struct v4l2_subdev *sd);
int __v4l2_device_register_subdev_nodes(struct v4l2_device *v4l2_dev, bool read_only);
/* The two wrappers differ only in read_only: true makes the subdevice nodes read-only. */
static inline int v4l2_device_register_subdev_nodes(struct v4l2_device *v4l2_dev)
{
	return __v4l2_device_register_subdev_nodes(v4l2_dev, false);
}
static inline int v4l2_device_register_ro_subdev_nodes(struct v4l2_device *v4l2_dev)
{
	return __v4l2_device_register_subdev_nodes(v4l2_dev, true);
}
