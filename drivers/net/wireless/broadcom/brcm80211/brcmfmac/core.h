// The driver's core record, one per device, above the bus.
#pragma once
#include <linux/device.h>

struct brcmf_bus;

struct brcmf_pub {
	struct brcmf_bus *bus_if;
};

/* Allocates the core record of the device whose driver data is its bus record. */
int brcmf_alloc(struct device *dev);
void brcmf_free(struct device *dev);
