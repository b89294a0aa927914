/*
 * Gives the DRM code its per-kernel DrmArea, kept by the Kernel singleton.
 */
#include "drm_internal.h"

namespace vesk::drm {

DrmArea &area()
{
	return Kernel::get().area<DrmArea>();
}

} // namespace vesk::drm
