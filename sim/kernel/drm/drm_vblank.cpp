// The vblank core: reference-counted vblank interrupts per CRTC, the vblank
// counter, and events sent at a chosen vblank.
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_managed.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <linux/jiffies.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>

#include "drm_internal.h"

#include <algorithm>

using namespace vesk::drm;

// Default off delay in milliseconds, copied into each CRTC's config by drm_vblank_init and
// drm_crtc_vblank_on. In vblank_put a negative value turns the interrupt off at the last put, zero
// keeps it on, and a positive value arms the disable timer unless disable_immediate is set.
int drm_vblank_offdelay = 5000;

namespace {

// Maps a pipe index back to its CRTC; callers treat a null result like a CRTC without the hook.
struct drm_crtc *crtc_of(struct drm_device *dev, unsigned int pipe)
{
	return drm_crtc_from_index(dev, (int)pipe);
}

/* Called with vbl_lock held. */
void disable_and_save(struct drm_device *dev, unsigned int pipe)
{
	struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
	if (!vblank->enabled)
		return;
	// Acts only when the interrupt is on. enabled is cleared even when the CRTC has no
	// disable_vblank hook, so drm_handle_vblank stops counting either way.
	struct drm_crtc *crtc = crtc_of(dev, pipe);
	if (crtc && crtc->funcs->disable_vblank)
		crtc->funcs->disable_vblank(crtc);
	vblank->enabled = false;
}

/* Called with vbl_lock held. */
int vblank_enable(struct drm_device *dev, unsigned int pipe)
{
	struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
	if (vblank->enabled)
		return 0;
	struct drm_crtc *crtc = crtc_of(dev, pipe);
	// A CRTC without an enable_vblank hook counts as a failure with -EINVAL.
	int ret = -EINVAL;
	if (crtc && crtc->funcs->enable_vblank)
		ret = crtc->funcs->enable_vblank(crtc);
	// The caller has already raised refcount to 1, so a failed enable drops that reference again
	// and a failed get leaves refcount as it was.
	if (ret) {
		vblank->refcount--;
		return ret;
	}
	vblank->enabled = true;
	return 0;
}

void vblank_disable_fn(struct timer_list *t)
{
	// Runs as the timer callback and is also called directly from drm_handle_vblank. It re-checks
	// refcount under the lock because a get may have come in after the timer was armed.
	struct drm_vblank_crtc *vblank = container_of(t, struct drm_vblank_crtc, disable_timer);
	struct drm_device *dev = vblank->dev;
	unsigned long flags;
	spin_lock_irqsave(&dev->vbl_lock, flags);
	if (vblank->refcount == 0 && vblank->enabled)
		disable_and_save(dev, vblank->pipe);
	spin_unlock_irqrestore(&dev->vbl_lock, flags);
}

int vblank_get(struct drm_device *dev, unsigned int pipe)
{
	if (!drm_dev_has_vblank(dev) || WARN_ON(pipe >= dev->num_crtcs))
		return -EINVAL;
	struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
	unsigned long flags;
	int ret = 0;
	spin_lock_irqsave(&dev->vbl_lock, flags);
	// The first reference turns the interrupt on. Later ones succeed only while it is on, so a
	// CRTC held off by vblank_off or vblank_reset refuses new users with -EINVAL: there the
	// inmodeset reference makes this get the second, enabled is false, and the count is rolled
	// back.
	if (++vblank->refcount == 1) {
		ret = vblank_enable(dev, pipe);
	} else if (!vblank->enabled) {
		vblank->refcount--;
		ret = -EINVAL;
	}
	spin_unlock_irqrestore(&dev->vbl_lock, flags);
	return ret;
}

void vblank_put(struct drm_device *dev, unsigned int pipe)
{
	if (WARN_ON(pipe >= dev->num_crtcs))
		return;
	struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
	unsigned long flags;
	spin_lock_irqsave(&dev->vbl_lock, flags);
	// An unbalanced put is caught here instead of decrementing past zero.
	if (WARN_ON(vblank->refcount == 0)) {
		spin_unlock_irqrestore(&dev->vbl_lock, flags);
		return;
	}
	/* The last user lets the interrupt go, now or after the off delay. */
	if (--vblank->refcount == 0 && vblank->config.offdelay_ms != 0) {
		// Example: with offdelay_ms 5000 and disable_immediate false, the timer fires 5000 ms
		// after the last put, and a get before then keeps refcount above zero, so the callback
		// does nothing. With disable_immediate set, no timer is armed and drm_handle_vblank turns
		// the interrupt off instead.
		if (vblank->config.offdelay_ms < 0)
			disable_and_save(dev, pipe);
		else if (!vblank->config.disable_immediate)
			mod_timer(&vblank->disable_timer, jiffies + msecs_to_jiffies(vblank->config.offdelay_ms));
	}
	spin_unlock_irqrestore(&dev->vbl_lock, flags);
}

void send_vblank_event(struct drm_device *dev, struct drm_pending_vblank_event *e, u64 seq, ktime_t now)
{
	// Legacy event types get a 32-bit sequence and the time split into seconds and microseconds:
	// now = 3500250000 ns gives tv_sec 3 and tv_usec 500250. CRTC_SEQUENCE events keep the full
	// 64-bit count and nanoseconds.
	switch (e->event.base.type) {
	case DRM_EVENT_VBLANK:
	case DRM_EVENT_FLIP_COMPLETE:
		e->event.vbl.sequence = (u32)seq;
		e->event.vbl.tv_sec = (u32)(now / NSEC_PER_SEC);
		e->event.vbl.tv_usec = (u32)((now % NSEC_PER_SEC) / 1000);
		break;
	case DRM_EVENT_CRTC_SEQUENCE:
		// A zero seq, as drm_crtc_send_vblank_event passes without vblank support, leaves the
		// event's stored target sequence unchanged.
		if (seq)
			e->sequence = seq;
		e->event.seq.time_ns = now;
		e->event.seq.sequence = seq;
		break;
	}
	drm_send_event_timestamp_locked(dev, &e->base, now);
}

// Managed release action registered by drm_vblank_init. Each disable timer is stopped
// synchronously before the array holding it is freed. Zeroing num_crtcs makes drm_dev_has_vblank
// report false afterwards.
void release_vblank(struct drm_device *dev, void *)
{
	for (unsigned int pipe = 0; pipe < dev->num_crtcs; pipe++) {
		struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
		timer_delete_sync(&vblank->disable_timer);
	}
	kfree(dev->vblank);
	dev->vblank = nullptr;
	dev->num_crtcs = 0;
}

} // namespace

