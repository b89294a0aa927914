// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Samsung MFC: the decoder node. Coded streams go in on the output queue,
 * pictures would come out on the capture queue; this driver runs a stream
 * up to its sequence header and reports the picture size.
 */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <media/videobuf2-dma-contig.h>

#include "s5p_mfc_common.h"
#include "s5p_mfc_regs_v6.h"

// Runs the decoder's V4L2 side: format ioctls pick a coded format for the output (source) queue
// and a raw format for the capture queue, and requesting source buffers opens a firmware instance
// with the codec the source format chose. Source buffers wait on ctx->src_queue through the vb2
// callbacks, and s5p_mfc_try_run is called once streaming is on. Only after ctx->state reaches
// MFCINST_HEAD_PARSED do img_width and img_height hold the stream's size, and capture G_FMT,
// capture REQBUFS and capture plane sizes all depend on that. The order a caller needs is source
// S_FMT, source REQBUFS, queueing and streaming source buffers, waiting for the header, then the
// capture side. queue_of maps a buffer type to its queue and gives null for any other type, which
// every caller turns into -EINVAL.
static struct vb2_queue *queue_of(struct s5p_mfc_ctx *ctx, u32 type)
{
	if (type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE)
		return &ctx->vq_src;
	if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE)
		return &ctx->vq_dst;
	return nullptr;
}

static int vidioc_enum_fmt_vid_cap(struct file *file, void *priv, struct v4l2_fmtdesc *f)
{
	return s5p_mfc_enum_fmt(file_ctx(priv)->dev, f, MFC_FMT_RAW);
}

static int vidioc_enum_fmt_vid_out(struct file *file, void *priv, struct v4l2_fmtdesc *f)
{
	return s5p_mfc_enum_fmt(file_ctx(priv)->dev, f, MFC_FMT_DEC);
}

static int vidioc_g_fmt_out(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);

	// Reports the size stored by source S_FMT or, before any S_FMT, the variant's coded picture
	// buffer size set at context init.
	s5p_mfc_coded_fmt(ctx->src_fmt, ctx->dec_src_buf_size, &f->fmt.pix_mp);
	return 0;
}

static int vidioc_g_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);

	/* The picture size is known once the sequence header was parsed. */
	if (ctx->state == MFCINST_GOT_INST && ctx->dev->curr_ctx == ctx->num)
		s5p_mfc_wait_for_done_ctx(ctx, S5P_MFC_R2H_CMD_SEQ_DONE_RET);
	// The wait happens only when the instance is open and this context is the one the device is
	// running; otherwise, or if the wait ends in another state, the size is not known and the call
	// fails.
	if (ctx->state != MFCINST_HEAD_PARSED) {
		mfc_debug("format not known before the sequence header\n");
		return -EINVAL;
	}
	// Plane strides and sizes use the parsed size rounded up to 16, as laid out by
	// s5p_mfc_raw_fmt.
	s5p_mfc_raw_fmt(ctx->dst_fmt, ctx->img_width, ctx->img_height, &f->fmt.pix_mp);
	return 0;
}

static int vidioc_try_fmt_out(struct file *file, void *priv, struct v4l2_format *f)
{
	return s5p_mfc_try_coded_fmt(file_ctx(priv)->dev, &f->fmt.pix_mp, MFC_FMT_DEC, "source");
}

static int vidioc_try_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	struct v4l2_pix_format_mplane *mp = &f->fmt.pix_mp;

	// The planes are laid out for whatever size is asked, because the stream decides the real
	// size.
	return s5p_mfc_try_raw_fmt(file_ctx(priv)->dev, mp, mp->width, mp->height, "destination");
}

static int vidioc_s_fmt_out(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	int ret;

	// The codec is fixed when source REQBUFS opens the instance, so the source format can change
	// only in MFCINST_INIT with no source buffers allocated.
	if (vb2_is_busy(&ctx->vq_src) || ctx->state != MFCINST_INIT)
		return -EBUSY;
	ret = vidioc_try_fmt_out(file, priv, f);
	if (ret)
		return ret;
	// The try above already found this fourcc and type on this device, so the lookup cannot come
	// back null here.
	ctx->src_fmt = s5p_mfc_find_format(ctx->dev, f->fmt.pix_mp.pixelformat, MFC_FMT_DEC);
	ctx->codec_mode = ctx->src_fmt->codec_mode;
	// The size was clamped by the try to the coded picture buffer size; it becomes the source
	// plane size in queue_setup and, from version 13 on, the CPB size given to the firmware.
	ctx->dec_src_buf_size = f->fmt.pix_mp.plane_fmt[0].sizeimage;
	return 0;
}

