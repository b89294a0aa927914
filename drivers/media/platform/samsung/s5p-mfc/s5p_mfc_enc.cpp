// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Samsung MFC: the encoder node, which describes its formats: pictures on
 * the output queue, coded streams on the capture queue. It encodes nothing.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "s5p_mfc_common.h"

static const struct s5p_mfc_fmt formats[] = {
	{V4L2_PIX_FMT_NV12MT_16X16, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 2, MFC_V6_BIT | MFC_V7_BIT},
	{V4L2_PIX_FMT_NV12MT, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 2, MFC_V6_BIT},
	{V4L2_PIX_FMT_NV12M, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 2,
	 MFC_V6_BIT | MFC_V7_BIT | MFC_V8_BIT | MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_NV21M, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 2,
	 MFC_V6_BIT | MFC_V7_BIT | MFC_V8_BIT | MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_YUV420M, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 3, MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_YVU420M, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 3, MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_H264, S5P_MFC_CODEC_H264_ENC, MFC_FMT_ENC, 1,
	 MFC_V6_BIT | MFC_V7_BIT | MFC_V8_BIT | MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_MPEG4, S5P_MFC_CODEC_MPEG4_ENC, MFC_FMT_ENC, 1,
	 MFC_V6_BIT | MFC_V7_BIT | MFC_V8_BIT | MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_H263, S5P_MFC_CODEC_H263_ENC, MFC_FMT_ENC, 1,
	 MFC_V6_BIT | MFC_V7_BIT | MFC_V8_BIT | MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_VP8, S5P_MFC_CODEC_VP8_ENC, MFC_FMT_ENC, 1, MFC_V7_BIT | MFC_V8_BIT | MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_HEVC, S5P_MFC_CODEC_HEVC_ENC, MFC_FMT_ENC, 1, MFC_V12_BIT | MFC_V13_BIT},
};

static const struct s5p_mfc_fmt *find_format(struct s5p_mfc_dev *dev, u32 fourcc, enum s5p_mfc_fmt_type type)
{
	for (const auto &f : formats)
		if (f.fourcc == fourcc && f.type == type && (f.versions & dev->variant->version_bit))
			return &f;
	return nullptr;
}

static struct s5p_mfc_ctx *file_ctx(void *priv)
{
	return fh_to_ctx(static_cast<struct v4l2_fh *>(priv));
}

static int vidioc_querycap(struct file *file, void *priv, struct v4l2_capability *cap)
{
	struct s5p_mfc_dev *dev = file_ctx(priv)->dev;

	strscpy(reinterpret_cast<char *>(cap->driver), S5P_MFC_NAME, sizeof(cap->driver));
	strscpy(reinterpret_cast<char *>(cap->card), dev->vfd_enc->name, sizeof(cap->card));
	return 0;
}

static int vidioc_enum_fmt(struct s5p_mfc_dev *dev, struct v4l2_fmtdesc *f, enum s5p_mfc_fmt_type type)
{
	u32 j = 0;

	for (const auto &fmt : formats) {
		if (fmt.type != type || !(fmt.versions & dev->variant->version_bit))
			continue;
		if (j++ == f->index) {
			f->pixelformat = fmt.fourcc;
			if (type != MFC_FMT_RAW)
				f->flags = V4L2_FMT_FLAG_COMPRESSED;
			return 0;
		}
	}
	return -EINVAL;
}

static int vidioc_enum_fmt_vid_cap(struct file *file, void *priv, struct v4l2_fmtdesc *f)
{
	return vidioc_enum_fmt(file_ctx(priv)->dev, f, MFC_FMT_ENC);
}

static int vidioc_enum_fmt_vid_out(struct file *file, void *priv, struct v4l2_fmtdesc *f)
{
	return vidioc_enum_fmt(file_ctx(priv)->dev, f, MFC_FMT_RAW);
}

static void raw_planes(const struct s5p_mfc_fmt *fmt, struct v4l2_pix_format_mplane *mp)
{
	unsigned int w = ALIGN(mp->width, 16), h = ALIGN(mp->height, 16);

	mp->num_planes = (u8)fmt->num_planes;
	mp->plane_fmt[0].bytesperline = w;
	mp->plane_fmt[0].sizeimage = w * h;
	for (unsigned int p = 1; p < fmt->num_planes; p++) {
		mp->plane_fmt[p].bytesperline = fmt->num_planes == 2 ? w : w / 2;
		mp->plane_fmt[p].sizeimage = fmt->num_planes == 2 ? w * h / 2 : w * h / 4;
	}
}

