/*
 * Keeps DMA-mapped segments in an sg_table array, with macros that walk them.
 */
#pragma once
/* A list of DMA segments, as a buffer's importer sees it. */
#include <linux/gfp.h>
#include <linux/types.h>

struct scatterlist {
	dma_addr_t dma_address;
	unsigned int length;
	unsigned int dma_length;
	unsigned int offset;
};

struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;
	unsigned int orig_nents;
};

/* sg_dma_len reads dma_length, not length. */
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->dma_length)

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void sg_free_table(struct sg_table *table);

/* Both walks step by pointer through the contiguous sgl array; this one stops at nents and the
   next at orig_nents, so both counts must lie within the allocated entries. */
#define for_each_sgtable_dma_sg(sgt, sg, i) \
	for ((i) = 0, (sg) = (sgt)->sgl; (i) < (sgt)->nents; (i)++, (sg)++)
#define for_each_sgtable_sg(sgt, sg, i) \
	for ((i) = 0, (sg) = (sgt)->sgl; (i) < (sgt)->orig_nents; (i)++, (sg)++)
