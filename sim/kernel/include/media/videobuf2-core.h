/*
 * Declares the videobuf2 core. A vb2_queue holds up to VB2_MAX_FRAME buffers, each with up to
 * VB2_MAX_PLANES planes, and passes them between user space and the driver. Queued buffers sit on
 * queued_list until they reach the driver through its buf_queue op. The driver returns each buffer
 * with vb2_buffer_done() in a final state, and done_list, guarded by done_lock and signalled
 * through done_wq, carries finished buffers to the dequeuing side. mem_ops supplies the memory
 * behind each plane, while the driver's vb2_ops size, prepare and clean up buffers and start and
 * stop streaming.
 */
#pragma once
/* videobuf2: buffers shared between a driver and user space, and the queue that rotates them. */
#include <linux/dma-mapping.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#define VB2_MAX_FRAME 64
#define VB2_MAX_PLANES 8

struct vb2_buffer;
struct vb2_queue;
struct dma_buf;
struct dma_buf_attachment;
struct vm_area_struct;
struct device;
struct file;
struct poll_table_struct;

// One value per memory kind, held in vb2_queue.memory and vb2_buffer.memory; the values 1, 2 and 4
// are distinct bits.
enum vb2_memory {
	VB2_MEMORY_UNKNOWN = 0,
	VB2_MEMORY_MMAP = 1,
	VB2_MEMORY_USERPTR = 2,
	VB2_MEMORY_DMABUF = 4,
};

// A bitmask of the I/O methods the queue allows; for example, VB2_MMAP | VB2_DMABUF is 0x11.
enum vb2_io_modes {
	VB2_MMAP = 1 << 0,
	VB2_USERPTR = 1 << 1,
	VB2_READ = 1 << 2,
	VB2_WRITE = 1 << 3,
	VB2_DMABUF = 1 << 4,
};

// A buffer's life cycle, held in vb2_buffer.state; vb2_buffer_done() receives the final state,
// DONE or ERROR.
enum vb2_buffer_state {
	VB2_BUF_STATE_DEQUEUED,
	VB2_BUF_STATE_IN_REQUEST,
	VB2_BUF_STATE_PREPARING,
	VB2_BUF_STATE_QUEUED,
	VB2_BUF_STATE_ACTIVE,
	VB2_BUF_STATE_DONE,
	VB2_BUF_STATE_ERROR,
};

struct vb2_mem_ops {
	void *(*alloc)(struct vb2_buffer *vb, struct device *dev, unsigned long size);
	void (*put)(void *buf_priv);
	struct dma_buf *(*get_dmabuf)(struct vb2_buffer *vb, void *buf_priv, unsigned long flags);
	void *(*attach_dmabuf)(struct vb2_buffer *vb, struct device *dev, struct dma_buf *dbuf, unsigned long size);
	void (*detach_dmabuf)(void *buf_priv);
	int (*map_dmabuf)(void *buf_priv);
	void (*unmap_dmabuf)(void *buf_priv);
	void *(*vaddr)(struct vb2_buffer *vb, void *buf_priv);
	void *(*cookie)(struct vb2_buffer *vb, void *buf_priv);
	unsigned int (*num_users)(void *buf_priv);
	int (*mmap)(void *buf_priv, struct vm_area_struct *vma);
};

// One plane's memory: length is its size in bytes, bytesused is how much of it holds data, and
// min_length is the smallest size the queue accepts.
struct vb2_plane {
	void *mem_priv;
	struct dma_buf *dbuf;
	unsigned int dbuf_mapped;
	unsigned int bytesused;
	unsigned int length;
	unsigned int min_length;
	// The valid member follows the buffer's memory type: offset for MMAP, userptr for USERPTR, fd
	// for DMABUF.
	union {
		unsigned int offset;
		unsigned long userptr;
		int fd;
	} m;
	unsigned int data_offset;
};

// queued_entry and done_entry let one buffer sit on its queue's queued_list and done_list
// independently.
struct vb2_buffer {
	struct vb2_queue *vb2_queue;
	unsigned int index;
	unsigned int type;
	unsigned int memory;
	unsigned int num_planes;
	u64 timestamp;
	enum vb2_buffer_state state;
	bool prepared;
	struct vb2_plane planes[VB2_MAX_PLANES];
	struct list_head queued_entry;
	struct list_head done_entry;
};

