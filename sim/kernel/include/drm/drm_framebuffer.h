/*
 * Declares a framebuffer: a mode object that ties a pixel format, per-plane pitches, offsets and
 * GEM objects to a width and height, with destroy, create_handle and dirty hooks. References go
 * through the counter of the embedded mode object. drm_framebuffer_assign moves a pointer from one
 * framebuffer to another while keeping both counts balanced.
 */
#pragma once
#include <drm/drm_fourcc.h>
#include <drm/drm_mode_object.h>
#include <linux/types.h>

struct drm_framebuffer;
struct drm_file;
struct drm_gem_object;
struct drm_clip_rect;

struct drm_framebuffer_funcs {
	void (*destroy)(struct drm_framebuffer *framebuffer);
	int (*create_handle)(struct drm_framebuffer *fb, struct drm_file *file_priv,
			     unsigned int *handle);
	/* DIRTYFB: the listed rectangles changed; null clips mean all of it. */
	int (*dirty)(struct drm_framebuffer *framebuffer, struct drm_file *file_priv, unsigned flags,
		     unsigned color, struct drm_clip_rect *clips, unsigned num_clips);
};

struct drm_framebuffer {
	struct drm_device *dev;
	struct drm_mode_object base;
	const struct drm_format_info *format;
	const struct drm_framebuffer_funcs *funcs;
	unsigned int pitches[4];
	unsigned int offsets[4];
	uint64_t modifier;
	unsigned int width;
	unsigned int height;
	int flags;
	struct drm_file *filp; /* the file that created it */
	struct drm_gem_object *obj[4];
};

int drm_framebuffer_init(struct drm_device *dev, struct drm_framebuffer *fb,
			 const struct drm_framebuffer_funcs *funcs);
void drm_framebuffer_cleanup(struct drm_framebuffer *fb);
struct drm_framebuffer *drm_framebuffer_lookup(struct drm_device *dev, struct drm_file *file_priv,
					       uint32_t id);
void drm_framebuffer_remove(struct drm_framebuffer *fb);
void drm_framebuffer_unregister_private(struct drm_framebuffer *fb);
static inline void drm_framebuffer_get(struct drm_framebuffer *fb) { drm_mode_object_get(&fb->base); }
static inline void drm_framebuffer_put(struct drm_framebuffer *fb) { drm_mode_object_put(&fb->base); }
static inline int drm_framebuffer_read_refcount(const struct drm_framebuffer *fb)
{
	return fb->base.refcount;
}
/* Takes the new reference before dropping the old one. If fb is already *p and holds the last
   reference, dropping first would let the count reach zero before it is raised again. Either side
   may be null, so the same call also sets or clears the pointer. */
static inline void drm_framebuffer_assign(struct drm_framebuffer **p, struct drm_framebuffer *fb)
{
	if (fb)
		drm_framebuffer_get(fb);
	if (*p)
		drm_framebuffer_put(*p);
	*p = fb;
}
