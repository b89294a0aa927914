#pragma once
#include <drm/drm_modes.h>

struct drm_connector;

int drm_connector_helper_get_modes_fixed(struct drm_connector *connector,
					 const struct drm_display_mode *fixed_mode);
