/*
 * Tracks event subscriptions on a V4L2 file handle. Each subscription records its type, id, flags
 * and owning handle, with optional add and del hooks. Events are queued to a handle and dequeued
 * by the reader.
 */
#pragma once
#include <linux/videodev2.h>
#include <media/v4l2-fh.h>

struct v4l2_subscribed_event;

struct v4l2_subscribed_event_ops {
	/* Called with the elems count passed to v4l2_event_subscribe. */
	int (*add)(struct v4l2_subscribed_event *sev, unsigned int elems);
	void (*del)(struct v4l2_subscribed_event *sev);
};

struct v4l2_subscribed_event {
	struct list_head list;
	u32 type;
	u32 id;
	u32 flags;
	struct v4l2_fh *fh;
	const struct v4l2_subscribed_event_ops *ops;
};

int v4l2_event_subscribe(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub, unsigned int elems,
			 const struct v4l2_subscribed_event_ops *ops);
int v4l2_event_unsubscribe(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub);
void v4l2_event_unsubscribe_all(struct v4l2_fh *fh);
int v4l2_event_pending(struct v4l2_fh *fh);
int v4l2_event_dequeue(struct v4l2_fh *fh, struct v4l2_event *event, int nonblocking);
void v4l2_event_queue_fh(struct v4l2_fh *fh, const struct v4l2_event *ev);
