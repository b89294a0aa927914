/*
 * An exporter fills a dma_buf_export_info, typically through DEFINE_DMA_BUF_EXPORT_INFO, and gets
 * back a dma_buf backed by the ops it supplies. An importer attaches a device, maps the attachment
 * to a scatter-gather table, and later unmaps and detaches. A buffer keeps its attachments on a
 * list linked through each attachment's node. It reaches other processes as a file descriptor,
 * with get_dma_buf and dma_buf_put counting references.
 */
#pragma once
/* Buffers shared between drivers (and with user space) through a file descriptor. */
#include <linux/dma-mapping.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/scatterlist.h>

struct dma_buf;
struct dma_buf_attachment;
struct vm_area_struct;

struct dma_buf_ops {
	int (*attach)(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
	void (*detach)(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
	struct sg_table *(*map_dma_buf)(struct dma_buf_attachment *attach, enum dma_data_direction dir);
	void (*unmap_dma_buf)(struct dma_buf_attachment *attach, struct sg_table *sgt, enum dma_data_direction dir);
	void (*release)(struct dma_buf *dmabuf);
	int (*mmap)(struct dma_buf *dmabuf, struct vm_area_struct *vma);
};

struct dma_buf {
	size_t size;
	struct file *file;
	struct list_head attachments;
	const struct dma_buf_ops *ops;
	const char *exp_name;
	struct module *owner;
	void *priv;
	struct mutex lock;
};

struct dma_buf_attachment {
	struct dma_buf *dmabuf;
	struct device *dev;
	/* Links this attachment into its buffer's attachments list. */
	struct list_head node;
	struct sg_table *sgt;
	enum dma_data_direction dir;
	void *priv;
};

struct dma_buf_export_info {
	const char *exp_name;
	struct module *owner;
	const struct dma_buf_ops *ops;
	size_t size;
	int flags;
	void *priv;
};

/* Only exp_name and owner are set, from KBUILD_MODNAME and THIS_MODULE. The designated initializer
   leaves ops, size, flags and priv zeroed, so the caller fills them before calling dma_buf_export. */
#define DEFINE_DMA_BUF_EXPORT_INFO(name) \
	struct dma_buf_export_info name = {.exp_name = KBUILD_MODNAME, .owner = THIS_MODULE}

struct dma_buf *dma_buf_export(const struct dma_buf_export_info *exp_info);
/* A descriptor of the calling process for the buffer (taking over the export's reference). */
int dma_buf_fd(struct dma_buf *dmabuf, int flags);
struct dma_buf *dma_buf_get(int fd);
void get_dma_buf(struct dma_buf *dmabuf);
void dma_buf_put(struct dma_buf *dmabuf);
struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev);
void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach);
struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, enum dma_data_direction direction);
void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table,
			      enum dma_data_direction direction);
