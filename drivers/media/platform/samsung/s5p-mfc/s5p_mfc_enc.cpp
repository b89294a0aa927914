// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Samsung MFC: the encoder node, which describes its formats: pictures on
 * the output queue, coded streams on the capture queue. It encodes nothing.
 */
#include <linux/kernel.h>

#include "s5p_mfc_common.h"

// Answers only the encoder's format calls, with raw pictures on the output queue and coded streams
// on the capture queue, using the shared helpers of the format file. Capture S_FMT fixes
// codec_mode and the coded buffer size, output S_FMT fixes the picture format and size, and G_FMT
// reads them back. Context init defaults to H264 from NV12M at 1280x720, with the variant's coded
// picture buffer size. No buffer, streaming or instance calls are wired into the ioctl table.
static int vidioc_enum_fmt_vid_cap(struct file *file, void *priv, struct v4l2_fmtdesc *f)
{
	return s5p_mfc_enum_fmt(file_ctx(priv)->dev, f, MFC_FMT_ENC);
}

static int vidioc_enum_fmt_vid_out(struct file *file, void *priv, struct v4l2_fmtdesc *f)
{
	return s5p_mfc_enum_fmt(file_ctx(priv)->dev, f, MFC_FMT_RAW);
}

static int vidioc_try_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	return s5p_mfc_try_coded_fmt(file_ctx(priv)->dev, &f->fmt.pix_mp, MFC_FMT_ENC, "destination");
}

static int vidioc_try_fmt_out(struct file *file, void *priv, struct v4l2_format *f)
{
	struct v4l2_pix_format_mplane *mp = &f->fmt.pix_mp;

	// Sizes are clamped to 32..4096 before the planes are laid out, so 5000x10 becomes 4096x32,
	// and the clamped values are written back into the format.
	return s5p_mfc_try_raw_fmt(file_ctx(priv)->dev, mp, clamp(mp->width, 32u, 4096u), clamp(mp->height, 32u, 4096u),
				   "source");
}

static int vidioc_g_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);

	s5p_mfc_coded_fmt(ctx->dst_fmt, ctx->enc_dst_buf_size, &f->fmt.pix_mp);
	return 0;
}

static int vidioc_g_fmt_out(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);

	s5p_mfc_raw_fmt(ctx->src_fmt, ctx->img_width, ctx->img_height, &f->fmt.pix_mp);
	return 0;
}

static int vidioc_s_fmt_cap(struct file *file, void *priv, struct v4l2_format *f)
{
	struct s5p_mfc_ctx *ctx = file_ctx(priv);
	int ret = vidioc_try_fmt_cap(file, priv, f);

	if (ret)
		return ret;
	ctx->dst_fmt = s5p_mfc_find_format(ctx->dev, f->fmt.pix_mp.pixelformat, MFC_FMT_ENC);
	// The encoder takes its codec from the capture (coded) format, the reverse of the decoder.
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
	ctx->src_fmt = s5p_mfc_find_format(ctx->dev, f->fmt.pix_mp.pixelformat, MFC_FMT_RAW);
	// These are the clamped sizes that the try wrote back.
	ctx->img_width = f->fmt.pix_mp.width;
	ctx->img_height = f->fmt.pix_mp.height;
	return 0;
}

const struct v4l2_ioctl_ops s5p_mfc_enc_ioctl_ops = {
	.vidioc_querycap = s5p_mfc_querycap,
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
	ctx->src_fmt = s5p_mfc_find_format(ctx->dev, V4L2_PIX_FMT_NV12M, MFC_FMT_RAW);
	ctx->dst_fmt = s5p_mfc_find_format(ctx->dev, V4L2_PIX_FMT_H264, MFC_FMT_ENC);
	ctx->codec_mode = ctx->dst_fmt->codec_mode;
	ctx->img_width = 1280;
	ctx->img_height = 720;
	ctx->enc_dst_buf_size = ctx->dev->variant->buf_size->cpb;
	return 0;
}
