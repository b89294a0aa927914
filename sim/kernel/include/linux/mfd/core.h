/*
 * Describes the functions of a multi-function chip as mfd_cell entries, each naming a child
 * platform device with its resources, platform data, id and devicetree compatible, for
 * mfd_add_devices to create under a parent.
 */
#pragma once
#include <linux/platform_device.h>
#include <linux/types.h>

struct irq_domain;
struct resource;

/* One function of a multi-function chip, offered as a child platform device. */
struct mfd_cell {
	const char *name;
	int id;
	const char *of_compatible;
	const struct resource *resources;
	int num_resources;
	const void *platform_data;
	size_t pdata_size;
};

#define MFD_CELL_NAME(_name) { .name = (_name) }
/* _res must be a true array, not a pointer, because ARRAY_SIZE counts its elements to fill
   num_resources. */
#define MFD_CELL_OF(_name, _res, _pdata, _pdsize, _id, _compat)                                        \
	{ .name = (_name), .id = (_id), .of_compatible = (_compat), .resources = (_res),                \
	  .num_resources = (_res) ? (int)ARRAY_SIZE(_res) : 0, .platform_data = (_pdata),               \
	  .pdata_size = (_pdsize) }

int mfd_add_devices(struct device *parent, int id, const struct mfd_cell *cells, int n_devs,
		    struct resource *mem_base, int irq_base, struct irq_domain *irq_domain);
void mfd_remove_devices(struct device *parent);
int devm_mfd_add_devices(struct device *dev, int id, const struct mfd_cell *cells, int n_devs,
			 struct resource *mem_base, int irq_base, struct irq_domain *irq_domain);
