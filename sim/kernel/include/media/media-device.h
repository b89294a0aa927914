/*
 * Describes a media device: its strings, its counters, and lists of the entities, interfaces, pads
 * and links in its graph, with graph_mutex guarding them. media_device_init prepares the record,
 * the register macro publishes it with the calling module as owner, and media_device_unregister
 * and media_device_cleanup undo those two steps. Registration is checked through the devnode and
 * not the device.
 */
#pragma once
/* The media device: a graph of entities behind /dev/mediaN. */
#include <linux/list.h>
#include <linux/mutex.h>
#include <media/media-entity.h>

struct device;
struct media_devnode;

struct media_device_ops {
	int (*link_notify)(struct media_link *link, u32 flags, unsigned int notification);
};

struct media_device {
	struct device *dev;
	struct media_devnode *devnode;
	char model[32];
	char driver_name[32];
	char serial[40];
	char bus_info[32];
	u32 hw_revision;
	u64 topology_version;
	u32 id;
	struct list_head entities;
	struct list_head interfaces;
	struct list_head pads;
	struct list_head links;
	struct mutex graph_mutex;
	const struct media_device_ops *ops;
	/* Set by media_device_init; cleanup is the step that goes with it. */
	bool initialised;
};

void media_device_init(struct media_device *mdev);
void media_device_cleanup(struct media_device *mdev);
int __media_device_register(struct media_device *mdev, struct module *owner);
/* THIS_MODULE is expanded in the caller, so the owner is the driver's module. */
#define media_device_register(mdev) __media_device_register(mdev, THIS_MODULE)
void media_device_unregister(struct media_device *mdev);
bool media_devnode_is_registered(struct media_devnode *devnode);
static inline bool media_device_is_registered(struct media_device *mdev)
{
	/* Checks in order: null mdev, then no devnode, then the devnode's own flag. So it returns
	   false, and does not read a null pointer, for a device that was never registered. */
	return mdev && mdev->devnode && media_devnode_is_registered(mdev->devnode);
}