static int vidioc_s_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	int ret;

	if (vb2_is_busy(&ctx->vq_dst))
		return -EBUSY;
	ret = vidioc_try_fmt_cap(file, priv, f);
	if (ret)
		return ret;
	// Only the pixel format is kept; width and height from the try are dropped, since capture
	// sizes come from the parsed header.
	ctx->dst_fmt = s5p_mfc_find_format(ctx->dev, f->fmt.pix_mp.pixelformat, MFC_FMT_RAW);
	return 0;
}

static int vidioc_reqbufs(struct file *file, void *priv, struct v4l2_requestbuffers *reqbufs)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	struct vb2_queue *q = queue_of(ctx, reqbufs->type);
	int ret;

	// Only MMAP is accepted, matching the io_modes set in init_queue.
	if (!q || reqbufs->memory != V4L2_MEMORY_MMAP)
		return -EINVAL;
	// A request with count 0 skips the open, as does any request made after the state has left
	// MFCINST_INIT.
	if (reqbufs->count && q == &ctx->vq_src && ctx->state == MFCINST_INIT) {
		/* The instance opens with the codec the source format chose. */
		ret = s5p_mfc_open_mfc_inst(ctx->dev, ctx);
		if (ret)
			return ret;
	}
	// Capture buffers are sized from the parsed picture, so allocating them before the header is
	// parsed fails; count 0 still goes through to free them.
	if (reqbufs->count && q == &ctx->vq_dst && ctx->state != MFCINST_HEAD_PARSED)
		return -EINVAL;
	return vb2_reqbufs(q, reqbufs);
}

static int vidioc_querybuf(struct file *file, void *priv, struct v4l2_buffer *buf)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	struct vb2_queue *q = queue_of(ctx, buf->type);
	int ret;

	if (!q || buf->memory != V4L2_MEMORY_MMAP)
		return -EINVAL;
	ret = vb2_querybuf(q, buf);
	// Capture plane offsets are reported shifted up by DST_QUEUE_OFF_BASE, while source offsets
	// are left as vb2 gives them; for multiplanar buffers buf->length is the plane count.
	if (!ret && q == &ctx->vq_dst)
		for (u32 p = 0; p < buf->length; p++)
			buf->m.planes[p].m.mem_offset += DST_QUEUE_OFF_BASE;
	return ret;
}

static int vidioc_qbuf(struct file *file, void *priv, struct v4l2_buffer *buf)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	struct vb2_queue *q = queue_of(ctx, buf->type);

	// Once the context is in MFCINST_ERROR, neither queue accepts buffers.
	if (ctx->state == MFCINST_ERROR) {
		mfc_err("call on QBUF after unrecoverable error\n");
		return -EIO;
	}
	return q ? vb2_qbuf(q, nullptr, buf) : -EINVAL;
}

static int vidioc_dqbuf(struct file *file, void *priv, struct v4l2_buffer *buf)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	struct vb2_queue *q = queue_of(ctx, buf->type);

	// Blocks for a finished buffer unless the file was opened with O_NONBLOCK.
	return q ? vb2_dqbuf(q, buf, file->f_flags & O_NONBLOCK) : -EINVAL;
}

static int vidioc_streamon(struct file *file, void *priv, enum v4l2_buf_type type)
{
	struct vb2_queue *q = queue_of(file_ctx(priv), type);

	return q ? vb2_streamon(q, type) : -EINVAL;
}

static int vidioc_streamoff(struct file *file, void *priv, enum v4l2_buf_type type)
{
	struct vb2_queue *q = queue_of(file_ctx(priv), type);

	return q ? vb2_streamoff(q, type) : -EINVAL;
}

// Maps the multiplanar V4L2 calls to the handlers above; querycap is shared with the encoder node.
const struct v4l2_ioctl_ops s5p_mfc_dec_ioctl_ops = {
	.vidioc_querycap = s5p_mfc_querycap,
	.vidioc_enum_fmt_vid_cap = vidioc_enum_fmt_vid_cap,
	.vidioc_enum_fmt_vid_out = vidioc_enum_fmt_vid_out,
	.vidioc_g_fmt_vid_cap_mplane = vidioc_g_fmt_cap,
	.vidioc_g_fmt_vid_out_mplane = vidioc_g_fmt_out,
	.vidioc_s_fmt_vid_cap_mplane = vidioc_s_fmt_cap,
	.vidioc_s_fmt_vid_out_mplane = vidioc_s_fmt_out,
	.vidioc_try_fmt_vid_cap_mplane = vidioc_try_fmt_cap,
	.vidioc_try_fmt_vid_out_mplane = vidioc_try_fmt_out,
	.vidioc_reqbufs = vidioc_reqbufs,
	.vidioc_querybuf = vidioc_querybuf,
	.vidioc_qbuf = vidioc_qbuf,
	.vidioc_dqbuf = vidioc_dqbuf,
	.vidioc_streamon = vidioc_streamon,
	.vidioc_streamoff = vidioc_streamoff,
};

