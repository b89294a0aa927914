// videobuf2 memory in one DMA-contiguous block: coherent allocations under
// the device's mask, user mappings, export as a dma-buf, and import of a
// dma-buf whose segments are contiguous in the device's address space.
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt
#include <linux/device.h>
#include <linux/dma-buf.h>
#include <linux/dma-mapping.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <media/videobuf2-dma-contig.h>

// Serves both allocated and imported buffers. refcount is used only for allocated ones and counts
// the owner, each user mapping and each export.
struct vb2_dc_buf {
	struct device *dev;
	void *vaddr;
	unsigned long size;
	dma_addr_t dma_addr;
	int refcount;
	/* Imported buffers. */
	struct dma_buf_attachment *db_attach;
	// Non-null only while an imported buffer is mapped; map and unmap test it so repeated calls do
	// nothing.
	struct sg_table *dma_sgt;
};

// The last reference frees the coherent memory and drops the device reference taken in alloc.
static void vb2_dc_put(void *buf_priv)
{
	auto *buf = static_cast<struct vb2_dc_buf *>(buf_priv);
	if (--buf->refcount > 0)
		return;
	dma_free_coherent(buf->dev, buf->size, buf->vaddr, buf->dma_addr);
	put_device(buf->dev);
	kfree(buf);
}

static void *vb2_dc_alloc(struct vb2_buffer *vb, struct device *dev, unsigned long size)
{
	if (!dev)
		return ERR_PTR(-EINVAL);
	auto *buf = static_cast<struct vb2_dc_buf *>(kzalloc(sizeof(struct vb2_dc_buf), GFP_KERNEL));
	if (!buf)
		return ERR_PTR(-ENOMEM);
	// The queue's own GFP flags are added to GFP_KERNEL.
	buf->vaddr = dma_alloc_coherent(dev, size, &buf->dma_addr, GFP_KERNEL | vb->vb2_queue->gfp_flags);
	if (!buf->vaddr) {
		dev_err(dev, "dma_alloc_coherent of size %lu failed\n", size);
		kfree(buf);
		return ERR_PTR(-ENOMEM);
	}
	// The device reference is taken only after allocation succeeds, so the failure path needs only
	// kfree.
	buf->dev = get_device(dev);
	buf->size = size;
	buf->refcount = 1;
	return buf;
}

// Each copy of the mapping, as on fork or a split, holds a reference that vm_close drops.
static void vb2_dc_vm_open(struct vm_area_struct *vma)
{
	static_cast<struct vb2_dc_buf *>(vma->vm_private_data)->refcount++;
}

static void vb2_dc_vm_close(struct vm_area_struct *vma)
{
	vb2_dc_put(vma->vm_private_data);
}

static const struct vm_operations_struct vb2_dc_vm_ops = {
	.open = vb2_dc_vm_open,
	.close = vb2_dc_vm_close,
};

static int vb2_dc_mmap(void *buf_priv, struct vm_area_struct *vma)
{
	auto *buf = static_cast<struct vb2_dc_buf *>(buf_priv);
	if (!buf || !buf->vaddr)
		return -EINVAL;
	int ret = dma_mmap_coherent(buf->dev, vma, buf->vaddr, buf->dma_addr, buf->size);
	if (ret)
		return ret;
	// VM_DONTEXPAND stops mremap from growing the mapping past the buffer.
	vm_flags_set(vma, VM_DONTEXPAND | VM_DONTDUMP);
	vma->vm_private_data = buf;
	vma->vm_ops = &vb2_dc_vm_ops;
	// The core does not call .open for the first mapping, so the reference is taken here to pair
	// with the close at unmap.
	vb2_dc_vm_open(vma);
	return 0;
}

static void *vb2_dc_cookie(struct vb2_buffer *, void *buf_priv)
{
	// For an imported buffer the address reads 0 until map_dmabuf succeeds.
	return &static_cast<struct vb2_dc_buf *>(buf_priv)->dma_addr;
}

static void *vb2_dc_vaddr(struct vb2_buffer *, void *buf_priv)
{
	return static_cast<struct vb2_dc_buf *>(buf_priv)->vaddr;
}

static unsigned int vb2_dc_num_users(void *buf_priv)
{
	return (unsigned int)static_cast<struct vb2_dc_buf *>(buf_priv)->refcount;
}

/* ---- export ---- */

static struct sg_table *vb2_dc_dmabuf_map(struct dma_buf_attachment *attach, enum dma_data_direction)
{
	// Each map builds a fresh one-entry table covering the whole buffer, which unmap frees; the
	// direction is not used.
	auto *buf = static_cast<struct vb2_dc_buf *>(attach->dmabuf->priv);
	auto *sgt = static_cast<struct sg_table *>(kzalloc(sizeof(struct sg_table), GFP_KERNEL));
	if (!sgt || sg_alloc_table(sgt, 1, GFP_KERNEL)) {
		kfree(sgt);
		return static_cast<struct sg_table *>(ERR_PTR(-ENOMEM));
	}
	sgt->sgl[0].dma_address = buf->dma_addr;
	sgt->sgl[0].length = sgt->sgl[0].dma_length = (unsigned int)buf->size;
	return sgt;
}

static void vb2_dc_dmabuf_unmap(struct dma_buf_attachment *, struct sg_table *sgt, enum dma_data_direction)
{
	sg_free_table(sgt);
	kfree(sgt);
}

static void vb2_dc_dmabuf_release(struct dma_buf *dbuf)
{
	// Drops the reference taken by get_dmabuf.
	vb2_dc_put(dbuf->priv);
}

