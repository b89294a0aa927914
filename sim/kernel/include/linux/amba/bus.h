/*
 * Declares the device and driver types for that bus and the macros that split a peripheral ID into
 * fields. A device embeds its struct device and records its register window, clock, periphid, cid
 * and interrupt numbers. A driver embeds its device_driver and supplies probe, remove, shutdown
 * and an id_table of id and mask pairs; probe receives the amba_id entry that matched.
 */
#pragma once
/* The AMBA bus: ARM PrimeCell peripherals, matched by the ID registers at the end of their window. */
#include <linux/device.h>
#include <linux/ioport.h>
#include <linux/mod_devicetable.h>

struct clk;

#define AMBA_NR_IRQS 9
#define AMBA_CID 0xb105f00d
#define CORESIGHT_CID 0xb105900d

struct amba_id {
	unsigned int id;
	unsigned int mask;
	void *data;
};

struct amba_device {
	struct device dev;
	struct resource res;
	struct clk *pclk;
	unsigned int periphid;
	unsigned int cid;
	/* Room for up to AMBA_NR_IRQS (9) interrupt numbers per device. */
	unsigned int irq[AMBA_NR_IRQS];
	const char *driver_override;
};

struct amba_driver {
	struct device_driver drv;
	int (*probe)(struct amba_device *, const struct amba_id *);
	void (*remove)(struct amba_device *);
	void (*shutdown)(struct amba_device *);
	const struct amba_id *id_table;
	bool driver_managed_dma;
};

extern const struct bus_type amba_bustype;

/* Both recover the outer record from its embedded member, so they are only valid on devices and
   drivers that belong to this bus. */
#define to_amba_device(d) container_of(d, struct amba_device, dev)
#define to_amba_driver(d) container_of(d, struct amba_driver, drv)
#define dev_is_amba(d) ((d)->bus == &amba_bustype)

#define amba_get_drvdata(d) dev_get_drvdata(&(d)->dev)
#define amba_set_drvdata(d, p) dev_set_drvdata(&(d)->dev, p)

/* Fields of the peripheral ID. */
#define amba_config(d) (((d)->periphid >> 24) & 0xff)
/* Example: periphid 0x00341111 gives config 0x00, rev 0x3, manf 0x41 and part 0x111. */
#define amba_rev(d) (((d)->periphid >> 20) & 0x0f)
#define amba_manf(d) (((d)->periphid >> 12) & 0xff)
#define amba_part(d) ((d)->periphid & 0xfff)

int amba_driver_register(struct amba_driver *drv);
void amba_driver_unregister(struct amba_driver *drv);

/* Devices: allocated, named by the caller, added with their ID read on first match. */
struct amba_device *amba_device_alloc(const char *name, resource_size_t base, size_t size);
int amba_device_add(struct amba_device *dev, struct resource *parent);
void amba_device_put(struct amba_device *dev);
void amba_device_unregister(struct amba_device *dev);

int amba_request_regions(struct amba_device *dev, const char *name);
void amba_release_regions(struct amba_device *dev);

#define module_amba_driver(__amba_drv) module_driver(__amba_drv, amba_driver_register, amba_driver_unregister)
