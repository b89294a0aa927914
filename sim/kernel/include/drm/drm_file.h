/*
 * Declares the record for one open of the card, the minor it was opened through, and pending
 * events, along with the file operations and the event calls. An event is reserved against a file
 * with drm_event_reserve_init. It is then either sent with one of the send calls or given back
 * with drm_event_cancel_free. The _locked and timestamp forms take the same pending event as their
 * plain counterparts.
 */
#pragma once
#include <drm/drm_uapi.h>
#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/ktime.h>
#include <linux/poll.h>
#include <linux/types.h>
#include <linux/wait.h>

struct drm_device;
struct drm_minor;

namespace vesk::drm {
struct FileState;
}

enum drm_minor_type {
	DRM_MINOR_PRIMARY = 0,
	DRM_MINOR_CONTROL = 1,
	DRM_MINOR_RENDER = 2,
	DRM_MINOR_ACCEL = 32,
};

struct drm_minor {
	int index;
	int type;
	struct drm_device *dev;
};

/* An event waiting for its moment; sent to a file's queue, or just completed. */
struct drm_pending_event {
	struct completion *completion;
	void (*completion_release)(struct completion *completion);
	struct drm_event *event;
	struct drm_file *file_priv;
};

/* One open of the card. */
struct drm_file {
	bool universal_planes;
	bool atomic;
	bool aspect_ratio_allowed;
	bool writeback_connectors;
	struct drm_minor *minor;
	struct file *filp;
	void *driver_priv;
	wait_queue_head_t event_wait;
	int event_space;
	/* Only a forward declaration of vesk::drm::FileState is visible here, so code that includes
	   this header can hold and pass the pointer but cannot look inside it. */
	vesk::drm::FileState *vesk;
};

int drm_open(struct inode *inode, struct file *filp);
int drm_release(struct inode *inode, struct file *filp);
ssize_t drm_read(struct file *filp, char __user *buffer, size_t count, loff_t *offset);
__poll_t drm_poll(struct file *filp, struct poll_table_struct *wait);
int drm_event_reserve_init_locked(struct drm_device *dev, struct drm_file *file_priv,
				  struct drm_pending_event *p, struct drm_event *e);
int drm_event_reserve_init(struct drm_device *dev, struct drm_file *file_priv,
			   struct drm_pending_event *p, struct drm_event *e);
void drm_event_cancel_free(struct drm_device *dev, struct drm_pending_event *p);
void drm_send_event_locked(struct drm_device *dev, struct drm_pending_event *e);
void drm_send_event(struct drm_device *dev, struct drm_pending_event *e);
/* Same event path as drm_send_event_locked, but the caller supplies the time recorded for the
   event. */
void drm_send_event_timestamp_locked(struct drm_device *dev, struct drm_pending_event *e,
				     ktime_t timestamp);