static int vb2_dc_dmabuf_mmap(struct dma_buf *dbuf, struct vm_area_struct *vma)
{
	// Each such mapping takes its own reference.
	return vb2_dc_mmap(dbuf->priv, vma);
}

static const struct dma_buf_ops vb2_dc_dmabuf_ops = {
	.map_dma_buf = vb2_dc_dmabuf_map,
	.unmap_dma_buf = vb2_dc_dmabuf_unmap,
	.release = vb2_dc_dmabuf_release,
	.mmap = vb2_dc_dmabuf_mmap,
};

// Returns null, not an error pointer, when export fails; the reference is taken only on success.
static struct dma_buf *vb2_dc_get_dmabuf(struct vb2_buffer *, void *buf_priv, unsigned long flags)
{
	auto *buf = static_cast<struct vb2_dc_buf *>(buf_priv);
	DEFINE_DMA_BUF_EXPORT_INFO(exp_info);
	exp_info.ops = &vb2_dc_dmabuf_ops;
	exp_info.size = buf->size;
	exp_info.flags = (int)flags;
	exp_info.priv = buf;
	struct dma_buf *dbuf = dma_buf_export(&exp_info);
	if (IS_ERR(dbuf))
		return nullptr;
	buf->refcount++;
	return dbuf;
}

/* ---- import ---- */

static void *vb2_dc_attach_dmabuf(struct vb2_buffer *, struct device *dev, struct dma_buf *dbuf, unsigned long size)
{
	// The dma-buf must be at least the requested size. Mapping waits for map_dmabuf.
	if (dbuf->size < size)
		return ERR_PTR(-EFAULT);
	if (!dev)
		return ERR_PTR(-EINVAL);
	auto *buf = static_cast<struct vb2_dc_buf *>(kzalloc(sizeof(struct vb2_dc_buf), GFP_KERNEL));
	if (!buf)
		return ERR_PTR(-ENOMEM);
	buf->dev = dev;
	struct dma_buf_attachment *dba = dma_buf_attach(dbuf, dev);
	if (IS_ERR(dba)) {
		kfree(buf);
		return dba;
	}
	buf->size = size;
	buf->db_attach = dba;
	return buf;
}

static int vb2_dc_map_dmabuf(void *mem_priv)
{
	auto *buf = static_cast<struct vb2_dc_buf *>(mem_priv);
	// Already mapped, so nothing to do.
	if (buf->dma_sgt)
		return 0;
	struct sg_table *sgt = dma_buf_map_attachment(buf->db_attach, DMA_FROM_DEVICE);
	if (IS_ERR(sgt))
		return (int)PTR_ERR(sgt);
	/* The device sees one block: the segments must follow each other. */
	unsigned long contig = 0;
	dma_addr_t expected = sg_dma_address(sgt->sgl);
	struct scatterlist *s;
	unsigned int i;
	// Sums segment lengths while each segment starts where the last ended. Segments at 0x1000 and
	// 0x2000, each 0x1000 long, then one at 0x5000, give 0x2000. That is too small for a 0x3000
	// buffer, which is unmapped again with -EFAULT.
	for_each_sgtable_dma_sg(sgt, s, i) {
		if (sg_dma_address(s) != expected)
			break;
		expected += sg_dma_len(s);
		contig += sg_dma_len(s);
	}
	if (contig < buf->size) {
		pr_err("contiguous chunk is too small %lu/%lu\n", contig, buf->size);
		dma_buf_unmap_attachment(buf->db_attach, sgt, DMA_FROM_DEVICE);
		return -EFAULT;
	}
	// Only the contiguous prefix is used, from the first segment on.
	buf->dma_addr = sg_dma_address(sgt->sgl);
	buf->dma_sgt = sgt;
	return 0;
}

static void vb2_dc_unmap_dmabuf(void *mem_priv)
{
	auto *buf = static_cast<struct vb2_dc_buf *>(mem_priv);
	if (!buf->dma_sgt)
		return;
	dma_buf_unmap_attachment(buf->db_attach, buf->dma_sgt, DMA_FROM_DEVICE);
	buf->dma_sgt = nullptr;
	buf->dma_addr = 0;
}

static void vb2_dc_detach_dmabuf(void *mem_priv)
{
	auto *buf = static_cast<struct vb2_dc_buf *>(mem_priv);
	// The mapping is dropped before the attachment it belongs to.
	vb2_dc_unmap_dmabuf(buf);
	dma_buf_detach(buf->db_attach->dmabuf, buf->db_attach);
	kfree(buf);
}

// Allocated buffers go through alloc and put; imported ones go through attach, map, unmap and
// detach.
const struct vb2_mem_ops vb2_dma_contig_memops = {
	.alloc = vb2_dc_alloc,
	.put = vb2_dc_put,
	.get_dmabuf = vb2_dc_get_dmabuf,
	.attach_dmabuf = vb2_dc_attach_dmabuf,
	.detach_dmabuf = vb2_dc_detach_dmabuf,
	.map_dmabuf = vb2_dc_map_dmabuf,
	.unmap_dmabuf = vb2_dc_unmap_dmabuf,
	.vaddr = vb2_dc_vaddr,
	.cookie = vb2_dc_cookie,
	.num_users = vb2_dc_num_users,
	.mmap = vb2_dc_mmap,
};
EXPORT_SYMBOL_GPL(vb2_dma_contig_memops);

MODULE_DESCRIPTION("DMA-contig memory handling routines for videobuf2");
MODULE_LICENSE("GPL");
