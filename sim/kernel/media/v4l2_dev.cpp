// Video device nodes: registration with a number per type, /dev/videoN and
// /dev/v4l-subdevN, /sys/class/video4linux, the file operations that stop
// at -ENODEV once a node is unregistered, and the release at last close.
#include <linux/string.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <media/media-device.h>
#include <media/v4l2-dev.h>
#include <media/v4l2-device.h>
#include <media/v4l2-ioctl.h>

#include "core/kernel.h"
#include "fs/chrdev.h"
#include "fs/hooks.h"
#include "media_internal.h"

#include <map>

using namespace vesk::media;

namespace {

// One character region, major 81 with 256 minors, is reserved on the first registration and shared
// by every node type.
constexpr unsigned int video_major = 81;
constexpr int video_minors = 256;

// The cdev is embedded so container_of on the inode's i_cdev leads back to the video device. The
// memory is freed only in the device release.
struct video_cdev {
	struct cdev cdev;
	struct video_device *vdev;
};

// Per-kernel state: whether the char region has been reserved yet, and each registered node by
// minor, which is used to pick free node numbers.
struct VideoArea : vesk::Area {
	bool region = false;
	std::map<int, struct video_device *> by_minor;
};

VideoArea &area()
{
	return vesk::Kernel::get().area<VideoArea>();
}

const char *type_name(enum vfl_devnode_type type)
{
	switch (type) {
	case VFL_TYPE_VIDEO:
		return "video";
	case VFL_TYPE_SUBDEV:
		return "v4l-subdev";
	case VFL_TYPE_VBI:
		return "vbi";
	case VFL_TYPE_RADIO:
		return "radio";
	case VFL_TYPE_SDR:
		return "swradio";
	case VFL_TYPE_TOUCH:
		return "v4l-touch";
	default:
		return "unknown";
	}
}

struct video_device *vdev_of(struct file *filp)
{
	return container_of(filp->f_inode->i_cdev, struct video_cdev, cdev)->vdev;
}

// Succeeds when there is no owner module or no module_get hook is installed.
bool pin_module(struct module *m)
{
	auto &h = vesk::fs::hooks();
	return !m || !h.module_get || h.module_get(m);
}

void unpin_module(struct module *m)
{
	auto &h = vesk::fs::hooks();
	if (m && h.module_put)
		h.module_put(m);
}

// Checks registration, pins the owner module and takes a device reference before calling the
// driver. Registration is checked again before the driver's open. A failed open undoes both the
// reference and the pin.
int v4l2_open(struct inode *inode, struct file *filp)
{
	struct video_device *vdev = container_of(inode->i_cdev, struct video_cdev, cdev)->vdev;
	if (!vdev || !video_is_registered(vdev))
		return -ENODEV;
	struct module *owner = vdev->fops->owner;
	if (!pin_module(owner))
		return -ENODEV;
	get_device(&vdev->dev);
	int ret = 0;
	if (vdev->fops->open) {
		ret = video_is_registered(vdev) ? vdev->fops->open(filp) : -ENODEV;
	}
	if (ret) {
		put_device(&vdev->dev);
		unpin_module(owner);
	}
	return ret;
}

int v4l2_release(struct inode *, struct file *filp)
{
	struct video_device *vdev = vdev_of(filp);
	// The owner is read first because put_device may drop the last reference and free vdev.
	struct module *owner = vdev->fops->owner;
	int ret = 0;
	if (vdev->fops->release)
		ret = vdev->fops->release(filp);
	put_device(&vdev->dev);
	unpin_module(owner);
	return ret;
}

long v4l2_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct video_device *vdev = vdev_of(filp);
	// A driver without ioctl support answers -ENOTTY, even after unregistration.
	if (!vdev->fops->unlocked_ioctl)
		return -ENOTTY;
	if (!video_is_registered(vdev))
		return -ENODEV;
	return vdev->fops->unlocked_ioctl(filp, cmd, arg);
}

__poll_t v4l2_poll(struct file *filp, struct poll_table_struct *poll)
{
	struct video_device *vdev = vdev_of(filp);
	if (!vdev->fops->poll)
		return DEFAULT_POLLMASK;
	if (!video_is_registered(vdev))
		return EPOLLERR | EPOLLHUP | EPOLLPRI;
	return vdev->fops->poll(filp, poll);
}

