// videobuf2: the queue of buffers between a driver and user space, with
// the V4L2 ioctl and file helpers. The core's checks of a driver's buffer
// handling are reported as debug-check failures.
#include <linux/string.h>
#include <linux/dma-buf.h>
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <media/v4l2-dev.h>
#include <media/v4l2-event.h>
#include <media/v4l2-fh.h>
#include <media/videobuf2-v4l2.h>

#include "core/kernel.h"

#include <cstring>
#include <string>

namespace {

// Turns a buffer state into a word for debug messages. The cast to unsigned makes any negative
// value large, so it falls to "?" along with values past the table's end.
const char *state_name(enum vb2_buffer_state s)
{
	static const char *const names[] = {"dequeued", "in request", "preparing", "queued",
					    "active",   "done",       "error"};
	return (unsigned)s < sizeof(names) / sizeof(names[0]) ? names[s] : "?";
}

void vb2_bug(const std::string &text)
{
	// The same text is printed as a kernel warning and handed, with a "videobuf2: " prefix, to
	// vesk::report_bug under the tag "vb2".
	printk(KERN_WARNING "videobuf2: %s\n", text.c_str());
	vesk::report_bug("vb2", "videobuf2: " + text);
}

// What the driver sees of a queue while start_streaming runs.
struct StartCheck {
	// Matched by starting(), so each queue in the middle of start_streaming has its own record.
	struct vb2_queue *q = nullptr;
	// Counts buffers the driver gave back as done or error while its start_streaming ran. It is
	// reported only if that call then fails.
	int bad = 0;
	// The last such state, used only to word the message.
	enum vb2_buffer_state state = VB2_BUF_STATE_QUEUED;
};

// Per-kernel storage for the StartCheck records of queues whose start_streaming call is in
// progress.
struct Vb2Area : vesk::Area {
	std::vector<StartCheck> starting;
};

Vb2Area &area()
{
	return vesk::Kernel::get().area<Vb2Area>();
}

// Linear search. A null result means the queue is not inside start_streaming, which is how
// vb2_buffer_done tells a failed start's give-back apart from a later one.
StartCheck *starting(struct vb2_queue *q)
{
	for (auto &s : area().starting)
		if (s.q == q)
			return &s;
	return nullptr;
}

// Releases each plane according to the queue's memory type and leaves every mem_priv null. A
// second call therefore releases nothing more.
void free_plane_memory(struct vb2_buffer *vb)
{
	struct vb2_queue *q = vb->vb2_queue;
	for (unsigned int p = 0; p < vb->num_planes; p++) {
		struct vb2_plane *pl = &vb->planes[p];
		if (q->memory == VB2_MEMORY_MMAP) {
			if (pl->mem_priv)
				q->mem_ops->put(pl->mem_priv);
		} else if (q->memory == VB2_MEMORY_DMABUF && pl->mem_priv) {
			// The mapping is undone before the attachment it belongs to is detached, and only then
			// is the dma_buf reference dropped.
			if (pl->dbuf_mapped)
				q->mem_ops->unmap_dmabuf(pl->mem_priv);
			q->mem_ops->detach_dmabuf(pl->mem_priv);
			dma_buf_put(pl->dbuf);
			pl->dbuf = nullptr;
			pl->dbuf_mapped = 0;
		}
		pl->mem_priv = nullptr;
	}
}

// buf_cleanup runs only for buffers the driver prepared. Resetting memory to unknown lets the next
// REQBUFS choose any memory type.
void queue_free(struct vb2_queue *q)
{
	for (unsigned int i = 0; i < q->num_buffers; i++) {
		struct vb2_buffer *vb = q->bufs[i];
		if (!vb)
			continue;
		if (q->ops->buf_cleanup && vb->prepared)
			q->ops->buf_cleanup(vb);
		free_plane_memory(vb);
		kfree(vb);
		q->bufs[i] = nullptr;
	}
	q->num_buffers = 0;
	q->memory = VB2_MEMORY_UNKNOWN;
}

// The buffer is marked active and counted before buf_queue. A driver that completes it from inside
// buf_queue then passes the ACTIVE check in vb2_buffer_done, and the count it decrements is
// already there.
void enqueue_in_driver(struct vb2_buffer *vb)
{
	struct vb2_queue *q = vb->vb2_queue;
	vb->state = VB2_BUF_STATE_ACTIVE;
	q->owned_by_drv_count++;
	q->ops->buf_queue(vb);
}

// stop_streaming runs only if the driver was started. Buffers the driver still holds afterwards
// are reported and forced to error, so owned_by_drv_count is consistent before it is cleared.
void queue_cancel(struct vb2_queue *q)
{
	if (q->start_streaming_called && q->ops->stop_streaming)
		q->ops->stop_streaming(q);
	if (q->owned_by_drv_count) {
		vb2_bug("stop_streaming left " + std::to_string(q->owned_by_drv_count) +
			" buffers with the driver");
		for (unsigned int i = 0; i < q->num_buffers; i++)
			if (q->bufs[i] && q->bufs[i]->state == VB2_BUF_STATE_ACTIVE)
				vb2_buffer_done(q->bufs[i], VB2_BUF_STATE_ERROR);
	}
	q->streaming = 0;
	q->start_streaming_called = 0;
	q->queued_count = 0;
	q->error = 0;
	// The lists are emptied by reinitialising their heads rather than unlinking each buffer. Every
	// buffer is set back to dequeued below, and list_add_tail in QBUF rewrites its links.
	INIT_LIST_HEAD(&q->queued_list);
	INIT_LIST_HEAD(&q->done_list);
	q->owned_by_drv_count = 0;
	// A DQBUF sleeping in wait_event sees !streaming and returns -EINVAL.
	wake_up_all(&q->done_wq);
	for (unsigned int i = 0; i < q->num_buffers; i++) {
		struct vb2_buffer *vb = q->bufs[i];
		if (!vb)
			continue;
		// buf_finish is owed to every buffer that left the dequeued state, whether queued, done or
		// errored.
		if (vb->state != VB2_BUF_STATE_DEQUEUED && q->ops->buf_finish)
			q->ops->buf_finish(vb);
		vb->state = VB2_BUF_STATE_DEQUEUED;
		vb->prepared = false;
	}
}

// Every queued buffer goes to the driver before start_streaming, so the count passed is the number
// queued: with three buffers queued and none active, the driver is told 3. A StartCheck is
// registered first so that give-backs during the call are recorded.
int start_streaming(struct vb2_queue *q)
{
	struct vb2_buffer *vb;
	list_for_each_entry(vb, &q->queued_list, queued_entry)
		enqueue_in_driver(vb);
	q->start_streaming_called = 1;
	area().starting.push_back({q});
	int ret = q->ops->start_streaming(q, (unsigned int)q->owned_by_drv_count);
	// Copied before erase_if, which invalidates the pointer starting() returned.
	StartCheck check = *starting(q);
	std::erase_if(area().starting, [q](const StartCheck &s) { return s.q == q; });
	if (!ret)
		return 0;
	// On failure, the buffers the driver kept are returned as queued. They stay on queued_list
	// because their queued_entry was never removed.
	q->start_streaming_called = 0;
	if (check.bad)
		vb2_bug("start_streaming failed and gave " + std::to_string(check.bad) + " buffers back as " +
			state_name(check.state) + " instead of queued");
	if (q->owned_by_drv_count) {
		vb2_bug("start_streaming failed and kept " + std::to_string(q->owned_by_drv_count) + " buffers");
		for (unsigned int i = 0; i < q->num_buffers; i++)
			if (q->bufs[i] && q->bufs[i]->state == VB2_BUF_STATE_ACTIVE)
				vb2_buffer_done(q->bufs[i], VB2_BUF_STATE_QUEUED);
	}
	// Whatever came back done or failed is queued again.
	struct vb2_buffer *d, *n;
	// The safe iterator is needed because each entry is unlinked inside the loop. Buffers that
	// came back done or errored are put back to queued.
	list_for_each_entry_safe(d, n, &q->done_list, done_entry) {
		list_del(&d->done_entry);
		d->state = VB2_BUF_STATE_QUEUED;
	}
	return ret;
}

// Returns how many buffers were added, which may be fewer than count with no error code. The loop
// stops at VB2_MAX_FRAME, at an allocation failure, or when buf_init fails.
int alloc_buffers(struct vb2_queue *q, enum vb2_memory memory, unsigned int count, unsigned int num_planes,
		  const unsigned int sizes[])
{
	unsigned int done = 0;
	unsigned long offset = 0;
	if (q->num_buffers) {
		struct vb2_buffer *last = q->bufs[q->num_buffers - 1];
		struct vb2_plane *p = &last->planes[last->num_planes - 1];
		// MMAP offsets continue page-aligned after the last plane of the last existing buffer, so
		// buffers added by CREATE_BUFS never overlap earlier ones in vb2_mmap's lookup.
		offset = PAGE_ALIGN(p->m.offset + p->length);
	}
	for (; done < count && q->num_buffers < VB2_MAX_FRAME; done++) {
		auto *vb = static_cast<struct vb2_buffer *>(kzalloc(q->buf_struct_size, GFP_KERNEL));
		if (!vb)
			break;
		vb->vb2_queue = q;
		vb->index = q->num_buffers;
		vb->type = q->type;
		vb->memory = memory;
		vb->num_planes = num_planes;
		vb->state = VB2_BUF_STATE_DEQUEUED;
		INIT_LIST_HEAD(&vb->queued_entry);
		INIT_LIST_HEAD(&vb->done_entry);
		bool ok = true;
		for (unsigned int p = 0; p < num_planes; p++) {
			vb->planes[p].length = sizes[p];
			vb->planes[p].min_length = sizes[p];
			if (memory == VB2_MEMORY_MMAP) {
				// A device that queue_setup gave for this plane wins; otherwise the queue's device
				// is used.
				struct device *dev = q->alloc_devs[p] ? q->alloc_devs[p] : q->dev;
				void *mem = q->mem_ops->alloc(vb, dev, PAGE_ALIGN(sizes[p]));
				if (IS_ERR_OR_NULL(mem)) {
					ok = false;
					break;
				}
				vb->planes[p].mem_priv = mem;
				vb->planes[p].m.offset = (unsigned int)offset;
				// With 4096-byte pages and plane sizes 5000 and 100 starting at 0, plane 0 gets
				// offset 0, plane 1 gets offset 8192, and the next buffer starts at 12288.
				offset = PAGE_ALIGN(offset + sizes[p]);
			}
		}
		if (!ok) {
			free_plane_memory(vb);
			kfree(vb);
			break;
		}
		// The buffer is published in bufs before buf_init so the driver sees it at its index. If
		// buf_init fails, it is withdrawn and freed again.
		q->bufs[q->num_buffers++] = vb;
		if (q->ops->buf_init && q->ops->buf_init(vb)) {
			q->num_buffers--;
			free_plane_memory(vb);
			kfree(vb);
			q->bufs[q->num_buffers] = nullptr;
			break;
		}
	}
	return (int)done;
}

// The buffer type must be the queue's own, and the memory type must be one of the queue's
// io_modes. Anything else, including an unknown memory value, gives -EINVAL.
int verify_memory(struct vb2_queue *q, u32 memory, u32 type)
{
	if (type != q->type)
		return -EINVAL;
	if (memory == V4L2_MEMORY_MMAP && (q->io_modes & VB2_MMAP))
		return 0;
	if (memory == V4L2_MEMORY_DMABUF && (q->io_modes & VB2_DMABUF))
		return 0;
	if (memory == V4L2_MEMORY_USERPTR && (q->io_modes & VB2_USERPTR))
		return 0;
	return -EINVAL;
}

u32 buf_caps(struct vb2_queue *q)
{
	// Orphaned buffers are always advertised. Each io mode adds its own capability bit.
	u32 caps = V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
	if (q->io_modes & VB2_MMAP)
		caps |= V4L2_BUF_CAP_SUPPORTS_MMAP;
	if (q->io_modes & VB2_DMABUF)
		caps |= V4L2_BUF_CAP_SUPPORTS_DMABUF;
	if (q->io_modes & VB2_USERPTR)
		caps |= V4L2_BUF_CAP_SUPPORTS_USERPTR;
	return caps;
}

// Copies a buffer's state into the user's structure. In the multi-planar case the per-plane data
// is written into the caller's plane array.
void fill_v4l2_buffer(struct vb2_buffer *vb, struct v4l2_buffer *b)
{
	struct vb2_queue *q = vb->vb2_queue;
	struct vb2_v4l2_buffer *vbuf = to_vb2_v4l2_buffer(vb);
	b->index = vb->index;
	b->type = vb->type;
	b->memory = vb->memory;
	if (V4L2_TYPE_IS_MULTIPLANAR(q->type)) {
		// The caller checked that the array holds every plane.
		b->length = vb->num_planes;
		for (unsigned int p = 0; p < vb->num_planes; p++) {
			struct v4l2_plane *pdst = &b->m.planes[p];
			const struct vb2_plane *psrc = &vb->planes[p];
			pdst->bytesused = psrc->bytesused;
			pdst->length = psrc->length;
			pdst->data_offset = psrc->data_offset;
			// For USERPTR queues the m fields are left as the caller passed them.
			if (q->memory == VB2_MEMORY_MMAP)
				pdst->m.mem_offset = psrc->m.offset;
			else if (q->memory == VB2_MEMORY_DMABUF)
				pdst->m.fd = psrc->m.fd;
		}
	} else {
		b->bytesused = vb->planes[0].bytesused;
		b->length = vb->planes[0].length;
		if (q->memory == VB2_MEMORY_MMAP)
			b->m.offset = vb->planes[0].m.offset;
		else if (q->memory == VB2_MEMORY_DMABUF)
			b->m.fd = vb->planes[0].m.fd;
	}
	b->field = vbuf->field;
	b->sequence = vbuf->sequence;
	// The nanosecond timestamp is split: 1500000123 ns gives tv_sec 1 and tv_usec 500000.
	b->timestamp.tv_sec = (time_t)(vb->timestamp / 1000000000ULL);
	b->timestamp.tv_usec = (suseconds_t)(vb->timestamp % 1000000000ULL / 1000);
	// Flags that describe state or timestamp type are cleared from what the driver stored and
	// rebuilt below, so a stale QUEUED or DONE bit never leaks out.
	b->flags = vbuf->flags & ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_ERROR |
				   V4L2_BUF_FLAG_PREPARED | V4L2_BUF_FLAG_TIMESTAMP_MASK |
				   V4L2_BUF_FLAG_TSTAMP_SRC_MASK | V4L2_BUF_FLAG_MAPPED);
	b->flags |= q->timestamp_flags & (V4L2_BUF_FLAG_TIMESTAMP_MASK | V4L2_BUF_FLAG_TSTAMP_SRC_MASK);
	switch (vb->state) {
	case VB2_BUF_STATE_QUEUED:
	case VB2_BUF_STATE_ACTIVE:
		b->flags |= V4L2_BUF_FLAG_QUEUED;
		break;
	case VB2_BUF_STATE_ERROR:
		b->flags |= V4L2_BUF_FLAG_ERROR;
		// An errored buffer is also reported as done, so it carries both ERROR and DONE.
		[[fallthrough]];
	case VB2_BUF_STATE_DONE:
		b->flags |= V4L2_BUF_FLAG_DONE;
		break;
	default:
		break;
	}
	// PREPARED shows only while user space holds the buffer. Once queued, QUEUED says more.
	if (vb->state == VB2_BUF_STATE_DEQUEUED && vb->prepared)
		b->flags |= V4L2_BUF_FLAG_PREPARED;
}