int drm_vblank_init(struct drm_device *dev, unsigned int num_crtcs)
{
	// kcalloc zeroes every entry, so each CRTC starts with refcount 0 and count 0, disabled and
	// not in modeset.
	dev->vblank = (struct drm_vblank_crtc *)kcalloc(num_crtcs, sizeof(struct drm_vblank_crtc), GFP_KERNEL);
	if (!dev->vblank)
		return -ENOMEM;
	dev->num_crtcs = num_crtcs;
	for (unsigned int i = 0; i < num_crtcs; i++) {
		struct drm_vblank_crtc *vblank = &dev->vblank[i];
		vblank->dev = dev;
		vblank->pipe = i;
		init_waitqueue_head(&vblank->queue);
		timer_setup(&vblank->disable_timer, vblank_disable_fn, 0);
		vblank->config.offdelay_ms = drm_vblank_offdelay;
		vblank->config.disable_immediate = dev->vblank_disable_immediate;
	}
	// If registering the release action fails, the action runs at once and frees the array again.
	return drmm_add_action_or_reset(dev, release_vblank, nullptr);
}

bool drm_dev_has_vblank(const struct drm_device *dev)
{
	// Vblank support exists only after drm_vblank_init has run with a nonzero CRTC count.
	return dev->num_crtcs != 0;
}

struct drm_vblank_crtc *drm_crtc_vblank_crtc(struct drm_crtc *crtc)
{
	return &crtc->dev->vblank[drm_crtc_index(crtc)];
}

u64 drm_crtc_vblank_count(struct drm_crtc *crtc)
{
	struct drm_device *dev = crtc->dev;
	if (!drm_dev_has_vblank(dev))
		return 0;
	return dev->vblank[drm_crtc_index(crtc)].count;
}

// Returns the stored software count; no hardware counter is read here.
u64 drm_crtc_accurate_vblank_count(struct drm_crtc *crtc)
{
	return drm_crtc_vblank_count(crtc);
}

u64 drm_crtc_vblank_count_and_time(struct drm_crtc *crtc, ktime_t *vblanktime)
{
	struct drm_device *dev = crtc->dev;
	// Without vblank support the count is 0 and the time is the current time.
	if (!drm_dev_has_vblank(dev)) {
		*vblanktime = ktime_get();
		return 0;
	}
	struct drm_vblank_crtc *vblank = &dev->vblank[drm_crtc_index(crtc)];
	*vblanktime = vblank->time;
	return vblank->count;
}

wait_queue_head_t *drm_crtc_vblank_waitqueue(struct drm_crtc *crtc)
{
	return &crtc->dev->vblank[drm_crtc_index(crtc)].queue;
}

int drm_crtc_vblank_get(struct drm_crtc *crtc)
{
	return vblank_get(crtc->dev, drm_crtc_index(crtc));
}

