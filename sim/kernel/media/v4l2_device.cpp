// The V4L2 device (refcounted: its release runs when the last node that
// holds it is released) and the subdevices registered with it.
#include <linux/string.h>
#include <linux/device.h>
#include <linux/slab.h>
#include <media/v4l2-device.h>
#include <media/v4l2-subdev.h>

#include <cstdio>

namespace {

// kref_put calls this once the count reaches zero. It recovers the containing v4l2_device from its
// embedded kref and passes it to the driver's release hook, if one is set; that hook is what frees
// the device.
void v4l2_device_release(struct kref *ref)
{
	struct v4l2_device *v4l2_dev = container_of(ref, struct v4l2_device, ref);
	if (v4l2_dev->release)
		v4l2_dev->release(v4l2_dev);
}

// This is the release hook of nodes created by __v4l2_device_register_subdev_nodes. It clears
// sd->devnode only while it still points at this node, because v4l2_device_unregister_subdev may
// already have cleared it. It then frees the node allocated there.
void subdev_node_release(struct video_device *vdev)
{
	struct v4l2_subdev *sd = vdev_to_v4l2_subdev(vdev);
	if (sd && sd->devnode == vdev)
		sd->devnode = nullptr;
	kfree(vdev);
}

} // namespace

// The subdevice list, the lock and the reference count (starting at one) are set up before any
// check can fail, so put and unregister work on every device that reached this call. Without a
// parent device a name must already be set, else -EINVAL. With a parent, an empty name becomes
// "<driver name> <device name>", and the parent's drvdata is pointed at v4l2_dev only while it is
// empty.
int v4l2_device_register(struct device *dev, struct v4l2_device *v4l2_dev)
{
	if (!v4l2_dev)
		return -EINVAL;
	INIT_LIST_HEAD(&v4l2_dev->subdevs);
	spin_lock_init(&v4l2_dev->lock);
	kref_init(&v4l2_dev->ref);
	v4l2_dev->dev = dev;
	if (!dev) {
		if (!v4l2_dev->name[0])
			return -EINVAL;
		return 0;
	}
	if (!v4l2_dev->name[0])
		snprintf(v4l2_dev->name, sizeof(v4l2_dev->name), "%s %s", dev->driver ? dev->driver->name : "",
			 dev_name(dev));
	if (!dev_get_drvdata(dev))
		dev_set_drvdata(dev, v4l2_dev);
	return 0;
}

// Drops one reference. It returns 1 when this was the last one and the release hook ran, and 0
// otherwise.
int v4l2_device_put(struct v4l2_device *v4l2_dev)
{
	return kref_put(&v4l2_dev->ref, v4l2_device_release);
}

// drvdata is cleared only if it still names this v4l2_dev, so a value set by someone else is kept.
// Nulling dev makes a second call return at once.
void v4l2_device_disconnect(struct v4l2_device *v4l2_dev)
{
	if (!v4l2_dev->dev)
		return;
	if (dev_get_drvdata(v4l2_dev->dev) == v4l2_dev)
		dev_set_drvdata(v4l2_dev->dev, nullptr);
	v4l2_dev->dev = nullptr;
}

// A zeroed device that never went through register has a null subdevs.next, so unregistering it
// does nothing. list_for_each_entry_safe is needed because each unregister_subdev call unlinks the
// entry being visited.
void v4l2_device_unregister(struct v4l2_device *v4l2_dev)
{
	if (!v4l2_dev || !v4l2_dev->subdevs.next)
		return;
	v4l2_device_disconnect(v4l2_dev);
	struct v4l2_subdev *sd, *next;
	list_for_each_entry_safe(sd, next, &v4l2_dev->subdevs, list)
		v4l2_device_unregister_subdev(sd);
}

// A subdevice already bound to a device, or one without a name, is refused. v4l2_dev is set before
// the registered hook so the hook can use it, and it is reset if the hook fails. The media entity
// is registered, when a media device exists, before the subdevice joins the list under the lock.
int v4l2_device_register_subdev(struct v4l2_device *v4l2_dev, struct v4l2_subdev *sd)
{
	if (!v4l2_dev || !sd || sd->v4l2_dev || !sd->name[0])
		return -EINVAL;
	sd->v4l2_dev = v4l2_dev;
	if (sd->internal_ops && sd->internal_ops->registered)
		if (int ret = sd->internal_ops->registered(sd)) {
			sd->v4l2_dev = nullptr;
			return ret;
		}
	sd->entity.name = sd->name;
	sd->entity.obj_type = MEDIA_ENTITY_TYPE_V4L2_SUBDEV;
	if (v4l2_dev->mdev)
		media_device_register_entity(v4l2_dev->mdev, &sd->entity);
	spin_lock(&v4l2_dev->lock);
	list_add_tail(&sd->list, &v4l2_dev->subdevs);
	spin_unlock(&v4l2_dev->lock);
	return 0;
}

// Undoes register_subdev in reverse: it unlinks under the lock, runs the unregistered hook, tears
// down the node and removes the entity. Clearing v4l2_dev last makes a repeat call return early.
void v4l2_device_unregister_subdev(struct v4l2_subdev *sd)
{
	if (!sd || !sd->v4l2_dev)
		return;
	struct v4l2_device *v4l2_dev = sd->v4l2_dev;
	spin_lock(&v4l2_dev->lock);
	list_del(&sd->list);
	spin_unlock(&v4l2_dev->lock);
	if (sd->internal_ops && sd->internal_ops->unregistered)
		sd->internal_ops->unregistered(sd);
	if (struct video_device *vdev = sd->devnode) {
		// Files still open on the node must not reach the subdevice.
		video_set_drvdata(vdev, nullptr);
		sd->devnode = nullptr;
		// subdev_node_release frees the node once its last user is gone. devnode was cleared
		// first, so that hook's check leaves sd alone.
		video_unregister_device(vdev);
	}
	media_device_unregister_entity(&sd->entity);
	sd->v4l2_dev = nullptr;
}

// Creates a node only for listed subdevices that set HAS_DEVNODE and have none yet, so calling
// again just fills the gaps. Nodes created before a failure stay registered. read_only marks each
// new node so that active-state changes through it return -EPERM.
int __v4l2_device_register_subdev_nodes(struct v4l2_device *v4l2_dev, bool read_only)
{
	struct v4l2_subdev *sd;
	list_for_each_entry(sd, &v4l2_dev->subdevs, list) {
		if (!(sd->flags & V4L2_SUBDEV_FL_HAS_DEVNODE) || sd->devnode)
			continue;
		struct video_device *vdev = video_device_alloc();
		if (!vdev)
			return -ENOMEM;
		video_set_drvdata(vdev, sd);
		strscpy(vdev->name, sd->name, sizeof(vdev->name));
		vdev->dev_parent = sd->dev;
		vdev->v4l2_dev = v4l2_dev;
		vdev->fops = &v4l2_subdev_fops;
		vdev->release = subdev_node_release;
		vdev->ctrl_handler = sd->ctrl_handler;
		if (read_only)
			vdev->flags |= 1UL << V4L2_FL_SUBDEV_RO_DEVNODE;
		// devnode is set before registration and reset if registration fails.
		sd->devnode = vdev;
		if (int ret = __video_register_device(vdev, VFL_TYPE_SUBDEV, -1, 1, sd->owner)) {
			sd->devnode = nullptr;
			kfree(vdev);
			return ret;
		}
	}
	return 0;
}
