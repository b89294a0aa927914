/*
 * Describes a driver: its name and bus, device-tree and ACPI match tables, lifecycle callbacks,
 * power-management operations and how its probe may be scheduled. driver_register and
 * driver_unregister add and remove it. The find helpers search the devices bound to it using a
 * match callback from the caller.
 */
#pragma once
#include <linux/device/bus.h>
#include <linux/mod_devicetable.h>

struct module;
struct of_device_id;

/* Holds whether probing may run asynchronously, must run synchronously, or follows the default.
   The probe_type field below stores one of these values. */
enum probe_type {
	PROBE_DEFAULT_STRATEGY,
	PROBE_PREFER_ASYNCHRONOUS,
	PROBE_FORCE_SYNCHRONOUS,
};

struct device_driver {
	const char *name;
	const struct bus_type *bus;

	struct module *owner;
	const char *mod_name;

	bool suppress_bind_attrs;
	enum probe_type probe_type;

	const struct of_device_id *of_match_table;
	const void *acpi_match_table;

	int (*probe)(struct device *dev);
	void (*sync_state)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	const struct attribute_group **groups;
	const struct attribute_group **dev_groups;

	const struct dev_pm_ops *pm;
};

int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, const struct bus_type *bus);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *));
struct device *driver_find_device(const struct device_driver *drv, struct device *start, const void *data,
				  int (*match)(struct device *dev, const void *data));
struct device *driver_find_device_by_of_node(const struct device_driver *drv,
							   const struct device_node *np);
void wait_for_device_probe(void);
int driver_deferred_probe_check_state(struct device *dev);