/* Buffers. */

static int s5p_mfc_queue_setup(struct vb2_queue *vq, unsigned int *buf_count, unsigned int *plane_count,
			       unsigned int psize[], struct device *alloc_devs[])
{
	// Source buffers get one plane of dec_src_buf_size. Capture buffers get the planes of dst_fmt
	// at the parsed size; for example, NV12M at 1920x1080 gives planes of 2088960 and 1044480
	// bytes.
	auto *ctx = static_cast<struct s5p_mfc_ctx *>(vb2_get_drv_priv(vq));

	if (vq == &ctx->vq_src) {
		*plane_count = 1;
		psize[0] = (unsigned int)ctx->dec_src_buf_size;
		return 0;
	}
	struct v4l2_pix_format_mplane mp = {};
	s5p_mfc_raw_fmt(ctx->dst_fmt, ctx->img_width, ctx->img_height, &mp);
	*plane_count = mp.num_planes;
	for (unsigned int p = 0; p < mp.num_planes; p++)
		psize[p] = mp.plane_fmt[p].sizeimage;
	return 0;
}

static void s5p_mfc_buf_queue(struct vb2_buffer *vb)
{
	auto *ctx = static_cast<struct s5p_mfc_ctx *>(vb2_get_drv_priv(vb->vb2_queue));
	// The container_of holds because init_queue sets buf_struct_size to struct s5p_mfc_buf, so vb2
	// embeds every buffer in one.
	auto *buf = container_of(to_vb2_v4l2_buffer(vb), struct s5p_mfc_buf, b);
	unsigned long flags;

	// src_queue, dst_queue and their counts change only under dev->irqlock, both here and in
	// stop_streaming.
	spin_lock_irqsave(&ctx->dev->irqlock, flags);
	if (vb->vb2_queue == &ctx->vq_src) {
		list_add_tail(&buf->list, &ctx->src_queue);
		ctx->src_queue_cnt++;
	} else {
		list_add_tail(&buf->list, &ctx->dst_queue);
		ctx->dst_queue_cnt++;
	}
	spin_unlock_irqrestore(&ctx->dev->irqlock, flags);
	// Before streaming starts, buffers only collect; start_streaming on the source queue then runs
	// the scheduler for them.
	if (vb2_start_streaming_called(vb->vb2_queue))
		s5p_mfc_try_run(ctx->dev);
}

static int s5p_mfc_start_streaming(struct vb2_queue *q, unsigned int count)
{
	auto *ctx = static_cast<struct s5p_mfc_ctx *>(vb2_get_drv_priv(q));

	// Only the source side runs the scheduler, since s5p_mfc_run_init_dec reads only the first
	// source buffer.
	if (q == &ctx->vq_src)
		s5p_mfc_try_run(ctx->dev);
	return 0;
}

static void s5p_mfc_stop_streaming(struct vb2_queue *q)
{
	auto *ctx = static_cast<struct s5p_mfc_ctx *>(vb2_get_drv_priv(q));
	unsigned long flags;

	spin_lock_irqsave(&ctx->dev->irqlock, flags);
	// Every buffer still on the driver's list goes back to vb2 in the error state, and its count
	// goes with it.
	if (q == &ctx->vq_src)
		s5p_mfc_return_buffers(&ctx->src_queue, &ctx->src_queue_cnt, VB2_BUF_STATE_ERROR);
	else
		s5p_mfc_return_buffers(&ctx->dst_queue, &ctx->dst_queue_cnt, VB2_BUF_STATE_ERROR);
	spin_unlock_irqrestore(&ctx->dev->irqlock, flags);
}

static const struct vb2_ops s5p_mfc_dec_qops = {
	.queue_setup = s5p_mfc_queue_setup,
	.start_streaming = s5p_mfc_start_streaming,
	.stop_streaming = s5p_mfc_stop_streaming,
	.buf_queue = s5p_mfc_buf_queue,
};

static int init_queue(struct s5p_mfc_ctx *ctx, struct vb2_queue *q, u32 type)
{
	q->type = type;
	// vb2 serializes its calls on the device-wide mfc_mutex, so one mutex covers every context's
	// queues.
	q->io_modes = VB2_MMAP;
	q->drv_priv = ctx;
	q->lock = &ctx->dev->mfc_mutex;
	q->ops = &s5p_mfc_dec_qops;
	q->mem_ops = &vb2_dma_contig_memops;
	q->buf_struct_size = sizeof(struct s5p_mfc_buf);
	// Marks buffer timestamps as copied from source buffers rather than taken from a clock.
	q->timestamp_flags = V4L2_BUF_FLAG_TIMESTAMP_COPY;
	q->dev = &ctx->dev->plat_dev->dev;
	return vb2_queue_init(q);
}

