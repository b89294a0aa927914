// A minimal dma-buf core: an exported buffer is an anonymous file; importers
// attach and map it to a list of DMA segments.
#include <linux/dma-buf.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/slab.h>

#include "fs/file.h"
#include "fs/hooks.h"

namespace {

// Works only because dma_buf_export stores the address of an OpenFile's embedded file in
// dmabuf->file, so container_of can step back to the OpenFile that owns the reference count.
vesk::fs::OpenFile *open_file_of(struct dma_buf *dmabuf)
{
	return container_of(dmabuf->file, vesk::fs::OpenFile, file);
}

// Runs when the last reference to the file goes away. It warns if importers are still attached,
// lets the exporter free its buffer, then drops the module reference taken in dma_buf_export.
int dma_buf_release(struct inode *, struct file *file)
{
	auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
	if (!list_empty(&dmabuf->attachments))
		WARN_ON(1);
	dmabuf->ops->release(dmabuf);
	auto &h = vesk::fs::hooks();
	if (dmabuf->owner && h.module_put)
		h.module_put(dmabuf->owner);
	mutex_destroy(&dmabuf->lock);
	kfree(dmabuf);
	return 0;
}

int dma_buf_mmap_fop(struct file *file, struct vm_area_struct *vma)
{
	auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
	if (!dmabuf->ops->mmap)
		return -EINVAL;
	// Compares page counts, rounding the buffer size up. For example, a 5000-byte buffer spans 2
	// pages, so vm_pgoff 1 with a 2-page mapping needs 3 pages and fails with -EINVAL.
	if (vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) > (dmabuf->size + PAGE_SIZE - 1) >> PAGE_SHIFT)
		return -EINVAL;
	return dmabuf->ops->mmap(dmabuf, vma);
}

const struct file_operations dma_buf_fops = {
	.owner = nullptr,
	.mmap = dma_buf_mmap_fop,
	.release = dma_buf_release,
};

} // namespace

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
	// Allocates at least one entry so sgl is non-null even when nents is 0, while nents itself
	// stays 0.
	table->sgl = static_cast<struct scatterlist *>(kcalloc(nents ? nents : 1, sizeof(struct scatterlist), gfp_mask));
	if (!table->sgl)
		return -ENOMEM;
	table->nents = table->orig_nents = nents;
	return 0;
}

void sg_free_table(struct sg_table *table)
{
	kfree(table->sgl);
	table->sgl = nullptr;
	table->nents = table->orig_nents = 0;
}

struct dma_buf *dma_buf_export(const struct dma_buf_export_info *exp_info)
{
	// map_dma_buf, unmap_dma_buf and release are required because the map, unmap and release paths
	// call them without checking; a zero size is rejected too.
	if (!exp_info->ops || !exp_info->ops->map_dma_buf || !exp_info->ops->unmap_dma_buf ||
	    !exp_info->ops->release || !exp_info->size)
		return static_cast<struct dma_buf *>(ERR_PTR(-EINVAL));
	auto &h = vesk::fs::hooks();
	// The owner's module reference is taken before anything is allocated and is dropped in
	// dma_buf_release.
	if (exp_info->owner && h.module_get && !h.module_get(exp_info->owner))
		return static_cast<struct dma_buf *>(ERR_PTR(-ENOENT));
	auto *dmabuf = static_cast<struct dma_buf *>(kzalloc(sizeof(struct dma_buf), GFP_KERNEL));
	if (!dmabuf)
		return static_cast<struct dma_buf *>(ERR_PTR(-ENOMEM));
	dmabuf->size = exp_info->size;
	dmabuf->ops = exp_info->ops;
	dmabuf->exp_name = exp_info->exp_name;
	dmabuf->owner = exp_info->owner;
	dmabuf->priv = exp_info->priv;
	INIT_LIST_HEAD(&dmabuf->attachments);
	mutex_init(&dmabuf->lock);
	// The dma_buf becomes the file's private_data, which is how the release and mmap handlers and
	// dma_buf_get find it again.
	vesk::fs::OpenFile *of = vesk::fs::anon_file("dmabuf", &dma_buf_fops, dmabuf, exp_info->flags | O_RDWR);
	dmabuf->file = &of->file;
	return dmabuf;
}

int dma_buf_fd(struct dma_buf *dmabuf, int)
{
	if (!dmabuf || !dmabuf->file)
		return -EINVAL;
	// Installs the file in the current task's descriptor table; the flags argument is ignored.
	return vesk::fs::fd_install_current(open_file_of(dmabuf));
}

struct dma_buf *dma_buf_get(int fd)
{
	vesk::fs::OpenFile *of = vesk::fs::fget_current(fd);
	if (!of)
		return static_cast<struct dma_buf *>(ERR_PTR(-EBADF));
	// Matching f_op is what marks a file as a dma-buf. On a mismatch, the reference taken by
	// fget_current is dropped here; on success it is kept until dma_buf_put.
	if (of->file.f_op != &dma_buf_fops) {
		vesk::fs::fput(of);
		return static_cast<struct dma_buf *>(ERR_PTR(-EINVAL));
	}
	return static_cast<struct dma_buf *>(of->file.private_data);
}

void get_dma_buf(struct dma_buf *dmabuf)
{
	// Raises the same count that dma_buf_put lowers, so each call needs one matching dma_buf_put.
	open_file_of(dmabuf)->refs++;
}

void dma_buf_put(struct dma_buf *dmabuf)
{
	// Accepts null and error pointers, so a result from dma_buf_get can be passed back without
	// checking it first.
	if (IS_ERR_OR_NULL(dmabuf))
		return;
	vesk::fs::fput(open_file_of(dmabuf));
}

struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev)
{
	if (!dmabuf || !dev)
		return static_cast<struct dma_buf_attachment *>(ERR_PTR(-EINVAL));
	auto *attach = static_cast<struct dma_buf_attachment *>(kzalloc(sizeof(struct dma_buf_attachment), GFP_KERNEL));
	if (!attach)
		return static_cast<struct dma_buf_attachment *>(ERR_PTR(-ENOMEM));
	attach->dmabuf = dmabuf;
	attach->dev = dev;
	// The exporter's attach hook runs before the attachment is linked in, so on failure there is
	// nothing to unlink and only the allocation is freed.
	if (dmabuf->ops->attach)
		if (int ret = dmabuf->ops->attach(dmabuf, attach)) {
			kfree(attach);
			return static_cast<struct dma_buf_attachment *>(ERR_PTR(ret));
		}
	mutex_lock(&dmabuf->lock);
	list_add(&attach->node, &dmabuf->attachments);
	mutex_unlock(&dmabuf->lock);
	return attach;
}

void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach)
{
	if (!dmabuf || IS_ERR_OR_NULL(attach))
		return;
	// The attachment is unlinked under the lock before the exporter's detach hook runs and before
	// it is freed.
	mutex_lock(&dmabuf->lock);
	list_del(&attach->node);
	mutex_unlock(&dmabuf->lock);
	if (dmabuf->ops->detach)
		dmabuf->ops->detach(dmabuf, attach);
	kfree(attach);
}

struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, enum dma_data_direction direction)
{
	struct sg_table *sgt = attach->dmabuf->ops->map_dma_buf(attach, direction);
	// A null result from the exporter is reported as -ENOMEM, so callers only need IS_ERR.
	if (!sgt)
		sgt = static_cast<struct sg_table *>(ERR_PTR(-ENOMEM));
	return sgt;
}

void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
			      enum dma_data_direction direction)
{
	attach->dmabuf->ops->unmap_dma_buf(attach, sg_table, direction);
}
