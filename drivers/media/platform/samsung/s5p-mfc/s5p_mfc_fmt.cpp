// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Samsung MFC: the formats of both nodes and the format calls they share.
 * Raw pictures are the decoder's capture side and the encoder's output side.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <media/v4l2-dev.h>

#include "s5p_mfc_common.h"

// Holds the one table of formats that both nodes use, plus helpers that look up, enumerate and lay
// out formats from it. Each entry gives a fourcc, its codec mode, whether it is raw, decoder input
// or encoder output, its plane count, and a mask of hardware versions. A format exists on a device
// only when that mask shares a bit with the variant's version_bit. One fourcc may appear once per
// type, as H264 does for decoding and encoding, so every lookup matches on both fourcc and type.
// The try helpers check against the table and fill in the sizes, which the nodes' S_FMT calls then
// store.
static const struct s5p_mfc_fmt formats[] = {
	{V4L2_PIX_FMT_NV12MT_16X16, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 2, MFC_V6_BIT | MFC_V7_BIT},
	{V4L2_PIX_FMT_NV12MT, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 2, MFC_V6_BIT},
	{V4L2_PIX_FMT_NV12M, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 2, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_NV21M, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 2, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_YUV420M, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 3, MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_YVU420M, S5P_MFC_CODEC_NONE, MFC_FMT_RAW, 3, MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_H264, S5P_MFC_CODEC_H264_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_H264_MVC, S5P_MFC_CODEC_H264_MVC_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_H263, S5P_MFC_CODEC_H263_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_MPEG1, S5P_MFC_CODEC_MPEG2_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_MPEG2, S5P_MFC_CODEC_MPEG2_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_MPEG4, S5P_MFC_CODEC_MPEG4_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_XVID, S5P_MFC_CODEC_MPEG4_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_VC1_ANNEX_G, S5P_MFC_CODEC_VC1_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_VC1_ANNEX_L, S5P_MFC_CODEC_VC1RCV_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_VP8, S5P_MFC_CODEC_VP8_DEC, MFC_FMT_DEC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_HEVC, S5P_MFC_CODEC_HEVC_DEC, MFC_FMT_DEC, 1, MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_VP9, S5P_MFC_CODEC_VP9_DEC, MFC_FMT_DEC, 1, MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_H264, S5P_MFC_CODEC_H264_ENC, MFC_FMT_ENC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_MPEG4, S5P_MFC_CODEC_MPEG4_ENC, MFC_FMT_ENC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_H263, S5P_MFC_CODEC_H263_ENC, MFC_FMT_ENC, 1, MFC_V6PLUS_BITS},
	{V4L2_PIX_FMT_VP8, S5P_MFC_CODEC_VP8_ENC, MFC_FMT_ENC, 1, MFC_V7_BIT | MFC_V8_BIT | MFC_V12_BIT | MFC_V13_BIT},
	{V4L2_PIX_FMT_HEVC, S5P_MFC_CODEC_HEVC_ENC, MFC_FMT_ENC, 1, MFC_V12_BIT | MFC_V13_BIT},
};

const struct s5p_mfc_fmt *s5p_mfc_find_format(struct s5p_mfc_dev *dev, u32 fourcc, enum s5p_mfc_fmt_type type)
{
	// The first matching entry in table order wins; null means the fourcc is unknown for this type
	// or for this hardware version.
	for (const auto &f : formats)
		if (f.fourcc == fourcc && f.type == type && (f.versions & dev->variant->version_bit))
			return &f;
	return nullptr;
}

int s5p_mfc_querycap(struct file *file, void *priv, struct v4l2_capability *cap)
{
	strscpy(reinterpret_cast<char *>(cap->driver), S5P_MFC_NAME, sizeof(cap->driver));
	// The card name is the video device's own name, so each node reports itself.
	strscpy(reinterpret_cast<char *>(cap->card), video_devdata(file)->name, sizeof(cap->card));
	return 0;
}