/* Controls: read when the next header parse is set up. */

static int s5p_mfc_dec_s_ctrl(struct v4l2_ctrl *ctrl)
{
	struct s5p_mfc_ctx *ctx = container_of(ctrl->handler, struct s5p_mfc_ctx, ctrl_handler);

	// Values are only stored here; s5p_mfc_init_decode_v6 writes them to the firmware at the next
	// header parse.
	switch (ctrl->id) {
	case V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY:
		ctx->display_delay = ctrl->val;
		break;
	case V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY_ENABLE:
		ctx->display_delay_enable = ctrl->val;
		break;
	case V4L2_CID_MPEG_VIDEO_H264_SEI_FRAME_PACKING:
		ctx->sei_fp_parse = ctrl->val;
		break;
	default:
		mfc_err("invalid control 0x%08x\n", ctrl->id);
		return -EINVAL;
	}
	return 0;
}

static const struct v4l2_ctrl_ops s5p_mfc_dec_ctrl_ops = {
	.s_ctrl = s5p_mfc_dec_s_ctrl,
};

// Upper bound of the display delay control, which accepts 0 to 16383 in steps of 1.
#define DISPLAY_DELAY_MAX 16383

static int s5p_mfc_dec_ctrls_setup(struct s5p_mfc_ctx *ctx)
{
	struct v4l2_ctrl_handler *hdl = &ctx->ctrl_handler;
	int ret;

	// Errors from the new_std calls collect in hdl->error, which is checked once afterwards.
	v4l2_ctrl_handler_init(hdl, 3);
	v4l2_ctrl_new_std(hdl, &s5p_mfc_dec_ctrl_ops, V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY, 0, DISPLAY_DELAY_MAX, 1,
			  0);
	v4l2_ctrl_new_std(hdl, &s5p_mfc_dec_ctrl_ops, V4L2_CID_MPEG_VIDEO_DEC_DISPLAY_DELAY_ENABLE, 0, 1, 1, 0);
	v4l2_ctrl_new_std(hdl, &s5p_mfc_dec_ctrl_ops, V4L2_CID_MPEG_VIDEO_H264_SEI_FRAME_PACKING, 0, 1, 1, 0);
	ret = hdl->error;
	if (!ret)
		ret = v4l2_ctrl_handler_setup(hdl);
	if (ret) {
		mfc_err("failed to set up the decoder's controls (%d)\n", ret);
		v4l2_ctrl_handler_free(hdl);
		return ret;
	}
	// The handler is attached to the file handle only on success, so a failed setup leaves no
	// handler in use.
	ctx->fh.ctrl_handler = hdl;
	return 0;
}

static void s5p_mfc_dec_ctrls_delete(struct s5p_mfc_ctx *ctx)
{
	// The file handle drops its pointer before the handler is freed.
	ctx->fh.ctrl_handler = nullptr;
	v4l2_ctrl_handler_free(&ctx->ctrl_handler);
}

int s5p_mfc_dec_ctx_init(struct s5p_mfc_ctx *ctx)
{
	int ret;

	// Starts with inst_no at -1 and with H264 decoded to NV12M by default; the source buffer size
	// starts at the variant's coded picture buffer size.
	ctx->inst_no = -1;
	ctx->src_fmt = s5p_mfc_find_format(ctx->dev, V4L2_PIX_FMT_H264, MFC_FMT_DEC);
	ctx->dst_fmt = s5p_mfc_find_format(ctx->dev, V4L2_PIX_FMT_NV12M, MFC_FMT_RAW);
	ctx->codec_mode = ctx->src_fmt->codec_mode;
	ctx->dec_src_buf_size = ctx->dev->variant->buf_size->cpb;
	ret = s5p_mfc_dec_ctrls_setup(ctx);
	if (ret)
		return ret;
	// Controls are set up before the queues, so a failed queue init deletes them.
	ret = init_queue(ctx, &ctx->vq_src, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
	if (!ret)
		ret = init_queue(ctx, &ctx->vq_dst, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
	if (ret)
		s5p_mfc_dec_ctrls_delete(ctx);
	return ret;
}

void s5p_mfc_dec_ctx_exit(struct s5p_mfc_ctx *ctx)
{
	// The queues are released before the controls, the reverse of init.
	vb2_queue_release(&ctx->vq_src);
	vb2_queue_release(&ctx->vq_dst);
	s5p_mfc_dec_ctrls_delete(ctx);
}