// Only plane 0 is handled. The fd's dma_buf reference is kept in pl->dbuf until it is replaced
// here or dropped by free_plane_memory.
int prepare_dmabuf(struct vb2_buffer *vb, int fd)
{
	struct vb2_queue *q = vb->vb2_queue;
	struct vb2_plane *pl = &vb->planes[0];
	struct dma_buf *dbuf = dma_buf_get(fd);
	if (IS_ERR_OR_NULL(dbuf))
		return -EINVAL;
	if (dbuf->size < pl->min_length) {
		dma_buf_put(dbuf);
		return -EINVAL;
	}
	// Same dma_buf already attached: the extra reference just taken is dropped and the existing
	// attachment is kept, so requeuing the same fd does not attach again.
	if (pl->dbuf == dbuf) {
		dma_buf_put(dbuf);
		pl->m.fd = fd;
		return 0;
	}
	// A different dma_buf replaces the old one, which is unmapped, detached and released first.
	if (pl->mem_priv) {
		if (pl->dbuf_mapped)
			q->mem_ops->unmap_dmabuf(pl->mem_priv);
		q->mem_ops->detach_dmabuf(pl->mem_priv);
		dma_buf_put(pl->dbuf);
		pl->mem_priv = nullptr;
		pl->dbuf = nullptr;
		pl->dbuf_mapped = 0;
	}
	struct device *dev = q->alloc_devs[0] ? q->alloc_devs[0] : q->dev;
	void *mem = q->mem_ops->attach_dmabuf(vb, dev, dbuf, dbuf->size);
	if (IS_ERR_OR_NULL(mem)) {
		dma_buf_put(dbuf);
		// The allocator may fail with an error pointer or with null. Null becomes -EINVAL.
		return mem ? (int)PTR_ERR(mem) : -EINVAL;
	}
	pl->mem_priv = mem;
	pl->dbuf = dbuf;
	// length takes the dma_buf's full size, which may exceed min_length.
	pl->length = (unsigned int)dbuf->size;
	// If mapping fails, the attachment just made is undone and the plane is left with no dma_buf.
	if (int ret = q->mem_ops->map_dmabuf(mem)) {
		q->mem_ops->detach_dmabuf(mem);
		dma_buf_put(dbuf);
		pl->mem_priv = nullptr;
		pl->dbuf = nullptr;
		return ret;
	}
	pl->dbuf_mapped = 1;
	pl->m.fd = fd;
	return 0;
}

