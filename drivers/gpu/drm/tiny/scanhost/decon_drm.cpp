// The card scanhost offers once the panel attaches.
#include "decon.h"

#include <drm/drm_drv.h>

const struct drm_driver decon_driver = {
	.major = 1,
	.minor = 0,
	.patchlevel = 0,
	.name = "exynos",
	.desc = "Exynos 9820 DECON handover",
	.driver_features = DRIVER_GEM | DRIVER_MODESET | DRIVER_ATOMIC,
};

void decon_drm_shutdown(struct decon_priv *priv)
{
	/* the card's build sets registered; its outputs are shut down there */
}
