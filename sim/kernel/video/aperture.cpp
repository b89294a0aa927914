// Handing the boot framebuffer's range from generic firmware framebuffer
// drivers over to the native driver.
#include <linux/aperture.h>
#include <linux/printk.h>

#include "drm/drm_internal.h"

#include <cstdio>

int aperture_remove_conflicting_devices(resource_size_t base, resource_size_t size, const char *name)
{
	char text[128];
	snprintf(text, sizeof(text), "%s %#llx %#llx", name ? name : "", (unsigned long long)base,
		 (unsigned long long)size);
	vesk::drm::area().removed_apertures.push_back(text);
	return 0;
}

int devm_aperture_acquire_for_platform_device(struct platform_device *, resource_size_t, resource_size_t)
{
	return 0;
}
