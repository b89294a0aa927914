// The properties each object shows user space, and their atomic setters.
#pragma once

#include <drm/drm_atomic.h>

#include <utility>
#include <vector>

namespace vesk::drm {

std::vector<std::pair<drm_property *, u64>> object_properties(drm_device *dev, drm_mode_object *obj,
							      drm_file *file_priv);
int set_property(drm_atomic_state *state, drm_file *file_priv, drm_mode_object *obj, drm_property *prop,
		 u64 value);

} // namespace vesk::drm
