// File handles of V4L2 nodes and their event subscriptions.
#include <linux/string.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-dev.h>
#include <media/v4l2-event.h>
#include <media/v4l2-fh.h>

#include <cstring>

namespace {

// A private copy of one pending event on a handle's available list, so the event passed to
// v4l2_event_queue_fh need not outlive that call.
struct queued_event {
	struct list_head list;
	struct v4l2_event ev;
};

// Linear search by the (type, id) pair. It is used both to ignore duplicate subscriptions and to
// drop events nobody subscribed to.
struct v4l2_subscribed_event *find_sub(struct v4l2_fh *fh, u32 type, u32 id)
{
	struct v4l2_subscribed_event *sev;
	list_for_each_entry(sev, &fh->subscribed, list)
		if (sev->type == type && sev->id == id)
			return sev;
	return nullptr;
}

} // namespace

// Prepares the handle without publishing it; v4l2_fh_add must follow before the node's fh_list
// contains it. The node is also flagged USES_V4L2_FH, which the ioctl dispatcher checks before
// treating private_data as a v4l2_fh.
void v4l2_fh_init(struct v4l2_fh *fh, struct video_device *vdev)
{
	fh->vdev = vdev;
	fh->ctrl_handler = vdev->ctrl_handler;
	INIT_LIST_HEAD(&fh->list);
	INIT_LIST_HEAD(&fh->subscribed);
	INIT_LIST_HEAD(&fh->available);
	init_waitqueue_head(&fh->wait);
	fh->navailable = 0;
	fh->sequence = 0;
	vdev->flags |= 1UL << V4L2_FL_USES_V4L2_FH;
}

void v4l2_fh_add(struct v4l2_fh *fh)
{
	unsigned long flags;
	spin_lock_irqsave(&fh->vdev->fh_lock, flags);
	list_add(&fh->list, &fh->vdev->fh_list);
	spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
}

// Default open for nodes: it allocates a zeroed handle, initialises it and lists it on the node.
// v4l2_fh_release undoes this.
int v4l2_fh_open(struct file *filp)
{
	struct video_device *vdev = video_devdata(filp);
	auto *fh = static_cast<struct v4l2_fh *>(kzalloc(sizeof(struct v4l2_fh), GFP_KERNEL));
	filp->private_data = fh;
	if (!fh)
		return -ENOMEM;
	v4l2_fh_init(fh, vdev);
	v4l2_fh_add(fh);
	return 0;
}

// list_del_init leaves the entry pointing at itself, so a later is_singular check or a second del
// sees an empty list rather than stale links.
void v4l2_fh_del(struct v4l2_fh *fh)
{
	unsigned long flags;
	spin_lock_irqsave(&fh->vdev->fh_lock, flags);
	list_del_init(&fh->list);
	spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
}

// vdev serves as the initialised marker. Subscriptions and queued events are dropped once, and
// repeated calls return early.
void v4l2_fh_exit(struct v4l2_fh *fh)
{
	if (!fh->vdev)
		return;
	v4l2_event_unsubscribe_all(fh);
	fh->vdev = nullptr;
}

// Reverses v4l2_fh_open: unlist, drop events, free. Clearing private_data makes a second release a
// no-op.
int v4l2_fh_release(struct file *filp)
{
	auto *fh = static_cast<struct v4l2_fh *>(filp->private_data);
	if (fh) {
		v4l2_fh_del(fh);
		v4l2_fh_exit(fh);
		kfree(fh);
		filp->private_data = nullptr;
	}
	return 0;
}

// Nonzero when this handle is the only one on the node's list. A handle never initialised, or
// already exited, gives 0.
int v4l2_fh_is_singular(struct v4l2_fh *fh)
{
	if (!fh || !fh->vdev)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&fh->vdev->fh_lock, flags);
	int ret = list_is_singular(&fh->list);
	spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
	return ret;
}

