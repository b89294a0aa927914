/*
 * Declares the state of the in-kernel fbdev emulation: the surface sizes worked out at probe, a
 * fb_dirty hook that receives a clip rectangle, and the helper object. That object holds the
 * framebuffer, its fb_info and backing buffer, with a damage rectangle, lock and work item side by
 * side. The two damage calls report changes made through fb_info, either as a byte range or as a
 * pixel area.
 */
#pragma once
#include <drm/drm_rect.h>
#include <linux/fb.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <linux/workqueue.h>

struct drm_device;
struct drm_framebuffer;
struct drm_fb_helper;
struct drm_gem_object;

struct drm_fb_helper_surface_size {
	u32 fb_width;
	u32 fb_height;
	u32 surface_width;
	u32 surface_height;
	u32 surface_bpp;
	u32 surface_depth;
};

struct drm_fb_helper_funcs {
	int (*fb_dirty)(struct drm_fb_helper *helper, struct drm_clip_rect *clip);
};

/* The in-kernel fbdev client: one framebuffer shown on every output. */
struct drm_fb_helper {
	struct drm_device *dev;
	struct drm_framebuffer *fb;
	struct fb_info *info;
	const struct drm_fb_helper_funcs *funcs;
	struct drm_gem_object *buffer;
	u32 format; /* fourcc of the framebuffer */
	int preferred_bpp;
	spinlock_t damage_lock;
	struct drm_clip_rect damage_clip;
	struct work_struct damage_work;
};

void drm_fb_helper_damage_range(struct fb_info *info, off_t off, size_t len);
void drm_fb_helper_damage_area(struct fb_info *info, u32 x, u32 y, u32 width, u32 height);