void drm_crtc_vblank_put(struct drm_crtc *crtc)
{
	vblank_put(crtc->dev, drm_crtc_index(crtc));
}

void drm_wait_one_vblank(struct drm_device *dev, unsigned int pipe)
{
	if (WARN_ON(pipe >= dev->num_crtcs))
		return;
	struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
	int ret = vblank_get(dev, pipe);
	if (ret) {
		drm_warn(dev, "vblank not available on crtc %i, ret=%i\n", pipe, ret);
		WARN_ON(ret);
		return;
	}
	// The count is sampled after the reference is taken, so the wait ends at the first vblank
	// counted from here. The wake_up in drm_crtc_vblank_off does not end it, because the condition
	// passes only once count changes.
	u64 last = vblank->count;
	// The timeout is 100 ms; wait_event_timeout returns 0 only when the condition is still false
	// at the timeout.
	long left = wait_event_timeout(vblank->queue, last != vblank->count, msecs_to_jiffies(100));
	if (!left) {
		drm_warn(dev, "vblank wait timed out on crtc %i\n", pipe);
		WARN_ON(!left);
	}
	vblank_put(dev, pipe);
}

void drm_crtc_wait_one_vblank(struct drm_crtc *crtc)
{
	drm_wait_one_vblank(crtc->dev, drm_crtc_index(crtc));
}

void drm_crtc_vblank_off(struct drm_crtc *crtc)
{
	struct drm_device *dev = crtc->dev;
	unsigned int pipe = drm_crtc_index(crtc);
	if (WARN_ON(pipe >= dev->num_crtcs))
		return;
	struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
	DeviceState &st = state(dev);
	unsigned long flags;

	/* off holds its own reference: a delayed disable has nothing left to do */
	timer_delete_sync(&vblank->disable_timer);
	// event_lock is taken before vbl_lock, the same nesting order that drm_handle_vblank uses.
	spin_lock_irqsave(&dev->event_lock, flags);
	spin_lock(&dev->vbl_lock);
	disable_and_save(dev, pipe);
	// Wakes waiters so they re-check their condition once the interrupt is off.
	wake_up(&vblank->queue);
	// Takes one reference that stays until drm_crtc_vblank_on releases it. The inmodeset flag
	// keeps repeated off or reset calls from taking more than one.
	if (!vblank->inmodeset) {
		vblank->refcount++;
		vblank->inmodeset = 1;
	}
	spin_unlock(&dev->vbl_lock);

	/* Events armed for this CRTC go out now, with the last count. */
	u64 seq = vblank->count;
	ktime_t now = ktime_get();
	auto &armed = st.vblank_events;
	// Matching events are collected and erased from the list before any is sent, so sending never
	// runs while the list is being walked.
	std::vector<drm_pending_vblank_event *> mine;
	for (auto *e : armed)
		if (e->pipe == pipe)
			mine.push_back(e);
	std::erase_if(armed, [pipe](drm_pending_vblank_event *e) { return e->pipe == pipe; });
	for (auto *e : mine) {
		// Drops one reference per event sent, just as drm_handle_vblank does when it delivers an
		// event.
		vblank_put(dev, pipe);
		send_vblank_event(dev, e, seq, now);
	}
	spin_unlock_irqrestore(&dev->event_lock, flags);
}

void drm_crtc_vblank_reset(struct drm_crtc *crtc)
{
	struct drm_device *dev = crtc->dev;
	struct drm_vblank_crtc *vblank = &dev->vblank[drm_crtc_index(crtc)];
	unsigned long flags;
	spin_lock_irqsave(&dev->vbl_lock, flags);
	// Takes the same inmodeset reference as drm_crtc_vblank_off, but leaves the interrupt and the
	// pending events untouched.
	if (!vblank->inmodeset) {
		vblank->refcount++;
		vblank->inmodeset = 1;
	}
	spin_unlock_irqrestore(&dev->vbl_lock, flags);
}

void drm_crtc_vblank_on_config(struct drm_crtc *crtc, const struct drm_vblank_crtc_config *config)
{
	struct drm_device *dev = crtc->dev;
	unsigned int pipe = drm_crtc_index(crtc);
	if (WARN_ON(pipe >= dev->num_crtcs))
		return;
	struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
	unsigned long flags;
	spin_lock_irqsave(&dev->vbl_lock, flags);
	// The new config governs later puts and vblank handling.
	vblank->config = *config;
	// Releases the reference taken by off or reset; the inmodeset flag makes this happen at most
	// once.
	if (vblank->inmodeset) {
		vblank->refcount--;
		vblank->inmodeset = 0;
	}
	/* Users left, or interrupts wanted all the time: turn them back on. */
	if ((vblank->refcount != 0 || !vblank->config.offdelay_ms) && !vblank->enabled) {
		struct drm_crtc *c = crtc_of(dev, pipe);
		// Enables directly rather than through vblank_enable, so a failure here leaves refcount
		// unchanged; enabled records the result.
		int ret = c && c->funcs->enable_vblank ? c->funcs->enable_vblank(c) : -EINVAL;
		WARN_ON(ret);
		vblank->enabled = !ret;
	}
	spin_unlock_irqrestore(&dev->vbl_lock, flags);
}

