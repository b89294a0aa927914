/*
 * Describes a sound DMA buffer: the allocation type and device in snd_dma_device, the CPU address
 * in area, the bus address in addr and the size in bytes.
 */
#pragma once
#include <linux/types.h>

struct device;

#define SNDRV_DMA_TYPE_UNKNOWN 0
#define SNDRV_DMA_TYPE_CONTINUOUS 1
#define SNDRV_DMA_TYPE_DEV 2
#define SNDRV_DMA_TYPE_VMALLOC 7

struct snd_dma_device {
	int type;
	int dir;
	struct device *dev;
};

struct snd_dma_buffer {
	struct snd_dma_device dev;
	unsigned char *area;
	dma_addr_t addr;
	size_t bytes;
	void *private_data;
};
