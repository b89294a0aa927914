#pragma once
#include <drm/drm_bridge.h>
#include <drm/drm_panel.h>
