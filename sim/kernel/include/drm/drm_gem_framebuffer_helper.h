/*
 * Declares framebuffers built on GEM objects: creation from an addfb request, with or without a
 * dirty hook, per-plane object lookup, and the destroy and create_handle callbacks they use.
 */
#pragma once
#include <drm/drm_framebuffer.h>

struct drm_gem_object *drm_gem_fb_get_obj(struct drm_framebuffer *fb, unsigned int plane);
void drm_gem_fb_destroy(struct drm_framebuffer *fb);
int drm_gem_fb_create_handle(struct drm_framebuffer *fb, struct drm_file *file, unsigned int *handle);
struct drm_framebuffer *drm_gem_fb_create(struct drm_device *dev, struct drm_file *file,
					  const struct drm_format_info *info,
					  const struct drm_mode_fb_cmd2 *mode_cmd);
struct drm_framebuffer *drm_gem_fb_create_with_dirty(struct drm_device *dev, struct drm_file *file,
						     const struct drm_format_info *info,
						     const struct drm_mode_fb_cmd2 *mode_cmd);