// What user space says an output buffer holds; 0 means all of it.
void take_payload(struct vb2_buffer *vb, const struct v4l2_buffer *b)
{
	// 0, or anything larger than the plane, means the whole plane. With length 4096, a bytesused
	// of 1000 stays 1000, while 0 or 5000 becomes 4096.
	for (unsigned int p = 0; p < vb->num_planes; p++) {
		struct vb2_plane *pl = &vb->planes[p];
		unsigned int used = V4L2_TYPE_IS_MULTIPLANAR(b->type) ? b->m.planes[p].bytesused : b->bytesused;
		pl->bytesused = used && used <= pl->length ? used : pl->length;
		pl->data_offset = V4L2_TYPE_IS_MULTIPLANAR(b->type) ? b->m.planes[p].data_offset : 0;
		// An offset not inside the payload is reset to 0. Single-planar buffers always have offset
		// 0.
		if (pl->data_offset >= pl->bytesused)
			pl->data_offset = 0;
	}
}

// A prepared buffer returns 0 at once, so after PREPARE_BUF, QBUF neither runs the driver's
// buf_prepare again nor takes a new payload. Capture buffers take no payload from user space.
int buf_prepare(struct vb2_buffer *vb, const struct v4l2_buffer *b)
{
	struct vb2_queue *q = vb->vb2_queue;
	if (q->error)
		return -EIO;
	if (vb->prepared)
		return 0;
	if (V4L2_TYPE_IS_OUTPUT(q->type))
		take_payload(vb, b);
	// PREPARING lasts only for the driver call. The buffer goes back to dequeued whether or not
	// the call succeeds, and prepared is set only on success.
	vb->state = VB2_BUF_STATE_PREPARING;
	int ret = 0;
	if (q->memory == VB2_MEMORY_DMABUF)
		ret = prepare_dmabuf(vb, b->m.fd);
	if (!ret && q->ops->buf_prepare)
		ret = q->ops->buf_prepare(vb);
	vb->state = VB2_BUF_STATE_DEQUEUED;
	if (ret)
		return ret;
	vb->prepared = true;
	return 0;
}

