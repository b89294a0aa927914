/*
 * Holds the per-open-file state of a V4L2 node: its node, its control handler, a wait queue, and
 * the subscribed and available event lists with a count and a sequence number. v4l2_fh_init sets
 * up the handle and v4l2_fh_add links it in. v4l2_fh_del and v4l2_fh_exit undo those two steps in
 * that order, and v4l2_fh_open and v4l2_fh_release do the whole cycle for a file.
 */
#pragma once
/* One open file of a V4L2 node: its events and, for subdevices, its TRY state. */
#include <linux/list.h>
#include <linux/wait.h>

struct video_device;
struct v4l2_ctrl_handler;
struct v4l2_subdev_state;

struct v4l2_fh {
	struct list_head list;
	struct video_device *vdev;
	struct v4l2_ctrl_handler *ctrl_handler;
	wait_queue_head_t wait;
	struct list_head subscribed;
	struct list_head available;
	unsigned int navailable;
	u32 sequence;
};

void v4l2_fh_init(struct v4l2_fh *fh, struct video_device *vdev);
void v4l2_fh_add(struct v4l2_fh *fh);
int v4l2_fh_open(struct file *filp);
void v4l2_fh_del(struct v4l2_fh *fh);
void v4l2_fh_exit(struct v4l2_fh *fh);
int v4l2_fh_release(struct file *filp);
int v4l2_fh_is_singular(struct v4l2_fh *fh);
static inline int v4l2_fh_is_singular_file(struct file *filp)
{
	/* Assumes the file's private_data holds a struct v4l2_fh; any other kind of file breaks the
	   cast. */
	return v4l2_fh_is_singular(static_cast<struct v4l2_fh *>(filp->private_data));
}
