/*
 * Declares the DMA mapping interface. Masks limit the bus addresses a device may use. Coherent
 * allocation returns a CPU pointer and, through dma_handle, the bus address of the same memory.
 * Single map and unmap calls give a bus address for an existing buffer for one direction. The sync
 * calls are empty inline functions, so calling them costs nothing here.
 */
#pragma once
#include <linux/gfp.h>
#include <linux/types.h>

struct device;
struct vm_area_struct;

/* Builds a mask of the low n bits. 64 is handled apart because shifting 1ULL by 64 is undefined in
   C. For example, DMA_BIT_MASK(32) is 0xffffffff. */
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
/* An all-ones dma_addr_t; dma_mapping_error is the call for testing an address. */
#define DMA_MAPPING_ERROR (~(dma_addr_t)0)

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};

int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);
int dma_set_mask_and_coherent(struct device *dev, u64 mask);
u64 dma_get_mask(struct device *dev);

/* Zeroed memory with a bus address below the device's coherent mask. */
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle);
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);

/* Maps a coherent buffer into user space, whatever its bus address. */
int dma_mmap_coherent(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
		      size_t size);
int dma_mmap_wc(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size);

dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
int dma_mapping_error(struct device *dev, dma_addr_t dma_addr);

/* Coherent on this machine: nothing to flush. */
static inline void dma_sync_single_for_cpu(struct device *, dma_addr_t, size_t, enum dma_data_direction) {}
static inline void dma_sync_single_for_device(struct device *, dma_addr_t, size_t, enum dma_data_direction) {}
static inline void dma_sync_single_range_for_cpu(struct device *, dma_addr_t, unsigned long, size_t,
						 enum dma_data_direction) {}
static inline void dma_sync_single_range_for_device(struct device *, dma_addr_t, unsigned long, size_t,
						    enum dma_data_direction) {}
