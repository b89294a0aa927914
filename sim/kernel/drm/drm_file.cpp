// Opening the card: per-file state, and the events user space reads.
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_print.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "drm_internal.h"
#include "fs/hooks.h"

#include <algorithm>

using namespace vesk::drm;

namespace {

struct drm_device *dev_of(struct drm_file *file)
{
	return file->minor->dev;
}

void release_file_objects(struct drm_device *dev, struct drm_file *file)
{
	FileState &fs = fstate(file);
	/* Framebuffers go with the file that made them, taken off any plane first. */
	for (drm_framebuffer *fb : std::vector<drm_framebuffer *>(fs.fbs)) {
		// The loop walks a copy of fs.fbs; the list itself is cleared afterwards.
		fb->filp = nullptr;
		drm_framebuffer_remove(fb);
	}
	fs.fbs.clear();
	for (auto &[handle, obj] : fs.handles) {
		// Each handle carries one handle_count and one object reference, both dropped here.
		obj->handle_count--;
		drm_gem_object_put(obj);
	}
	fs.handles.clear();
	for (u32 id : fs.blobs) {
		struct drm_property_blob *blob = drm_property_lookup_blob(dev, id);
		if (blob) {
			// Each blob is put twice: once for the reference the lookup just took and once for the
			// file's own.
			drm_property_blob_put(blob);
			drm_property_blob_put(blob);
		}
	}
	fs.blobs.clear();
}

} // namespace

int drm_open(struct inode *inode, struct file *filp)
{
	auto &minors = area().minors;
	auto it = minors.find((int)iminor(inode));
	if (it == minors.end())
		return -ENODEV;
	struct drm_minor *minor = it->second;
	struct drm_device *dev = minor->dev;
	if (drm_dev_is_unplugged(dev))
		return -ENODEV;

	auto *file = (struct drm_file *)kzalloc(sizeof(struct drm_file), GFP_KERNEL);
	if (!file)
		return -ENOMEM;
	file->vesk = new FileState;
	mutex_init(&file->vesk->event_read_lock);
	file->minor = minor;
	file->filp = filp;
	// Event budget in bytes: drm_event_reserve_init refuses events once it is used up, and
	// drm_read gives it back.
	file->event_space = 4096;
	init_waitqueue_head(&file->event_wait);
	filp->private_data = file;
	// The device reference is taken before the driver's open and dropped again if that fails.
	drm_dev_get(dev);
	if (dev->driver->open) {
		int ret = dev->driver->open(dev, file);
		if (ret) {
			delete file->vesk;
			kfree(file);
			drm_dev_put(dev);
			return ret;
		}
	}
	// The file joins the device's list only after the driver accepted it.
	mutex_lock(&dev->filelist_mutex);
	state(dev).files.push_back(file);
	mutex_unlock(&dev->filelist_mutex);
	return 0;
}

int drm_release(struct inode *, struct file *filp)
{
	auto *file = (struct drm_file *)filp->private_data;
	struct drm_device *dev = dev_of(file);
	FileState &fs = fstate(file);

	mutex_lock(&dev->filelist_mutex);
	std::erase(state(dev).files, file);
	mutex_unlock(&dev->filelist_mutex);

	/* Events still waiting for their vblank are sent to nobody. */
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	// Their file is cleared, so drm_send_event_timestamp_locked later frees them instead of
	// queuing them.
	for (drm_pending_event *e : fs.pending)
		e->file_priv = nullptr;
	fs.pending.clear();
	// Delivered but unread events are freed here.
	for (drm_pending_event *e : fs.events)
		kfree(e);
	fs.events.clear();
	spin_unlock_irqrestore(&dev->event_lock, flags);

	// Framebuffers, handles and blobs are dropped only for modesetting drivers, under
	// mode_config.mutex.
	if (drm_core_check_feature(dev, DRIVER_MODESET)) {
		mutex_lock(&dev->mode_config.mutex);
		release_file_objects(dev, file);
		mutex_unlock(&dev->mode_config.mutex);
	}
	if (dev->driver->postclose)
		dev->driver->postclose(dev, file);
	delete file->vesk;
	kfree(file);
	// The device reference goes last, since dev is used up to here.
	drm_dev_put(dev);
	return 0;
}