static int vidioc_try_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	struct v4l2_pix_format_mplane *mp = &f->fmt.pix_mp;
	unsigned int cpb = ctx->dev->variant->buf_size->cpb;

	if (!find_format(ctx->dev, mp->pixelformat, MFC_FMT_ENC)) {
		mfc_err("unsupported format for the destination\n");
		return -EINVAL;
	}
	mp->num_planes = 1;
	mp->field = V4L2_FIELD_NONE;
	if (!mp->plane_fmt[0].sizeimage || mp->plane_fmt[0].sizeimage > cpb)
		mp->plane_fmt[0].sizeimage = cpb;
	mp->plane_fmt[0].bytesperline = 0;
	return 0;
}

static int vidioc_try_fmt_out(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	struct v4l2_pix_format_mplane *mp = &f->fmt.pix_mp;
	const struct s5p_mfc_fmt *fmt = find_format(ctx->dev, mp->pixelformat, MFC_FMT_RAW);

	if (!fmt) {
		mfc_err("unsupported format for the source\n");
		return -EINVAL;
	}
	mp->field = V4L2_FIELD_NONE;
	mp->width = clamp(mp->width, 32u, 4096u);
	mp->height = clamp(mp->height, 32u, 4096u);
	raw_planes(fmt, mp);
	return 0;
}

static int vidioc_g_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	struct v4l2_pix_format_mplane *mp = &f->fmt.pix_mp;

	mp->pixelformat = ctx->dst_fmt->fourcc;
	mp->field = V4L2_FIELD_NONE;
	mp->num_planes = 1;
	mp->plane_fmt[0].sizeimage = (u32)ctx->enc_dst_buf_size;
	return 0;
}

static int vidioc_g_fmt_out(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	struct v4l2_pix_format_mplane *mp = &f->fmt.pix_mp;

	mp->pixelformat = ctx->src_fmt->fourcc;
	mp->width = ctx->img_width;
	mp->height = ctx->img_height;
	mp->field = V4L2_FIELD_NONE;
	raw_planes(ctx->src_fmt, mp);
	return 0;
}

static int vidioc_s_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	int ret = vidioc_try_fmt_cap(file, priv, f);

	if (ret)
		return ret;
	ctx->dst_fmt = find_format(ctx->dev, f->fmt.pix_mp.pixelformat, MFC_FMT_ENC);
	ctx->codec_mode = ctx->dst_fmt->codec_mode;
	ctx->enc_dst_buf_size = f->fmt.pix_mp.plane_fmt[0].sizeimage;
	return 0;
}

static int vidioc_s_fmt_out(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	int ret = vidioc_try_fmt_out(file, priv, f);

	if (ret)
		return ret;
	ctx->src_fmt = find_format(ctx->dev, f->fmt.pix_mp.pixelformat, MFC_FMT_RAW);
	ctx->img_width = f->fmt.pix_mp.width;
	ctx->img_height = f->fmt.pix_mp.height;
	return 0;
}

const struct v4l2_ioctl_ops s5p_mfc_enc_ioctl_ops = {
	.vidioc_querycap = vidioc_querycap,
	.vidioc_enum_fmt_vid_cap = vidioc_enum_fmt_vid_cap,
	.vidioc_enum_fmt_vid_out = vidioc_enum_fmt_vid_out,
	.vidioc_g_fmt_vid_cap_mplane = vidioc_g_fmt_cap,
	.vidioc_g_fmt_vid_out_mplane = vidioc_g_fmt_out,
	.vidioc_s_fmt_vid_cap_mplane = vidioc_s_fmt_cap,
	.vidioc_s_fmt_vid_out_mplane = vidioc_s_fmt_out,
	.vidioc_try_fmt_vid_cap_mplane = vidioc_try_fmt_cap,
	.vidioc_try_fmt_vid_out_mplane = vidioc_try_fmt_out,
};

int s5p_mfc_enc_ctx_init(struct s5p_mfc_ctx *ctx)
{
	ctx->inst_no = -1;
	ctx->src_fmt = find_format(ctx->dev, V4L2_PIX_FMT_NV12M, MFC_FMT_RAW);
	ctx->dst_fmt = find_format(ctx->dev, V4L2_PIX_FMT_H264, MFC_FMT_ENC);
	ctx->codec_mode = ctx->dst_fmt->codec_mode;
	ctx->img_width = 1280;
	ctx->img_height = 720;
	ctx->enc_dst_buf_size = ctx->dev->variant->buf_size->cpb;
	return 0;
}
