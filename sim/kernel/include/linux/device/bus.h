/*
 * Describes a bus type: its name, attribute groups for the bus, its devices and its drivers, plus
 * the callbacks used to match devices with drivers and to probe, remove and shut them down. The
 * iteration and find helpers walk the bus's devices or drivers and pass each one to a fn or match
 * callback from the caller, together with the caller's data.
 */
#pragma once
#include <linux/types.h>

struct device;
struct device_driver;
struct attribute_group;
struct dev_pm_ops;

struct bus_type {
	const char *name;
	const char *dev_name;
	const struct attribute_group **bus_groups;
	const struct attribute_group **dev_groups;
	const struct attribute_group **drv_groups;

	/* Takes a device and a candidate driver; the int it returns reports whether the two fit. */
	int (*match)(struct device *dev, const struct device_driver *drv);
	int (*probe)(struct device *dev);
	void (*sync_state)(struct device *dev);
	void (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*dma_configure)(struct device *dev);
	void (*dma_cleanup)(struct device *dev);

	const struct dev_pm_ops *pm;
};

int bus_register(const struct bus_type *bus);
void bus_unregister(const struct bus_type *bus);
int bus_for_each_dev(const struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data));
struct device *bus_find_device(const struct bus_type *bus, struct device *start, const void *data,
			       int (*match)(struct device *dev, const void *data));
struct device *bus_find_device_by_name(const struct bus_type *bus, struct device *start, const char *name);
struct device *bus_find_device_by_of_node(const struct bus_type *bus, const struct device_node *np);
int bus_for_each_drv(const struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *, void *));
int bus_rescan_devices(const struct bus_type *bus);