int v4l2_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct video_device *vdev = vdev_of(filp);
	if (!vdev->fops->mmap)
		return -ENODEV;
	if (!video_is_registered(vdev))
		return -ENODEV;
	return vdev->fops->mmap(filp, vma);
}

ssize_t v4l2_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	struct video_device *vdev = vdev_of(filp);
	if (!vdev->fops->read)
		return -EINVAL;
	if (!video_is_registered(vdev))
		return -ENODEV;
	return vdev->fops->read(filp, buf, count, ppos);
}

const struct file_operations v4l2_fops = {
	.owner = nullptr,
	.read = v4l2_read,
	.poll = v4l2_poll,
	.unlocked_ioctl = v4l2_ioctl,
	.compat_ioctl = v4l2_ioctl,
	.mmap = v4l2_mmap,
	.open = v4l2_open,
	.release = v4l2_release,
};

// The last reference: the node's number and cdev go, then the driver's release.
void v4l2_device_release(struct device *cd)
{
	struct video_device *vdev = to_video_device(cd);
	// The V4L2 device is read before the driver's release, which may free vdev.
	struct v4l2_device *v4l2_dev = vdev->v4l2_dev;
	// The cdev was removed at unregistration, but its memory is freed only now, because open files
	// still reach it through their inode.
	if (vdev->cdev) {
		kfree(container_of(vdev->cdev, struct video_cdev, cdev));
		vdev->cdev = nullptr;
	}
	vdev->release(vdev);
	if (v4l2_dev)
		v4l2_device_put(v4l2_dev);
}

} // namespace

struct video_device *video_devdata(struct file *file)
{
	return vdev_of(file);
}

struct video_device *video_device_alloc(void)
{
	return static_cast<struct video_device *>(kzalloc(sizeof(struct video_device), GFP_KERNEL));
}

void video_device_release(struct video_device *vdev)
{
	kfree(vdev);
}

void video_device_release_empty(struct video_device *) {}

int __video_register_device(struct video_device *vdev, enum vfl_devnode_type type, int nr, int, struct module *)
{
	if (!vdev->release || !vdev->v4l2_dev || type >= VFL_TYPE_MAX)
		return -EINVAL;
	if (!vdev->fops)
		return -EINVAL;
	VideoArea &a = area();
	// The region is registered only once; if that fails, registration fails and the next call
	// tries again.
	if (!a.region) {
		if (int ret = register_chrdev_region(MKDEV(video_major, 0), video_minors, "video4linux"))
			return ret;
		a.region = true;
	}
	vdev->vfl_type = type;
	vdev->cdev = nullptr;
	INIT_LIST_HEAD(&vdev->fh_list);
	spin_lock_init(&vdev->fh_lock);
	if (!vdev->dev_parent)
		vdev->dev_parent = vdev->v4l2_dev->dev;
	// A node without its own handler uses the V4L2 device's handler.
	if (!vdev->ctrl_handler)
		vdev->ctrl_handler = vdev->v4l2_dev->ctrl_handler;

	// The first free number of this type at or above nr.
	std::string kind = type_name(type);
	// Numbers are counted per type, so video0 and v4l-subdev0 can both exist. A negative nr starts
	// at 0. With video0 and video1 taken, nr 0 rescans after each bump and settles on 2.
	int num = nr < 0 ? 0 : nr;
	{
		bool taken = true;
		while (taken) {
			taken = false;
			for (auto &[minor, other] : a.by_minor)
				if (other->vfl_type == type && other->num == num) {
					taken = true;
					num++;
					break;
				}
		}
	}
	int minor = alloc_minor("video4linux", video_minors);
	if (minor < 0)
		return minor;
	vdev->minor = minor;
	vdev->num = (u16)num;
	vdev->index = 0;

	auto *vc = static_cast<struct video_cdev *>(kzalloc(sizeof(struct video_cdev), GFP_KERNEL));
	if (!vc) {
		free_minor("video4linux", minor);
		return -ENOMEM;
	}
	vc->vdev = vdev;
	cdev_init(&vc->cdev, &v4l2_fops);
	dev_t devt = MKDEV(video_major, minor);
	if (int ret = cdev_add(&vc->cdev, devt, 1)) {
		kfree(vc);
		free_minor("video4linux", minor);
		return ret;
	}
	vdev->cdev = &vc->cdev;

	// Keep the driver data the driver set before registering.
	void *drvdata = dev_get_drvdata(&vdev->dev);
	// Clears the embedded device before initialising it, restoring only the driver data.
	vdev->dev = {};
	device_initialize(&vdev->dev);
	dev_set_drvdata(&vdev->dev, drvdata);
	vdev->dev.devt = devt;
	vdev->dev.parent = vdev->dev_parent;
	vdev->dev.release = v4l2_device_release;
	dev_set_name(&vdev->dev, "%s%d", kind.c_str(), num);
	if (int ret = device_add(&vdev->dev)) {
		cdev_del(&vc->cdev);
		kfree(vc);
		vdev->cdev = nullptr;
		free_minor("video4linux", minor);
		return ret;
	}
	// From here the node holds the V4L2 device until its release.
	v4l2_device_get(vdev->v4l2_dev);
	class_link_add("video4linux", &vdev->dev, devt, vdev->name);
	// The device node is created with mode 0666.
	vesk::fs::devtmpfs_create_node(dev_name(&vdev->dev), devt, 0666);

	// The media graph: the node's entity and its interface.
	struct media_device *mdev = vdev->v4l2_dev->mdev;
	// Subdevices register their own entity, so only other node types get an entity here. The
	// interface link below then targets the subdevice's entity instead.
	if (mdev && type != VFL_TYPE_SUBDEV) {
		vdev->entity.obj_type = MEDIA_ENTITY_TYPE_VIDEO_DEVICE;
		vdev->entity.name = vdev->name;
		vdev->entity.info.dev.major = video_major;
		vdev->entity.info.dev.minor = (u32)minor;
		if (!vdev->entity.function)
			vdev->entity.function = MEDIA_ENT_F_IO_V4L;
		media_device_register_entity(mdev, &vdev->entity);
	}
	if (mdev) {
		u32 intf_type = type == VFL_TYPE_SUBDEV ? MEDIA_INTF_T_V4L_SUBDEV : MEDIA_INTF_T_V4L_VIDEO;
		vdev->intf_devnode = media_devnode_create(mdev, intf_type, 0, video_major, (u32)minor);
		if (vdev->intf_devnode) {
			struct media_entity *ent = type == VFL_TYPE_SUBDEV ? &vdev_to_v4l2_subdev(vdev)->entity
									    : &vdev->entity;
			media_create_intf_link(ent, &vdev->intf_devnode->intf,
					       MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE);
		}
	}
	// The registered flag is set last, so open cannot succeed until every step above has
	// completed.
	vdev->flags |= 1UL << V4L2_FL_REGISTERED;
	a.by_minor[minor] = vdev;
	return 0;
}

