#pragma once
#include <linux/types.h>

struct drm_framebuffer;
struct drm_plane_state;
struct drm_gem_dma_object;

struct drm_gem_dma_object *drm_fb_dma_get_gem_obj(struct drm_framebuffer *fb, unsigned int plane);
/* Bus address of the plane's source origin inside the framebuffer. */
dma_addr_t drm_fb_dma_get_gem_addr(struct drm_framebuffer *fb, struct drm_plane_state *state,
				   unsigned int plane);