// A multi-planar buffer's array must hold every plane.
bool planes_ok(struct vb2_queue *q, const struct v4l2_buffer *b, unsigned int index)
{
	if (!V4L2_TYPE_IS_MULTIPLANAR(b->type))
		return true;
	// The index check comes first, so bufs[index] is read only for an existing buffer.
	return b->m.planes && index < q->num_buffers && b->length >= q->bufs[index]->num_planes;
}

struct vb2_buffer *check_buffer(struct vb2_queue *q, const struct v4l2_buffer *b)
{
	// A null result means the buffer does not exist or does not match the queue's type or memory;
	// callers turn it into -EINVAL.
	if (b->type != q->type || b->index >= q->num_buffers || b->memory != q->memory ||
	    !planes_ok(q, b, b->index))
		return nullptr;
	return q->bufs[b->index];
}

bool queue_busy(struct vb2_queue *q, struct file *file)
{
	// owner is the file handle that allocated the buffers. While it is null, any file may use the
	// queue.
	return q->owner && q->owner != file->private_data;
}

struct vb2_queue *queue_of(struct file *file)
{
	return video_devdata(file)->queue;
}

} // namespace

int vb2_core_queue_init(struct vb2_queue *q)
{
	// queue_setup and buf_queue are the only driver callbacks that are required. The others are
	// each checked before use.
	if (!q || !q->ops || !q->mem_ops || !q->type || !q->io_modes || !q->ops->queue_setup || !q->ops->buf_queue)
		return -EINVAL;
	INIT_LIST_HEAD(&q->queued_list);
	INIT_LIST_HEAD(&q->done_list);
	spin_lock_init(&q->done_lock);
	init_waitqueue_head(&q->done_wq);
	q->memory = VB2_MEMORY_UNKNOWN;
	q->num_buffers = 0;
	if (q->buf_struct_size == 0)
		q->buf_struct_size = sizeof(struct vb2_buffer);
	// The queue must always allocate at least 2 buffers, and at least one more than
	// min_queued_buffers. With min_queued_buffers 3 it becomes 4.
	if (q->min_reqbufs_allocation < 2)
		q->min_reqbufs_allocation = 2;
	if (q->min_reqbufs_allocation < q->min_queued_buffers + 1)
		q->min_reqbufs_allocation = q->min_queued_buffers + 1;
	q->initialised = true;
	return 0;
}

