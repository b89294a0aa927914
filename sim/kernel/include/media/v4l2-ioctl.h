/*
 * Declares the handler table that a V4L2 video driver fills for video_ioctl2(), which takes an
 * ioctl command on the device file and calls the matching handler with the decoded argument. Most
 * handlers receive the open file, the file's private handle as void *, and the argument struct.
 * The event subscription pair instead receives the struct v4l2_fh itself. The buffer handlers have
 * the same signatures as videobuf2's vb2_ioctl_* helpers, so a driver can store those helpers here
 * directly.
 */
#pragma once
/* The driver's ioctl handlers behind video_ioctl2(). */
#include <linux/fs.h>
#include <linux/videodev2.h>

struct v4l2_fh;

struct v4l2_ioctl_ops {
	int (*vidioc_querycap)(struct file *file, void *fh, struct v4l2_capability *cap);
	int (*vidioc_enum_fmt_vid_cap)(struct file *file, void *fh, struct v4l2_fmtdesc *f);
	int (*vidioc_g_fmt_vid_cap)(struct file *file, void *fh, struct v4l2_format *f);
	int (*vidioc_s_fmt_vid_cap)(struct file *file, void *fh, struct v4l2_format *f);
	int (*vidioc_try_fmt_vid_cap)(struct file *file, void *fh, struct v4l2_format *f);
	/* ENUM_FMT of output and output multi-planar buffers. */
	int (*vidioc_enum_fmt_vid_out)(struct file *file, void *fh, struct v4l2_fmtdesc *f);
	/* The _mplane handlers serve multi-planar buffer types, where a format describes each plane
	   separately. */
	int (*vidioc_g_fmt_vid_cap_mplane)(struct file *file, void *fh, struct v4l2_format *f);
	int (*vidioc_g_fmt_vid_out_mplane)(struct file *file, void *fh, struct v4l2_format *f);
	int (*vidioc_s_fmt_vid_cap_mplane)(struct file *file, void *fh, struct v4l2_format *f);
	int (*vidioc_s_fmt_vid_out_mplane)(struct file *file, void *fh, struct v4l2_format *f);
	int (*vidioc_try_fmt_vid_cap_mplane)(struct file *file, void *fh, struct v4l2_format *f);
	int (*vidioc_try_fmt_vid_out_mplane)(struct file *file, void *fh, struct v4l2_format *f);
	int (*vidioc_enum_framesizes)(struct file *file, void *fh, struct v4l2_frmsizeenum *fsize);
	int (*vidioc_reqbufs)(struct file *file, void *fh, struct v4l2_requestbuffers *b);
	int (*vidioc_querybuf)(struct file *file, void *fh, struct v4l2_buffer *b);
	int (*vidioc_qbuf)(struct file *file, void *fh, struct v4l2_buffer *b);
	int (*vidioc_expbuf)(struct file *file, void *fh, struct v4l2_exportbuffer *e);
	int (*vidioc_dqbuf)(struct file *file, void *fh, struct v4l2_buffer *b);
	int (*vidioc_create_bufs)(struct file *file, void *fh, struct v4l2_create_buffers *b);
	int (*vidioc_prepare_buf)(struct file *file, void *fh, struct v4l2_buffer *b);
	/* The buffer type is passed by value, so streaming is switched for one queue type at a time. */
	int (*vidioc_streamon)(struct file *file, void *fh, enum v4l2_buf_type i);
	int (*vidioc_streamoff)(struct file *file, void *fh, enum v4l2_buf_type i);
	int (*vidioc_log_status)(struct file *file, void *fh);
	int (*vidioc_subscribe_event)(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub);
	int (*vidioc_unsubscribe_event)(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub);
};

long video_ioctl2(struct file *file, unsigned int cmd, unsigned long arg);
/* The core's description of a pixel format, as ENUM_FMT fills it. */
const char *v4l2_format_description(u32 pixelformat);