// A repeated (type, id) subscription returns 0 and changes nothing. The ops add hook sees the
// filled-in entry before it is listed and can veto it with an error; elems is passed to it
// unchanged.
int v4l2_event_subscribe(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub, unsigned int elems,
			 const struct v4l2_subscribed_event_ops *ops)
{
	if (sub->type == V4L2_EVENT_ALL)
		return -EINVAL;
	if (find_sub(fh, sub->type, sub->id))
		return 0;
	auto *sev = static_cast<struct v4l2_subscribed_event *>(kzalloc(sizeof(struct v4l2_subscribed_event), GFP_KERNEL));
	if (!sev)
		return -ENOMEM;
	sev->type = sub->type;
	sev->id = sub->id;
	sev->flags = sub->flags;
	sev->fh = fh;
	sev->ops = ops;
	if (ops && ops->add)
		if (int ret = ops->add(sev, elems)) {
			kfree(sev);
			return ret;
		}
	list_add_tail(&sev->list, &fh->subscribed);
	return 0;
}

// V4L2_EVENT_ALL clears everything, including queued events. An unknown (type, id) still returns
// 0. The del hook runs after the entry is unlinked.
int v4l2_event_unsubscribe(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub)
{
	if (sub->type == V4L2_EVENT_ALL) {
		v4l2_event_unsubscribe_all(fh);
		return 0;
	}
	struct v4l2_subscribed_event *sev = find_sub(fh, sub->type, sub->id);
	if (sev) {
		list_del(&sev->list);
		if (sev->ops && sev->ops->del)
			sev->ops->del(sev);
		kfree(sev);
	}
	return 0;
}

// Also empties the queue of undelivered events and zeroes the count, so pending reports 0
// afterwards. sequence keeps counting.
void v4l2_event_unsubscribe_all(struct v4l2_fh *fh)
{
	struct v4l2_subscribed_event *sev, *n;
	list_for_each_entry_safe(sev, n, &fh->subscribed, list) {
		list_del(&sev->list);
		if (sev->ops && sev->ops->del)
			sev->ops->del(sev);
		kfree(sev);
	}
	struct queued_event *qe, *qn;
	list_for_each_entry_safe(qe, qn, &fh->available, list) {
		list_del(&qe->list);
		kfree(qe);
	}
	fh->navailable = 0;
}

int v4l2_event_pending(struct v4l2_fh *fh)
{
	return (int)fh->navailable;
}

// Events whose (type, id) has no subscription are dropped. GFP_ATOMIC does not sleep; if
// allocation fails the event is lost without an error. Each queued event takes the next per-handle
// sequence number, e.g. 0 for the first after init, then 1.
void v4l2_event_queue_fh(struct v4l2_fh *fh, const struct v4l2_event *ev)
{
	if (!find_sub(fh, ev->type, ev->id))
		return;
	auto *qe = static_cast<struct queued_event *>(kzalloc(sizeof(struct queued_event), GFP_ATOMIC));
	if (!qe)
		return;
	qe->ev = *ev;
	qe->ev.sequence = fh->sequence++;
	list_add_tail(&qe->list, &fh->available);
	fh->navailable++;
	wake_up_all(&fh->wait);
}

// Takes the oldest event, since queue_fh appends at the tail. With none pending, a nonblocking
// caller gets -ENOENT; others sleep until queue_fh wakes them, or return the wait's error if a
// signal arrives. pending is the count left behind, e.g. 2 queued gives pending 1.
int v4l2_event_dequeue(struct v4l2_fh *fh, struct v4l2_event *event, int nonblocking)
{
	if (!fh->navailable) {
		if (nonblocking)
			return -ENOENT;
		if (int ret = wait_event_interruptible(fh->wait, fh->navailable != 0))
			return ret;
	}
	auto *qe = list_first_entry(&fh->available, struct queued_event, list);
	list_del(&qe->list);
	fh->navailable--;
	*event = qe->ev;
	event->pending = fh->navailable;
	kfree(qe);
	return 0;
}