int vb2_queue_init(struct vb2_queue *q)
{
	// The driver's buffer struct must have room for vb2_v4l2_buffer, which fill_v4l2_buffer
	// reaches through to_vb2_v4l2_buffer. Only timestamp-type and timestamp-source bits are
	// allowed in timestamp_flags.
	if (!q || q->buf_struct_size < sizeof(struct vb2_v4l2_buffer))
		return -EINVAL;
	if (q->timestamp_flags & ~(V4L2_BUF_FLAG_TIMESTAMP_MASK | V4L2_BUF_FLAG_TSTAMP_SRC_MASK))
		return -EINVAL;
	q->is_output = V4L2_TYPE_IS_OUTPUT(q->type);
	q->quirk_poll_must_check_waiting_for_buffers = true;
	return vb2_core_queue_init(q);
}

void vb2_core_queue_release(struct vb2_queue *q)
{
	// Releasing a queue that never initialised does nothing. Otherwise the driver is stopped
	// before the buffers are freed.
	if (!q->initialised)
		return;
	queue_cancel(q);
	queue_free(q);
}

void vb2_queue_error(struct vb2_queue *q)
{
	// With error set, QBUF, DQBUF and prepare fail with -EIO and poll reports EPOLLERR. Only
	// queue_cancel clears it, through STREAMOFF, REQBUFS or release.
	q->error = 1;
	wake_up_all(&q->done_wq);
}

void vb2_queue_release(struct vb2_queue *q)
{
	vb2_core_queue_release(q);
}

void vb2_buffer_done(struct vb2_buffer *vb, enum vb2_buffer_state state)
{
	struct vb2_queue *q = vb->vb2_queue;
	// Only active buffers can be given back. Any other call is reported and ignored, leaving
	// owned_by_drv_count unchanged.
	if (vb->state != VB2_BUF_STATE_ACTIVE) {
		vb2_bug("buffer " + std::to_string(vb->index) + " given back while " + state_name(vb->state));
		return;
	}
	// A state other than done, error or queued is reported and treated as error.
	if (state != VB2_BUF_STATE_DONE && state != VB2_BUF_STATE_ERROR && state != VB2_BUF_STATE_QUEUED) {
		vb2_bug("buffer given back in state " + std::string(state_name(state)));
		state = VB2_BUF_STATE_ERROR;
	}
	// Inside start_streaming, giving back as queued is the expected path for a failed start. Done
	// or error is only counted, and reported later if the start fails.
	if (StartCheck *s = starting(q)) {
		if (state != VB2_BUF_STATE_QUEUED) {
			s->bad++;
			s->state = state;
		}
	} else if (state == VB2_BUF_STATE_QUEUED) {
		vb2_bug("buffer " + std::to_string(vb->index) + " given back as queued outside a failed start");
	}
	unsigned long flags;
	spin_lock_irqsave(&q->done_lock, flags);
	// A buffer given back as queued stays off done_list, and no DQBUF waiter is woken for it.
	if (state == VB2_BUF_STATE_QUEUED) {
		vb->state = VB2_BUF_STATE_QUEUED;
	} else {
		list_add_tail(&vb->done_entry, &q->done_list);
		vb->state = state;
	}
	q->owned_by_drv_count--;
	spin_unlock_irqrestore(&q->done_lock, flags);
	if (state != VB2_BUF_STATE_QUEUED)
		wake_up(&q->done_wq);
}

void *vb2_plane_vaddr(struct vb2_buffer *vb, unsigned int plane_no)
{
	// Returns null for a plane past num_planes, a plane with no memory, or an allocator without
	// that operation.
	if (plane_no >= vb->num_planes || !vb->planes[plane_no].mem_priv || !vb->vb2_queue->mem_ops->vaddr)
		return nullptr;
	return vb->vb2_queue->mem_ops->vaddr(vb, vb->planes[plane_no].mem_priv);
}

void *vb2_plane_cookie(struct vb2_buffer *vb, unsigned int plane_no)
{
	if (plane_no >= vb->num_planes || !vb->planes[plane_no].mem_priv || !vb->vb2_queue->mem_ops->cookie)
		return nullptr;
	return vb->vb2_queue->mem_ops->cookie(vb, vb->planes[plane_no].mem_priv);
}

int vb2_reqbufs(struct vb2_queue *q, struct v4l2_requestbuffers *req)
{
	if (int ret = verify_memory(q, req->memory, req->type))
		return ret;
	// Buffers cannot change while streaming. They also cannot change while a DQBUF sleeps, except
	// to free them with count 0.
	if (q->streaming)
		return -EBUSY;
	if (q->waiting_in_dqbuf && req->count)
		return -EBUSY;
	// Existing buffers are always freed first, since REQBUFS replaces buffers rather than adding
	// to them. A count of 0 only frees them.
	if (req->count == 0 || q->num_buffers != 0 || (q->memory != VB2_MEMORY_UNKNOWN && q->memory != req->memory)) {
		queue_cancel(q);
		queue_free(q);
		if (req->count == 0)
			return 0;
	}
	// With min_reqbufs_allocation 4, a request for 1 buffer asks queue_setup for 4. queue_setup
	// may still change the number, the planes and the sizes.
	unsigned int num = req->count < q->min_reqbufs_allocation ? q->min_reqbufs_allocation : req->count;
	if (num > VB2_MAX_FRAME)
		num = VB2_MAX_FRAME;
	unsigned int num_planes = 0;
	unsigned int sizes[VB2_MAX_PLANES] = {};
	// Entries that queue_setup leaves null fall back to q->dev in alloc_buffers.
	memset(q->alloc_devs, 0, sizeof(q->alloc_devs));
	if (int ret = q->ops->queue_setup(q, &num, &num_planes, sizes, q->alloc_devs))
		return ret;
	if (!num_planes || num_planes > VB2_MAX_PLANES)
		return -EINVAL;
	for (unsigned int p = 0; p < num_planes; p++)
		if (!sizes[p])
			return -EINVAL;
	int allocated = alloc_buffers(q, static_cast<enum vb2_memory>(req->memory), num, num_planes, sizes);
	// -ENOMEM only when nothing was allocated. A partial allocation succeeds, and req->count
	// reports the real number.
	if (allocated <= 0)
		return -ENOMEM;
	q->memory = req->memory;
	// A capture queue is waiting for buffers until the first QBUF, and poll reports EPOLLERR until
	// then.
	q->waiting_for_buffers = !q->is_output;
	req->count = (u32)allocated;
	return 0;
}