void drm_crtc_vblank_on(struct drm_crtc *crtc)
{
	// Uses the same values that drm_vblank_init copies in: the global off delay and the device's
	// immediate-disable flag.
	const struct drm_vblank_crtc_config config = {
		.offdelay_ms = drm_vblank_offdelay,
		.disable_immediate = crtc->dev->vblank_disable_immediate,
	};
	drm_crtc_vblank_on_config(crtc, &config);
}

void drm_crtc_arm_vblank_event(struct drm_crtc *crtc, struct drm_pending_vblank_event *e)
{
	struct drm_device *dev = crtc->dev;
	unsigned int pipe = drm_crtc_index(crtc);
	e->pipe = pipe;
	// The target is one past the current count: armed at count 41, the event is due when
	// drm_handle_vblank raises the count to 42.
	e->sequence = drm_crtc_accurate_vblank_count(crtc) + 1;
	// The event stays on the per-device list until drm_handle_vblank reaches its sequence or
	// drm_crtc_vblank_off flushes its pipe.
	state(dev).vblank_events.push_back(e);
}

void drm_crtc_send_vblank_event(struct drm_crtc *crtc, struct drm_pending_vblank_event *e)
{
	struct drm_device *dev = crtc->dev;
	u64 seq = 0;
	ktime_t now;
	unsigned int pipe = drm_crtc_index(crtc);
	// Sends at once with the current count, or with seq 0 and the current time when the device has
	// no vblank support.
	if (drm_dev_has_vblank(dev)) {
		seq = dev->vblank[pipe].count;
		now = ktime_get();
	} else {
		now = ktime_get();
	}
	e->pipe = pipe;
	send_vblank_event(dev, e, seq, now);
}

bool drm_handle_vblank(struct drm_device *dev, unsigned int pipe)
{
	if (WARN_ON_ONCE(!drm_dev_has_vblank(dev)) || WARN_ON(pipe >= dev->num_crtcs))
		return false;
	struct drm_vblank_crtc *vblank = &dev->vblank[pipe];
	unsigned long flags;

	spin_lock_irqsave(&dev->event_lock, flags);
	spin_lock(&dev->vbl_lock);
	// A vblank that arrives while disabled is ignored, so count advances only while the interrupt
	// is enabled.
	if (!vblank->enabled) {
		spin_unlock(&dev->vbl_lock);
		spin_unlock_irqrestore(&dev->event_lock, flags);
		return false;
	}
	vblank->count++;
	vblank->time = ktime_get();
	// vbl_lock is dropped before waking waiters, while event_lock stays held to deliver events.
	spin_unlock(&dev->vbl_lock);
	wake_up(&vblank->queue);

	/*
	 * With immediate disable the interrupt goes off at the vblank after the
	 * one that sent the last event, so the event's timestamp stays exact.
	 */
	bool disable_irq = vblank->config.disable_immediate && vblank->config.offdelay_ms > 0 &&
			   vblank->refcount == 0;

	// Due events are those for this pipe whose target is at or below the new count. A target
	// already passed (armed for 42, count now 44) is delivered too, stamped with this vblank's
	// count and time.
	u64 seq = vblank->count;
	auto &armed = state(dev).vblank_events;
	std::vector<drm_pending_vblank_event *> due;
	for (auto *e : armed)
		if (e->pipe == pipe && e->sequence <= seq)
			due.push_back(e);
	std::erase_if(armed, [&](drm_pending_vblank_event *e) {
		return std::find(due.begin(), due.end(), e) != due.end();
	});
	for (auto *e : due) {
		vblank_put(dev, pipe);
		send_vblank_event(dev, e, seq, vblank->time);
	}
	spin_unlock_irqrestore(&dev->event_lock, flags);

	// disable_irq was computed before the event puts. So the vblank that delivers the last event
	// keeps the interrupt on, and the next one, seeing refcount zero, turns it off through the
	// timer callback after event_lock is released.
	if (disable_irq)
		vblank_disable_fn(&vblank->disable_timer);
	return true;
}

bool drm_crtc_handle_vblank(struct drm_crtc *crtc)
{
	return drm_handle_vblank(crtc->dev, drm_crtc_index(crtc));
}
