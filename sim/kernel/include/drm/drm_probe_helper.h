/*
 * Declares the helpers that fill a connector's mode list and watch for hotplug on a DRM device.
 * drm_helper_probe_single_connector_modes takes the largest allowed width and height in maxX and
 * maxY. The poll init, enable, disable and fini calls work per device, and the hotplug event calls
 * are per device or per connector.
 */
#pragma once
#include <drm/drm_connector.h>
#include <drm/drm_modeset_helper_vtables.h>

struct drm_device;

int drm_helper_probe_single_connector_modes(struct drm_connector *connector, uint32_t maxX,
					    uint32_t maxY);
int drmm_kms_helper_poll_init(struct drm_device *dev);
void drm_kms_helper_poll_init(struct drm_device *dev);
void drm_kms_helper_poll_fini(struct drm_device *dev);
void drm_kms_helper_poll_enable(struct drm_device *dev);
void drm_kms_helper_poll_disable(struct drm_device *dev);
bool drm_helper_hpd_irq_event(struct drm_device *dev);
void drm_kms_helper_hotplug_event(struct drm_device *dev);
void drm_kms_helper_connector_hotplug_event(struct drm_connector *connector);
int drm_connector_helper_get_modes_fixed(struct drm_connector *connector,
					 const struct drm_display_mode *fixed_mode);
int drm_connector_helper_get_modes(struct drm_connector *connector);