int vb2_querybuf(struct vb2_queue *q, struct v4l2_buffer *b)
{
	if (b->type != q->type || b->index >= q->num_buffers || !planes_ok(q, b, b->index))
		return -EINVAL;
	fill_v4l2_buffer(q->bufs[b->index], b);
	return 0;
}

int vb2_qbuf(struct vb2_queue *q, struct media_device *, struct v4l2_buffer *b)
{
	if (q->error)
		return -EIO;
	struct vb2_buffer *vb = check_buffer(q, b);
	if (!vb)
		return -EINVAL;
	// Queued, active or done buffers cannot be queued again until they are dequeued.
	if (vb->state != VB2_BUF_STATE_DEQUEUED)
		return -EINVAL;
	if (int ret = buf_prepare(vb, b))
		return ret;
	// The buffer stays on queued_list until DQBUF, including while it is active and while it sits
	// on done_list.
	list_add_tail(&vb->queued_entry, &q->queued_list);
	q->queued_count++;
	q->waiting_for_buffers = false;
	vb->state = VB2_BUF_STATE_QUEUED;
	if (q->start_streaming_called)
		enqueue_in_driver(vb);
	fill_v4l2_buffer(vb, b);
	// Covers a deferred start. With min_queued_buffers 2, STREAMON with one buffer queued only
	// sets streaming, and the second QBUF starts the driver. A start failure is returned, but the
	// buffer stays queued.
	if (q->streaming && !q->start_streaming_called && q->queued_count >= q->min_queued_buffers)
		if (int ret = start_streaming(q))
			return ret;
	return 0;
}

int vb2_dqbuf(struct vb2_queue *q, struct v4l2_buffer *b, bool nonblocking)
{
	if (b->type != q->type)
		return -EINVAL;
	// After each wake-up the conditions are checked again, because the wait also ends on STREAMOFF
	// or a queue error.
	for (;;) {
		// Only one DQBUF may sleep on a queue. A second caller gets -EBUSY.
		if (q->waiting_in_dqbuf)
			return -EBUSY;
		if (!q->streaming)
			return -EINVAL;
		if (q->error)
			return -EIO;
		if (!list_empty(&q->done_list))
			break;
		if (nonblocking)
			return -EAGAIN;
		// The queue's lock is given up while waiting, so that QBUF and STREAMOFF go on.
		q->waiting_in_dqbuf = 1;
		if (q->lock)
			mutex_unlock(q->lock);
		int ret = wait_event_interruptible(q->done_wq,
						   !list_empty(&q->done_list) || !q->streaming || q->error);
		if (q->lock)
			mutex_lock(q->lock);
		q->waiting_in_dqbuf = 0;
		// An interrupted wait returns its error with the lock already retaken.
		if (ret)
			return ret;
	}
	unsigned long flags;
	spin_lock_irqsave(&q->done_lock, flags);
	struct vb2_buffer *vb = list_first_entry(&q->done_list, struct vb2_buffer, done_entry);
	// A plane array too small for the buffer leaves the buffer at the head of done_list for a
	// later call.
	if (!planes_ok(q, b, vb->index)) {
		spin_unlock_irqrestore(&q->done_lock, flags);
		return -EINVAL;
	}
	list_del(&vb->done_entry);
	spin_unlock_irqrestore(&q->done_lock, flags);
	// buf_finish runs after done_lock is dropped.
	if (q->ops->buf_finish)
		q->ops->buf_finish(vb);
	fill_v4l2_buffer(vb, b);
	list_del(&vb->queued_entry);
	q->queued_count--;
	vb->state = VB2_BUF_STATE_DEQUEUED;
	vb->prepared = false;
	return 0;
}

int vb2_streamon(struct vb2_queue *q, enum v4l2_buf_type type)
{
	if (type != q->type)
		return -EINVAL;
	// STREAMON on a streaming queue succeeds without doing anything.
	if (q->streaming)
		return 0;
	if (!q->num_buffers || q->num_buffers < q->min_queued_buffers)
		return -EINVAL;
	// With too few buffers queued, the start is deferred to QBUF. If the start fails here,
	// streaming stays off.
	if (q->queued_count >= q->min_queued_buffers)
		if (int ret = start_streaming(q))
			return ret;
	q->streaming = 1;
	return 0;
}

int vb2_streamoff(struct vb2_queue *q, enum v4l2_buf_type type)
{
	if (type != q->type)
		return -EINVAL;
	// Cancels even when the queue is not streaming. A capture queue then waits for buffers again,
	// as after REQBUFS.
	queue_cancel(q);
	q->waiting_for_buffers = !q->is_output;
	return 0;
}

