#pragma once
#include <linux/types.h>

struct pci_dev;
struct platform_device;

/*
 * Takes the range away from generic firmware framebuffer drivers (simplefb,
 * efifb) so the native driver owns the display.
 */
int aperture_remove_conflicting_devices(resource_size_t base, resource_size_t size, const char *name);
int devm_aperture_acquire_for_platform_device(struct platform_device *pdev, resource_size_t base,
					      resource_size_t size);
