/*
 * Describes a video device node. A video_device embeds its media entity and its struct device,
 * carries the driver's file and ioctl operations, and points to the v4l2_device, control handler
 * and buffer queue it uses. video_register_device makes the node and sets the REGISTERED bit in
 * flags, which video_is_registered reads. Driver data is kept on the embedded device, so a file
 * can be traced back to the node and then to that data.
 */
#pragma once
/* Video device nodes: /dev/videoN and /dev/v4l-subdevN. */
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/videodev2.h>
#include <media/media-entity.h>

struct v4l2_device;
struct v4l2_ioctl_ops;
struct v4l2_ctrl_handler;
struct vb2_queue;
struct v4l2_file_operations;
struct media_intf_devnode;

enum vfl_devnode_type {
	VFL_TYPE_VIDEO,
	VFL_TYPE_VBI,
	VFL_TYPE_RADIO,
	VFL_TYPE_SUBDEV,
	VFL_TYPE_SDR,
	VFL_TYPE_TOUCH,
	VFL_TYPE_MAX
};

enum vfl_devnode_direction {
	VFL_DIR_RX,
	VFL_DIR_TX,
	VFL_DIR_M2M,
};

/* These are bit numbers and not masks; test them as 1UL << n, as video_is_registered does. */
#define V4L2_FL_REGISTERED 0
#define V4L2_FL_USES_V4L2_FH 1
#define V4L2_FL_SUBDEV_RO_DEVNODE 3

struct v4l2_file_operations {
	struct module *owner;
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	int (*open)(struct file *);
	int (*release)(struct file *);
};

struct video_device {
	/* Embedded, so media_entity_to_video_device can recover the node from the entity. */
	struct media_entity entity;
	struct media_intf_devnode *intf_devnode;
	struct media_pipeline *pipe;
	const struct v4l2_file_operations *fops;
	u32 device_caps;
	struct device dev;
	struct cdev *cdev;
	struct v4l2_device *v4l2_dev;
	struct device *dev_parent;
	struct v4l2_ctrl_handler *ctrl_handler;
	struct vb2_queue *queue;
	char name[64];
	enum vfl_devnode_type vfl_type;
	enum vfl_devnode_direction vfl_dir;
	int minor;
	u16 num;
	unsigned long flags;
	int index;
	spinlock_t fh_lock;
	struct list_head fh_list;
	void (*release)(struct video_device *vdev);
	const struct v4l2_ioctl_ops *ioctl_ops;
	struct mutex *lock;
};

/* Only valid for an entity that is embedded in a video_device, as one of type
   MEDIA_ENTITY_TYPE_VIDEO_DEVICE is; a subdevice's entity gives a wrong pointer. */
#define media_entity_to_video_device(__entity) container_of(__entity, struct video_device, entity)
#define to_video_device(cd) container_of(cd, struct video_device, dev)

int __video_register_device(struct video_device *vdev, enum vfl_devnode_type type, int nr, int warn_if_nr_in_use,
			    struct module *owner);
static inline int video_register_device(struct video_device *vdev, enum vfl_devnode_type type, int nr)
{
	/* Asks for a warning if nr is taken, and uses fops->owner as the module, or null when no fops
	   are set. */
	return __video_register_device(vdev, type, nr, 1, vdev->fops ? vdev->fops->owner : nullptr);
}
void video_unregister_device(struct video_device *vdev);
struct video_device *video_device_alloc(void);
void video_device_release(struct video_device *vdev);
void video_device_release_empty(struct video_device *vdev);
static inline bool video_is_registered(struct video_device *vdev)
{
	return vdev->flags & (1UL << V4L2_FL_REGISTERED);
}
/* Driver data is stored on the embedded dev, so it is reached through the same struct device that
   the node is named after. */
static inline void *video_get_drvdata(struct video_device *vdev) { return dev_get_drvdata(&vdev->dev); }
static inline void video_set_drvdata(struct video_device *vdev, void *data) { dev_set_drvdata(&vdev->dev, data); }
struct video_device *video_devdata(struct file *file);
/* Goes from the file to its node and then to the node's data, so it needs an open file of a
   registered node. */
static inline void *video_drvdata(struct file *file) { return video_get_drvdata(video_devdata(file)); }
static inline const char *video_device_node_name(struct video_device *vdev) { return dev_name(&vdev->dev); }

int video_device_pipeline_start(struct video_device *vdev, struct media_pipeline *pipe);
void video_device_pipeline_stop(struct video_device *vdev);
struct media_pipeline *video_device_pipeline(struct video_device *vdev);