int vb2_ioctl_reqbufs(struct file *file, void *, struct v4l2_requestbuffers *p)
{
	struct vb2_queue *q = queue_of(file);
	// Capabilities are filled in before any check, so user space sees them even when the call
	// fails.
	p->capabilities = buf_caps(q);
	p->flags = 0;
	if (int ret = verify_memory(q, p->memory, p->type))
		return ret;
	if (queue_busy(q, file))
		return -EBUSY;
	int ret = vb2_reqbufs(q, p);
	// A successful non-zero count makes this file the owner. Freeing with count 0 releases
	// ownership.
	if (!ret)
		q->owner = p->count ? file->private_data : nullptr;
	return ret;
}

int vb2_ioctl_create_bufs(struct file *file, void *, struct v4l2_create_buffers *p)
{
	struct vb2_queue *q = queue_of(file);
	p->index = q->num_buffers;
	p->capabilities = buf_caps(q);
	p->flags = 0;
	// A count of 0 only checks the memory and format type.
	if (p->count == 0)
		return verify_memory(q, p->memory, p->format.type);
	if (int ret = verify_memory(q, p->memory, p->format.type))
		return ret;
	if (queue_busy(q, file))
		return -EBUSY;
	if (q->num_buffers && q->memory != p->memory)
		return -EINVAL;
	if (p->format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
		return -EINVAL;
	unsigned int num = p->count;
	// The count is cut to the free slots: with room for 2 more buffers, a count of 5 becomes 2.
	// With no room left it fails with -ENOBUFS.
	if (num > VB2_MAX_FRAME - q->num_buffers)
		num = VB2_MAX_FRAME - q->num_buffers;
	if (!num)
		return -ENOBUFS;
	unsigned int num_planes = 1;
	// Only single-planar capture is handled. The image size from the format is passed to
	// queue_setup as the plane size, and queue_setup may change it.
	unsigned int sizes[VB2_MAX_PLANES] = {p->format.fmt.pix.sizeimage};
	memset(q->alloc_devs, 0, sizeof(q->alloc_devs));
	if (int ret = q->ops->queue_setup(q, &num, &num_planes, sizes, q->alloc_devs))
		return ret;
	if (!sizes[0])
		return -EINVAL;
	unsigned int first = q->num_buffers;
	int allocated = alloc_buffers(q, static_cast<enum vb2_memory>(p->memory), num, num_planes, sizes);
	if (allocated <= 0)
		return -ENOMEM;
	q->memory = p->memory;
	p->index = first;
	p->count = (u32)allocated;
	q->owner = file->private_data;
	return 0;
}

int vb2_ioctl_prepare_buf(struct file *file, void *, struct v4l2_buffer *p)
{
	struct vb2_queue *q = queue_of(file);
	if (queue_busy(q, file))
		return -EBUSY;
	struct vb2_buffer *vb = check_buffer(q, p);
	if (!vb)
		return -EINVAL;
	if (vb->state != VB2_BUF_STATE_DEQUEUED)
		return -EINVAL;
	// A buffer already prepared is rejected here, although buf_prepare alone would accept it and
	// return 0.
	if (vb->prepared)
		return -EINVAL;
	int ret = buf_prepare(vb, p);
	if (!ret)
		fill_v4l2_buffer(vb, p);
	return ret;
}

int vb2_ioctl_querybuf(struct file *file, void *, struct v4l2_buffer *p)
{
	return vb2_querybuf(queue_of(file), p);
}

int vb2_ioctl_qbuf(struct file *file, void *, struct v4l2_buffer *p)
{
	struct vb2_queue *q = queue_of(file);
	if (queue_busy(q, file))
		return -EBUSY;
	return vb2_qbuf(q, nullptr, p);
}

int vb2_ioctl_dqbuf(struct file *file, void *, struct v4l2_buffer *p)
{
	struct vb2_queue *q = queue_of(file);
	if (queue_busy(q, file))
		return -EBUSY;
	// Blocking follows the file's O_NONBLOCK flag.
	return vb2_dqbuf(q, p, file->f_flags & O_NONBLOCK);
}

int vb2_ioctl_streamon(struct file *file, void *, enum v4l2_buf_type i)
{
	struct vb2_queue *q = queue_of(file);
	if (queue_busy(q, file))
		return -EBUSY;
	return vb2_streamon(q, i);
}

int vb2_ioctl_streamoff(struct file *file, void *, enum v4l2_buf_type i)
{
	struct vb2_queue *q = queue_of(file);
	if (queue_busy(q, file))
		return -EBUSY;
	return vb2_streamoff(q, i);
}

int vb2_ioctl_expbuf(struct file *file, void *, struct v4l2_exportbuffer *p)
{
	struct vb2_queue *q = queue_of(file);
	if (queue_busy(q, file))
		return -EBUSY;
	// Only plane 0 of an MMAP buffer can be exported. The flags may hold only O_CLOEXEC and an
	// access mode.
	if (p->type != q->type || q->memory != VB2_MEMORY_MMAP || p->index >= q->num_buffers || p->plane ||
	    (p->flags & ~(O_CLOEXEC | O_ACCMODE)))
		return -EINVAL;
	if (!q->mem_ops->get_dmabuf)
		return -EINVAL;
	struct vb2_buffer *vb = q->bufs[p->index];
	// The access mode goes to the allocator, and the remaining flags go to the new file
	// descriptor.
	struct dma_buf *dbuf = q->mem_ops->get_dmabuf(vb, vb->planes[0].mem_priv, p->flags & O_ACCMODE);
	if (IS_ERR_OR_NULL(dbuf))
		return -EINVAL;
	int fd = dma_buf_fd(dbuf, p->flags & ~O_ACCMODE);
	if (fd < 0) {
		// No descriptor was made, so the allocator's dma_buf reference is dropped here.
		dma_buf_put(dbuf);
		return fd;
	}
	p->fd = fd;
	return 0;
}

int vb2_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	return vb2_mmap(queue_of(file), vma);
}

