/*
 * Declares per-CRTC vertical blanking bookkeeping: a count and timestamp for each pipe, a wait
 * queue, a reference count and a timer, and pending events user space receives at a given count.
 * drm_vblank_init sets up state for num_crtcs pipes. drm_handle_vblank names a pipe by index,
 * while most other calls take the CRTC. drm_crtc_vblank_get and drm_crtc_vblank_put come as a
 * pair.
 */
#pragma once
#include <drm/drm_file.h>
#include <linux/ktime.h>
#include <linux/timer.h>
#include <linux/types.h>
#include <linux/wait.h>

struct drm_crtc;
struct drm_device;

struct drm_pending_vblank_event {
	struct drm_pending_event base;
	unsigned int pipe;
	u64 sequence; /* the vblank count it waits for */
	/* The three event layouts share storage and each begins with the drm_event header, so
	   event.base gives the type and length whichever layout is in use. */
	union {
		struct drm_event base;
		struct drm_event_vblank vbl;
		struct drm_event_crtc_sequence seq;
	} event;
};

/* When a CRTC's vblank interrupt goes off once nobody needs it. */
struct drm_vblank_crtc_config {
	int offdelay_ms;
	bool disable_immediate;
};

struct drm_vblank_crtc {
	struct drm_device *dev;
	wait_queue_head_t queue;
	struct timer_list disable_timer;
	u64 count;
	ktime_t time;
	int refcount;
	unsigned int pipe;
	unsigned int inmodeset;
	bool enabled;
	struct drm_vblank_crtc_config config;
};

int drm_vblank_init(struct drm_device *dev, unsigned int num_crtcs);
bool drm_dev_has_vblank(const struct drm_device *dev);
u64 drm_crtc_vblank_count(struct drm_crtc *crtc);
u64 drm_crtc_vblank_count_and_time(struct drm_crtc *crtc, ktime_t *vblanktime);
u64 drm_crtc_accurate_vblank_count(struct drm_crtc *crtc);
void drm_crtc_send_vblank_event(struct drm_crtc *crtc, struct drm_pending_vblank_event *e);
void drm_crtc_arm_vblank_event(struct drm_crtc *crtc, struct drm_pending_vblank_event *e);
bool drm_handle_vblank(struct drm_device *dev, unsigned int pipe);
bool drm_crtc_handle_vblank(struct drm_crtc *crtc);
int drm_crtc_vblank_get(struct drm_crtc *crtc);
void drm_crtc_vblank_put(struct drm_crtc *crtc);
void drm_wait_one_vblank(struct drm_device *dev, unsigned int pipe);
void drm_crtc_wait_one_vblank(struct drm_crtc *crtc);
void drm_crtc_vblank_off(struct drm_crtc *crtc);
void drm_crtc_vblank_reset(struct drm_crtc *crtc);
/* drm_crtc_vblank_on takes no config; this form lets the caller set offdelay_ms and
   disable_immediate for the CRTC. */
void drm_crtc_vblank_on_config(struct drm_crtc *crtc, const struct drm_vblank_crtc_config *config);
void drm_crtc_vblank_on(struct drm_crtc *crtc);
wait_queue_head_t *drm_crtc_vblank_waitqueue(struct drm_crtc *crtc);
struct drm_vblank_crtc *drm_crtc_vblank_crtc(struct drm_crtc *crtc);

/* The default off delay in ms (the drm.vblankoffdelay parameter). */
extern int drm_vblank_offdelay;