void video_unregister_device(struct video_device *vdev)
{
	// Calling this twice, or on a node that was never registered, does nothing.
	if (!vdev || !video_is_registered(vdev))
		return;
	VideoArea &a = area();
	// Open files now see -ENODEV; their release still comes.
	vdev->flags &= ~(1UL << V4L2_FL_REGISTERED);
	a.by_minor.erase(vdev->minor);
	vesk::fs::devtmpfs_delete_node(dev_name(&vdev->dev));
	class_link_del("video4linux", &vdev->dev);
	cdev_del(vdev->cdev);
	free_minor("video4linux", vdev->minor);
	// The graph goes now: the media device may be gone by the last close.
	if (vdev->intf_devnode) {
		media_devnode_remove(vdev->intf_devnode);
		vdev->intf_devnode = nullptr;
	}
	if (vdev->vfl_type != VFL_TYPE_SUBDEV)
		media_device_unregister_entity(&vdev->entity);
	device_del(&vdev->dev);
	// Drops the registration's reference. v4l2_device_release runs when the last open file also
	// lets go.
	put_device(&vdev->dev);
}

int video_device_pipeline_start(struct video_device *vdev, struct media_pipeline *pipe)
{
	// The pipeline helpers work only on nodes with exactly one pad; anything else gets -ENODEV, no
	// action, or nullptr.
	if (vdev->entity.num_pads != 1)
		return -ENODEV;
	return media_pipeline_start(&vdev->entity.pads[0], pipe);
}

void video_device_pipeline_stop(struct video_device *vdev)
{
	if (vdev->entity.num_pads != 1)
		return;
	media_pipeline_stop(&vdev->entity.pads[0]);
}

struct media_pipeline *video_device_pipeline(struct video_device *vdev)
{
	return vdev->entity.num_pads == 1 ? media_pad_pipeline(&vdev->entity.pads[0]) : nullptr;
}
