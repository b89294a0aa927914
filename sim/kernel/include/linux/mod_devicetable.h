/*
 * ID tables that drivers use to match devices: devicetree name, type and compatible, and platform,
 * PCI, I2C and SPI device names. Each entry carries a data or driver_data value for the driver to
 * use on a match.
 */
#pragma once
#include <linux/types.h>

typedef unsigned long kernel_ulong_t;

struct of_device_id {
	/* The arrays are fixed size, so a compatible fits only if it has at most 127 characters plus
	   its terminator. */
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

#define PLATFORM_NAME_SIZE 20
#define PLATFORM_MODULE_PREFIX "platform:"

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	kernel_ulong_t driver_data;
};

/* A PCI match: PCI_ANY_ID matches any value; class under class_mask. */
struct pci_device_id {
	__u32 vendor, device;
	__u32 subvendor, subdevice;
	__u32 class_, class_mask;
	kernel_ulong_t driver_data;
	__u32 override_only;
};

#define I2C_NAME_SIZE 20
#define I2C_MODULE_PREFIX "i2c:"

struct i2c_device_id {
	char name[I2C_NAME_SIZE];
	kernel_ulong_t driver_data;
};

#define SPI_NAME_SIZE 32
#define SPI_MODULE_PREFIX "spi:"

struct spi_device_id {
	char name[SPI_NAME_SIZE];
	kernel_ulong_t driver_data;
};