// Driver callbacks; queue_setup fills in the buffer count, the plane count and the per-plane sizes
// and allocation devices that the core then uses.
struct vb2_ops {
	int (*queue_setup)(struct vb2_queue *q, unsigned int *num_buffers, unsigned int *num_planes,
			   unsigned int sizes[], struct device *alloc_devs[]);
	void (*wait_prepare)(struct vb2_queue *q);
	void (*wait_finish)(struct vb2_queue *q);
	int (*buf_out_validate)(struct vb2_buffer *vb);
	int (*buf_init)(struct vb2_buffer *vb);
	int (*buf_prepare)(struct vb2_buffer *vb);
	void (*buf_finish)(struct vb2_buffer *vb);
	void (*buf_cleanup)(struct vb2_buffer *vb);
	int (*start_streaming)(struct vb2_queue *q, unsigned int count);
	void (*stop_streaming)(struct vb2_queue *q);
	void (*buf_queue)(struct vb2_buffer *vb);
};

// The fields before the core's own part are for the driver to fill before vb2_queue_init().
struct vb2_queue {
	unsigned int type;
	unsigned int io_modes;
	struct device *dev;
	unsigned long dma_attrs;
	unsigned int bidirectional : 1;
	unsigned int is_output : 1;
	struct mutex *lock;
	void *owner; /* the struct v4l2_fh that allocated the buffers */
	const struct vb2_ops *ops;
	const struct vb2_mem_ops *mem_ops;
	void *drv_priv;
	unsigned int buf_struct_size;
	u32 timestamp_flags;
	gfp_t gfp_flags;
	u32 min_queued_buffers;
	u32 min_reqbufs_allocation;
	struct device *alloc_devs[VB2_MAX_PLANES];

	/* The core's own. */
	unsigned int memory;
	// Indexed by vb2_buffer.index; the first num_buffers entries are in use.
	struct vb2_buffer *bufs[VB2_MAX_FRAME];
	unsigned int num_buffers;
	struct list_head queued_list;
	unsigned int queued_count;
	int owned_by_drv_count;
	struct list_head done_list;
	// Guards done_list, which completion fills while dequeuing drains it.
	spinlock_t done_lock;
	wait_queue_head_t done_wq;
	unsigned int streaming : 1;
	unsigned int start_streaming_called : 1;
	unsigned int error : 1;
	unsigned int waiting_for_buffers : 1;
	unsigned int waiting_in_dqbuf : 1;
	/* A capture queue with nothing queued polls as an error (V4L2's rule). */
	unsigned int quirk_poll_must_check_waiting_for_buffers : 1;
	u32 sequence;
	bool initialised;
};

int vb2_core_queue_init(struct vb2_queue *q);
void vb2_core_queue_release(struct vb2_queue *q);
void vb2_buffer_done(struct vb2_buffer *vb, enum vb2_buffer_state state);
/* EPOLLIN (capture) or EPOLLOUT (output) once a buffer is done, EPOLLERR when none can come. */
__poll_t vb2_core_poll(struct vb2_queue *q, struct file *file, struct poll_table_struct *wait);
void *vb2_plane_vaddr(struct vb2_buffer *vb, unsigned int plane_no);
void *vb2_plane_cookie(struct vb2_buffer *vb, unsigned int plane_no);
static inline void *vb2_get_drv_priv(struct vb2_queue *q) { return q->drv_priv; }
// A plane number at or past num_planes is ignored, and the size is cut to unsigned int.
static inline void vb2_set_plane_payload(struct vb2_buffer *vb, unsigned int plane_no, unsigned long size)
{
	if (plane_no < vb->num_planes)
		vb->planes[plane_no].bytesused = (unsigned int)size;
}
// An out-of-range plane reads as 0, for example plane 1 of a single-plane buffer.
static inline unsigned long vb2_get_plane_payload(struct vb2_buffer *vb, unsigned int plane_no)
{
	return plane_no < vb->num_planes ? vb->planes[plane_no].bytesused : 0;
}
static inline unsigned long vb2_plane_size(struct vb2_buffer *vb, unsigned int plane_no)
{
	return plane_no < vb->num_planes ? vb->planes[plane_no].length : 0;
}
// The queue fails from now on: a waiting DQBUF ends with -EIO, as do later calls.
void vb2_queue_error(struct vb2_queue *q);
static inline bool vb2_is_streaming(struct vb2_queue *q) { return q->streaming; }
static inline bool vb2_start_streaming_called(struct vb2_queue *q) { return q->start_streaming_called; }
// True as soon as any buffer is allocated, whether or not the queue is streaming.
static inline bool vb2_is_busy(struct vb2_queue *q) { return q->num_buffers > 0; }
static inline unsigned int vb2_get_num_buffers(struct vb2_queue *q) { return q->num_buffers; }