int vb2_mmap(struct vb2_queue *q, struct vm_area_struct *vma)
{
	// Only shared mappings of MMAP buffers are allowed.
	if (!(vma->vm_flags & VM_SHARED) || q->memory != VB2_MEMORY_MMAP)
		return -EINVAL;
	// The mmap offset must equal a plane's offset from alloc_buffers. With 4096-byte pages, the
	// plane at 8192 is reached with vm_pgoff 2.
	unsigned long off = vma->vm_pgoff << PAGE_SHIFT;
	for (unsigned int i = 0; i < q->num_buffers; i++) {
		struct vb2_buffer *vb = q->bufs[i];
		for (unsigned int p = 0; p < vb->num_planes; p++) {
			if (vb->planes[p].m.offset != off)
				continue;
			// A mapping longer than the plane's page-aligned length is rejected.
			if (PAGE_ALIGN(vb->planes[p].length) < vma->vm_end - vma->vm_start)
				return -EINVAL;
			unsigned long pgoff = vma->vm_pgoff;
			// vm_pgoff is cleared for the allocator's call so the plane is mapped from its start,
			// then restored for the caller.
			vma->vm_pgoff = 0;
			int ret = q->mem_ops->mmap(vb->planes[p].mem_priv, vma);
			vma->vm_pgoff = pgoff;
			return ret;
		}
	}
	return -EINVAL;
}

int vb2_fop_release(struct file *file)
{
	struct video_device *vdev = video_devdata(file);
	struct vb2_queue *q = vdev->queue;
	// The queue's lock is preferred. The video device's lock is used when the queue has none.
	struct mutex *lock = q->lock ? q->lock : vdev->lock;
	if (lock)
		mutex_lock(lock);
	// Only the owner, or any file when there is no owner, releases the queue on close.
	if (!q->owner || file->private_data == q->owner) {
		vb2_queue_release(q);
		q->owner = nullptr;
	}
	if (lock)
		mutex_unlock(lock);
	return v4l2_fh_release(file);
}

__poll_t vb2_core_poll(struct vb2_queue *q, struct file *file, poll_table *wait)
{
	__poll_t req = poll_requested_events(wait);
	// A poll that does not ask for this queue's direction gets 0 without waiting on the queue.
	if (!(req & (q->is_output ? EPOLLOUT | EPOLLWRNORM : EPOLLIN | EPOLLRDNORM)))
		return 0;
	// The waiter is registered before the checks, so a buffer completed afterwards still wakes it.
	poll_wait(file, &q->done_wq, wait);
	if (!q->streaming || q->error)
		return EPOLLERR;
	// A capture queue with no buffers queued since REQBUFS or STREAMOFF reports an error instead
	// of blocking forever.
	if (q->quirk_poll_must_check_waiting_for_buffers && q->waiting_for_buffers && (req & (EPOLLIN | EPOLLRDNORM)))
		return EPOLLERR;
	unsigned long flags;
	spin_lock_irqsave(&q->done_lock, flags);
	struct vb2_buffer *vb =
		list_empty(&q->done_list) ? nullptr : list_first_entry(&q->done_list, struct vb2_buffer, done_entry);
	// Readiness depends only on the head of done_list.
	bool done = vb && (vb->state == VB2_BUF_STATE_DONE || vb->state == VB2_BUF_STATE_ERROR);
	spin_unlock_irqrestore(&q->done_lock, flags);
	if (!done)
		return 0;
	return q->is_output ? EPOLLOUT | EPOLLWRNORM : EPOLLIN | EPOLLRDNORM;
}

namespace {

// Events are polled only on devices that use v4l2_fh, where private_data is the v4l2_fh. A pending
// event reports EPOLLPRI.
__poll_t fh_event_poll(struct file *file, poll_table *wait)
{
	struct video_device *vdev = video_devdata(file);
	if (!(vdev->flags & (1UL << V4L2_FL_USES_V4L2_FH)))
		return 0;
	auto *fh = static_cast<struct v4l2_fh *>(file->private_data);
	poll_wait(file, &fh->wait, wait);
	return v4l2_event_pending(fh) ? EPOLLPRI : 0;
}

} // namespace

__poll_t vb2_poll(struct vb2_queue *q, struct file *file, poll_table *wait)
{
	return fh_event_poll(file, wait) | vb2_core_poll(q, file, wait);
}

__poll_t vb2_fop_poll(struct file *file, struct poll_table_struct *wait)
{
	struct vb2_queue *q = video_devdata(file)->queue;
	// A file that does not own the queue still gets its events, but the queue side is always an
	// error for it.
	if (q->owner && q->owner != file->private_data)
		return fh_event_poll(file, wait) | EPOLLERR;
	return vb2_poll(q, file, wait);
}

void vb2_video_unregister_device(struct video_device *vdev)
{
	if (!vdev || !video_is_registered(vdev))
		return;
	// The extra device reference keeps vdev valid between unregistering and releasing the queue.
	get_device(&vdev->dev);
	video_unregister_device(vdev);
	if (vdev->queue) {
		struct mutex *lock = vdev->queue->lock ? vdev->queue->lock : vdev->lock;
		if (lock)
			mutex_lock(lock);
		// The queue is released under the same lock as in vb2_fop_release, and ownership is
		// cleared so no file keeps it.
		vb2_queue_release(vdev->queue);
		vdev->queue->owner = nullptr;
		if (lock)
			mutex_unlock(lock);
	}
	put_device(&vdev->dev);
}
