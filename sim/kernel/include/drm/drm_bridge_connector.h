/*
 * Builds one connector that represents a whole bridge chain behind an encoder.
 */
#pragma once
struct drm_connector;
struct drm_device;
struct drm_encoder;

struct drm_connector *drm_bridge_connector_init(struct drm_device *drm, struct drm_encoder *encoder);