ssize_t drm_read(struct file *filp, char __user *buffer, size_t count, loff_t *)
{
	auto *file = (struct drm_file *)filp->private_data;
	struct drm_device *dev = dev_of(file);
	FileState &fs = fstate(file);
	ssize_t ret = 0;

	mutex_lock(&fs.event_read_lock);
	for (;;) {
		struct drm_pending_event *e = nullptr;
		unsigned long flags;
		spin_lock_irqsave(&dev->event_lock, flags);
		if (!fs.events.empty()) {
			e = fs.events.front();
			fs.events.pop_front();
			// event_space is given back as soon as an event leaves the queue, and taken again if
			// it is pushed back.
			file->event_space += (int)e->event->length;
		}
		spin_unlock_irqrestore(&dev->event_lock, flags);

		if (!e) {
			// Once something was read, an empty queue ends the read rather than blocking.
			if (ret)
				break;
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// The read lock is dropped while sleeping and retaken before looking again; a signal
			// gives -ERESTARTSYS.
			mutex_unlock(&fs.event_read_lock);
			if (wait_event_interruptible(file->event_wait, !fs.events.empty()))
				return -ERESTARTSYS;
			mutex_lock(&fs.event_read_lock);
			continue;
		}
		unsigned length = e->event->length;
		if (length > count - (size_t)ret ||
		    copy_to_user(buffer + ret, e->event, length)) {
			/* Only whole events are read; this one waits for the next read. */
			spin_lock_irqsave(&dev->event_lock, flags);
			file->event_space -= (int)length;
			fs.events.push_front(e);
			spin_unlock_irqrestore(&dev->event_lock, flags);
			// -EFAULT only when the event would fit but the copy failed; an event larger than the
			// whole buffer reads 0 and stays queued. E.g. count 40 with two 32-byte events returns
			// 32 and keeps the second.
			if (ret == 0 && length <= count)
				ret = -EFAULT;
			break;
		}
		ret += length;
		kfree(e);
	}
	mutex_unlock(&fs.event_read_lock);
	return ret;
}

__poll_t drm_poll(struct file *filp, struct poll_table_struct *wait)
{
	auto *file = (struct drm_file *)filp->private_data;
	poll_wait(filp, &file->event_wait, wait);
	__poll_t mask = 0;
	// Readable whenever an event is queued; no write bits are ever set.
	if (!fstate(file).events.empty())
		mask |= EPOLLIN | EPOLLRDNORM;
	return mask;
}

int drm_event_reserve_init_locked(struct drm_device *, struct drm_file *file_priv,
				  struct drm_pending_event *p, struct drm_event *e)
{
	// The caller holds event_lock. The length is charged here, e.g. 4096 less a 32-byte event
	// leaves 4064, and refunded when drm_read takes the event or drm_event_cancel_free drops it.
	if (file_priv->event_space < (int)e->length)
		return -ENOMEM;
	file_priv->event_space -= (int)e->length;
	p->event = e;
	p->file_priv = file_priv;
	fstate(file_priv).pending.push_back(p);
	return 0;
}

int drm_event_reserve_init(struct drm_device *dev, struct drm_file *file_priv,
			   struct drm_pending_event *p, struct drm_event *e)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	int ret = drm_event_reserve_init_locked(dev, file_priv, p, e);
	spin_unlock_irqrestore(&dev->event_lock, flags);
	return ret;
}

void drm_event_cancel_free(struct drm_device *dev, struct drm_pending_event *p)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	// Only an event still tied to a file refunds its space; orphaned ones are just freed.
	if (p->file_priv) {
		p->file_priv->event_space += (int)p->event->length;
		std::erase(fstate(p->file_priv).pending, p);
	}
	spin_unlock_irqrestore(&dev->event_lock, flags);
	kfree(p);
}

void drm_send_event_timestamp_locked(struct drm_device *, struct drm_pending_event *e, ktime_t)
{
	struct drm_file *file = e->file_priv;
	if (e->completion) {
		struct completion *c = e->completion;
		// Cleared before signalling, so a second send of the same event can't complete it again;
		// the release hook runs after.
		e->completion = nullptr;
		complete_all(c);
		if (e->completion_release)
			e->completion_release(c);
	}
	// No file means the opener has gone, so the event is freed.
	if (!file) {
		kfree(e);
		return;
	}
	FileState &fs = fstate(file);
	// Moves the event from pending to readable and wakes drm_read and drm_poll waiters; the
	// timestamp argument is not used.
	std::erase(fs.pending, e);
	fs.events.push_back(e);
	wake_up_interruptible(&file->event_wait);
}

void drm_send_event_locked(struct drm_device *dev, struct drm_pending_event *e)
{
	drm_send_event_timestamp_locked(dev, e, 0);
}

void drm_send_event(struct drm_device *dev, struct drm_pending_event *e)
{
	unsigned long flags;
	// Takes event_lock for callers not already holding it.
	spin_lock_irqsave(&dev->event_lock, flags);
	drm_send_event_locked(dev, e);
	spin_unlock_irqrestore(&dev->event_lock, flags);
}
