/*
 * Declares the DMA fbdev probe and a macro that installs it as a driver's fbdev_probe.
 */
#pragma once
struct drm_fb_helper;
struct drm_fb_helper_surface_size;

int drm_fbdev_dma_driver_fbdev_probe(struct drm_fb_helper *fb_helper,
				     struct drm_fb_helper_surface_size *sizes);
#define DRM_FBDEV_DMA_DRIVER_OPS .fbdev_probe = drm_fbdev_dma_driver_fbdev_probe
