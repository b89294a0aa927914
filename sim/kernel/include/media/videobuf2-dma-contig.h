#pragma once
/* Buffers in one physically contiguous block, for DMA engines without scatter-gather. */
#include <media/videobuf2-v4l2.h>

extern const struct vb2_mem_ops vb2_dma_contig_memops;

static inline dma_addr_t vb2_dma_contig_plane_dma_addr(struct vb2_buffer *vb, unsigned int plane_no)
{
	auto *addr = static_cast<dma_addr_t *>(vb2_plane_cookie(vb, plane_no));
	return addr ? *addr : 0;
}