int s5p_mfc_enum_fmt(struct s5p_mfc_dev *dev, struct v4l2_fmtdesc *f, enum s5p_mfc_fmt_type type)
{
	u32 j = 0;

	for (const auto &fmt : formats) {
		if (fmt.type != type || !(fmt.versions & dev->variant->version_bit))
			continue;
		// index counts only entries of the asked type that exist on this version, so skipped
		// entries leave no gaps; an index past the last match gives -EINVAL.
		if (j++ == f->index) {
			f->pixelformat = fmt.fourcc;
			// Only coded formats are flagged as compressed.
			if (type != MFC_FMT_RAW)
				f->flags = V4L2_FMT_FLAG_COMPRESSED;
			return 0;
		}
	}
	return -EINVAL;
}

/* A raw picture's planes: luma, then one or two chroma planes. */
void s5p_mfc_raw_fmt(const struct s5p_mfc_fmt *fmt, unsigned int width, unsigned int height,
		     struct v4l2_pix_format_mplane *mp)
{
	// Strides and sizes use width and height rounded up to 16, while the reported width and height
	// stay as asked. For 1920x1080, h becomes 1088 and the luma plane is 2088960 bytes; a
	// two-plane format adds one 1044480-byte plane with stride 1920, and a three-plane format adds
	// two 522240-byte planes with stride 960.
	unsigned int w = ALIGN(width, 16), h = ALIGN(height, 16);

	mp->pixelformat = fmt->fourcc;
	mp->width = width;
	mp->height = height;
	mp->field = V4L2_FIELD_NONE;
	mp->num_planes = (u8)fmt->num_planes;
	mp->plane_fmt[0].bytesperline = w;
	mp->plane_fmt[0].sizeimage = w * h;
	for (unsigned int p = 1; p < fmt->num_planes; p++) {
		mp->plane_fmt[p].bytesperline = fmt->num_planes == 2 ? w : w / 2;
		mp->plane_fmt[p].sizeimage = fmt->num_planes == 2 ? w * h / 2 : w * h / 4;
	}
}

/* A coded stream: one plane of `size` bytes. */
void s5p_mfc_coded_fmt(const struct s5p_mfc_fmt *fmt, size_t size, struct v4l2_pix_format_mplane *mp)
{
	mp->pixelformat = fmt->fourcc;
	mp->field = V4L2_FIELD_NONE;
	mp->num_planes = 1;
	mp->plane_fmt[0].sizeimage = (u32)size;
}

/* A coded stream's buffer holds at most one coded picture buffer; side names the queue for the error. */
int s5p_mfc_try_coded_fmt(struct s5p_mfc_dev *dev, struct v4l2_pix_format_mplane *mp, enum s5p_mfc_fmt_type type,
			  const char *side)
{
	unsigned int cpb = dev->variant->buf_size->cpb;

	if (!s5p_mfc_find_format(dev, mp->pixelformat, type)) {
		mfc_err("unsupported format for the %s\n", side);
		return -EINVAL;
	}
	mp->num_planes = 1;
	mp->field = V4L2_FIELD_NONE;
	// A size of zero, or one above the coded picture buffer, becomes the full buffer size; any
	// smaller non-zero size is kept.
	if (!mp->plane_fmt[0].sizeimage || mp->plane_fmt[0].sizeimage > cpb)
		mp->plane_fmt[0].sizeimage = cpb;
	// Coded data has no line stride, so it is reported as 0.
	mp->plane_fmt[0].bytesperline = 0;
	return 0;
}

/* A raw picture of the asked format at width x height. */
int s5p_mfc_try_raw_fmt(struct s5p_mfc_dev *dev, struct v4l2_pix_format_mplane *mp, unsigned int width,
			unsigned int height, const char *side)
{
	// Only the pixel format is checked here; the caller picks the size, so the decoder passes it
	// through and the encoder clamps it first.
	const struct s5p_mfc_fmt *fmt = s5p_mfc_find_format(dev, mp->pixelformat, MFC_FMT_RAW);

	if (!fmt) {
		mfc_err("unsupported format for the %s\n", side);
		return -EINVAL;
	}
	s5p_mfc_raw_fmt(fmt, width, height, mp);
	return 0;
}
