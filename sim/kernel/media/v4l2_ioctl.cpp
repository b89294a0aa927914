// video_ioctl2: copies the argument in and out, takes the node's lock, fills
// what the core fills (QUERYCAP's bus info and capabilities, ENUM_FMT's
// description, EXT_PIX_FORMAT), and calls the driver's handler.
#include <linux/string.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-dev.h>
#include <media/v4l2-device.h>
#include <media/v4l2-event.h>
#include <media/v4l2-fh.h>
#include <media/v4l2-ioctl.h>

#include "media_internal.h"

#include <cstring>
#include <vector>

namespace {

struct FormatName {
	u32 fourcc;
	const char *description;
};

// v4l2_format_description searches this table linearly; a fourcc not listed reads as "Unknown
// format".
const FormatName format_names[] = {
	{V4L2_PIX_FMT_SBGGR10, "10-bit Bayer BGBG/GRGR"},
	{V4L2_PIX_FMT_SGBRG10, "10-bit Bayer GBGB/RGRG"},
	{V4L2_PIX_FMT_SGRBG10, "10-bit Bayer GRGR/BGBG"},
	{V4L2_PIX_FMT_SRGGB10, "10-bit Bayer RGRG/GBGB"},
	{V4L2_PIX_FMT_SBGGR8, "8-bit Bayer BGBG/GRGR"},
	{V4L2_PIX_FMT_SGBRG8, "8-bit Bayer GBGB/RGRG"},
	{V4L2_PIX_FMT_SGRBG8, "8-bit Bayer GRGR/BGBG"},
	{V4L2_PIX_FMT_SRGGB8, "8-bit Bayer RGRG/GBGB"},
	{V4L2_PIX_FMT_NV12, "Y/UV 4:2:0"},
	{V4L2_PIX_FMT_YUYV, "YUYV 4:2:2"},
	{V4L2_PIX_FMT_NV12M, "Y/UV 4:2:0 (N-C)"},
	{V4L2_PIX_FMT_NV21M, "Y/VU 4:2:0 (N-C)"},
	{V4L2_PIX_FMT_YUV420M, "Planar YUV 4:2:0 (N-C)"},
	{V4L2_PIX_FMT_YVU420M, "Planar YVU 4:2:0 (N-C)"},
	{V4L2_PIX_FMT_NV12MT, "Y/UV 4:2:0 (64x32 MB, N-C)"},
	{V4L2_PIX_FMT_NV12MT_16X16, "Y/UV 4:2:0 (16x16 MB, N-C)"},
	{V4L2_PIX_FMT_H264, "H.264"},
	{V4L2_PIX_FMT_H264_MVC, "H.264 MVC"},
	{V4L2_PIX_FMT_H263, "H.263"},
	{V4L2_PIX_FMT_MPEG1, "MPEG-1 ES"},
	{V4L2_PIX_FMT_MPEG2, "MPEG-2 ES"},
	{V4L2_PIX_FMT_MPEG4, "MPEG-4 Part 2 ES"},
	{V4L2_PIX_FMT_XVID, "Xvid"},
	{V4L2_PIX_FMT_VC1_ANNEX_G, "VC-1 (SMPTE 412M Annex G)"},
	{V4L2_PIX_FMT_VC1_ANNEX_L, "VC-1 (SMPTE 412M Annex L)"},
	{V4L2_PIX_FMT_VP8, "VP8"},
	{V4L2_PIX_FMT_HEVC, "HEVC"},
	{V4L2_PIX_FMT_VP9, "VP9"},
};

// The value open stored in private_data; it is a v4l2_fh only when the node has USES_V4L2_FH set.
void *fh_of(struct file *file)
{
	return file->private_data;
}

// Everything after the documented pixel-format fields is cleared on the way
// in; without the magic in priv the extended fields are too.
void sanitize_pix(struct v4l2_format *f)
{
	// Only single-planar capture and output use fmt.pix; other types are left as the caller sent
	// them.
	if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE && f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
		return;
	struct v4l2_pix_format *pix = &f->fmt.pix;
	// For example, a caller that leaves priv at 0 gets flags and the colour fields zeroed, and
	// priv becomes the magic.
	if (pix->priv != V4L2_PIX_FMT_PRIV_MAGIC) {
		pix->priv = V4L2_PIX_FMT_PRIV_MAGIC;
		pix->flags = 0;
		pix->ycbcr_enc = 0;
		pix->quantization = 0;
		pix->xfer_func = 0;
	}
	// end is the byte just past xfer_func. The memset covers the rest of the whole fmt union, not
	// just pix.
	char *end = reinterpret_cast<char *>(&pix->xfer_func) + sizeof(pix->xfer_func);
	memset(end, 0, sizeof(f->fmt) - (size_t)(end - reinterpret_cast<char *>(&f->fmt)));
}

// A buffer type the node's capabilities allow.
bool type_allowed(struct video_device *vdev, u32 type)
{
	u32 caps = vdev->device_caps;
	// A memory-to-memory node passes both directions of its plane layout. Any type not listed is
	// refused.
	switch (type) {
	case V4L2_BUF_TYPE_VIDEO_CAPTURE:
		return caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_M2M);
	case V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE:
		return caps & (V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_VIDEO_M2M_MPLANE);
	case V4L2_BUF_TYPE_VIDEO_OUTPUT:
		return caps & (V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_M2M);
	case V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE:
		return caps & (V4L2_CAP_VIDEO_OUTPUT_MPLANE | V4L2_CAP_VIDEO_M2M_MPLANE);
	default:
		return false;
	}
}

using FmtOp = int (*)(struct file *, void *, struct v4l2_format *);

// The driver's G_FMT, S_FMT or TRY_FMT handler for the format's buffer type.
FmtOp fmt_op(const struct v4l2_ioctl_ops *ops, unsigned int cmd, u32 type)
{
	// Types without a case give null, which the caller turns into -EINVAL.
	switch (type) {
	case V4L2_BUF_TYPE_VIDEO_CAPTURE:
		// Any cmd other than G_FMT or S_FMT selects the TRY handler.
		return cmd == VIDIOC_G_FMT ? ops->vidioc_g_fmt_vid_cap
		       : cmd == VIDIOC_S_FMT ? ops->vidioc_s_fmt_vid_cap
					     : ops->vidioc_try_fmt_vid_cap;
	case V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE:
		return cmd == VIDIOC_G_FMT ? ops->vidioc_g_fmt_vid_cap_mplane
		       : cmd == VIDIOC_S_FMT ? ops->vidioc_s_fmt_vid_cap_mplane
					     : ops->vidioc_try_fmt_vid_cap_mplane;
	case V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE:
		return cmd == VIDIOC_G_FMT ? ops->vidioc_g_fmt_vid_out_mplane
		       : cmd == VIDIOC_S_FMT ? ops->vidioc_s_fmt_vid_out_mplane
					     : ops->vidioc_try_fmt_vid_out_mplane;
	default:
		return nullptr;
	}
}

// Reserved words of a multi-planar format are cleared on the way in.
void sanitize_pix_mp(struct v4l2_format *f)
{
	struct v4l2_pix_format_mplane *mp = &f->fmt.pix_mp;
	memset(mp->reserved, 0, sizeof(mp->reserved));
	for (auto &p : mp->plane_fmt)
		memset(p.reserved, 0, sizeof(p.reserved));
}

// Dispatches one ioctl on the kernel copy of its argument. vfh is null unless the node uses
// v4l2_fh, so event ioctls return -ENOTTY on such nodes. Controls use the handle's handler when it
// has one, and the node's otherwise.
long call(struct file *file, struct video_device *vdev, unsigned int cmd, void *arg)
{
	const struct v4l2_ioctl_ops *ops = vdev->ioctl_ops;
	void *fh = fh_of(file);
	bool uses_fh = vdev->flags & (1UL << V4L2_FL_USES_V4L2_FH);
	auto *vfh = uses_fh ? static_cast<struct v4l2_fh *>(fh) : nullptr;
	struct v4l2_ctrl_handler *hdl = vfh && vfh->ctrl_handler ? vfh->ctrl_handler : vdev->ctrl_handler;

	switch (cmd) {
	case VIDIOC_QUERYCAP: {
		auto *cap = static_cast<struct v4l2_capability *>(arg);
		// The struct is cleared and the core's fields are filled before the driver's hook, so the
		// driver may override them. EXT_PIX_FORMAT is ORed in afterwards, so a driver cannot drop
		// it. A node without querycap gets a cleared struct and -ENOTTY.
		memset(cap, 0, sizeof(*cap));
		if (!ops->vidioc_querycap)
			return -ENOTTY;
		cap->version = LINUX_VERSION_CODE;
		cap->device_caps = vdev->device_caps;
		cap->capabilities = vdev->device_caps | V4L2_CAP_DEVICE_CAPS;
		if (vdev->dev_parent)
			snprintf(reinterpret_cast<char *>(cap->bus_info), sizeof(cap->bus_info), "platform:%s",
				 dev_name(vdev->dev_parent));
		int ret = ops->vidioc_querycap(file, fh, cap);
		cap->capabilities |= V4L2_CAP_EXT_PIX_FORMAT;
		cap->device_caps |= V4L2_CAP_EXT_PIX_FORMAT;
		return ret;
	}
	case VIDIOC_ENUM_FMT: {
		auto *f = static_cast<struct v4l2_fmtdesc *>(arg);
		// Only index, type and mbus_code survive the clear. If the driver succeeds but leaves
		// description empty, the table text is used, e.g. NV12 gets "Y/UV 4:2:0".
		u32 index = f->index, type = f->type, code = f->mbus_code;
		memset(f, 0, sizeof(*f));
		f->index = index;
		f->type = type;
		f->mbus_code = code;
		// Output types use the vid_out hook and all other types the capture hook; type_allowed
		// then rejects types the node lacks.
		bool out = V4L2_TYPE_IS_OUTPUT(type);
		auto op = out ? ops->vidioc_enum_fmt_vid_out : ops->vidioc_enum_fmt_vid_cap;
		if (!type_allowed(vdev, type) || !op)
			return -EINVAL;
		int ret = op(file, fh, f);
		if (!ret && !f->description[0])
			strscpy(reinterpret_cast<char *>(f->description), v4l2_format_description(f->pixelformat),
				sizeof(f->description));
		return ret;
	}
	case VIDIOC_G_FMT:
	case VIDIOC_S_FMT:
	case VIDIOC_TRY_FMT: {
		auto *f = static_cast<struct v4l2_format *>(arg);
		FmtOp op = fmt_op(ops, cmd, f->type);
		if (!type_allowed(vdev, f->type) || !op)
			return -EINVAL;
		bool mplane = V4L2_TYPE_IS_MULTIPLANAR(f->type);
		// G_FMT starts from an all-zero format. S_FMT and TRY_FMT keep the caller's values but
		// clear the unknown fields first.
		if (cmd == VIDIOC_G_FMT)
			memset(&f->fmt, 0, sizeof(f->fmt));
		else if (mplane)
			sanitize_pix_mp(f);
		else
			sanitize_pix(f);
		int ret = op(file, fh, f);
		// Set on every single-planar reply, whether or not the driver failed.
		if (!mplane)
			f->fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
		return ret;
	}
	case VIDIOC_ENUM_FRAMESIZES: {
		auto *fs = static_cast<struct v4l2_frmsizeenum *>(arg);
		// Only index and pixel_format survive the clear. A driver without the hook gives -ENOTTY.
		u32 index = fs->index, fourcc = fs->pixel_format;
		memset(fs, 0, sizeof(*fs));
		fs->index = index;
		fs->pixel_format = fourcc;
		return ops->vidioc_enum_framesizes ? ops->vidioc_enum_framesizes(file, fh, fs) : -ENOTTY;
	}
	case VIDIOC_REQBUFS: {
		auto *p = static_cast<struct v4l2_requestbuffers *>(arg);
		return ops->vidioc_reqbufs ? ops->vidioc_reqbufs(file, fh, p) : -ENOTTY;
	}
	case VIDIOC_QUERYBUF:
		return ops->vidioc_querybuf ? ops->vidioc_querybuf(file, fh, static_cast<struct v4l2_buffer *>(arg))
					    : -ENOTTY;
	case VIDIOC_QBUF:
		return ops->vidioc_qbuf ? ops->vidioc_qbuf(file, fh, static_cast<struct v4l2_buffer *>(arg)) : -ENOTTY;
	case VIDIOC_DQBUF:
		return ops->vidioc_dqbuf ? ops->vidioc_dqbuf(file, fh, static_cast<struct v4l2_buffer *>(arg)) : -ENOTTY;
	case VIDIOC_PREPARE_BUF:
		return ops->vidioc_prepare_buf
			       ? ops->vidioc_prepare_buf(file, fh, static_cast<struct v4l2_buffer *>(arg))
			       : -ENOTTY;
	case VIDIOC_EXPBUF:
		return ops->vidioc_expbuf ? ops->vidioc_expbuf(file, fh, static_cast<struct v4l2_exportbuffer *>(arg))
					  : -ENOTTY;
	case VIDIOC_CREATE_BUFS: {
		auto *c = static_cast<struct v4l2_create_buffers *>(arg);
		if (!ops->vidioc_create_bufs)
			return -ENOTTY;
		// Only the embedded format is sanitised, and only when it is single-planar capture or
		// output.
		sanitize_pix(&c->format);
		return ops->vidioc_create_bufs(file, fh, c);
	}
	case VIDIOC_STREAMON:
	case VIDIOC_STREAMOFF: {
		// The argument is a single int holding the buffer type.
		auto type = static_cast<enum v4l2_buf_type>(*static_cast<int *>(arg));
		auto op = cmd == VIDIOC_STREAMON ? ops->vidioc_streamon : ops->vidioc_streamoff;
		return op ? op(file, fh, type) : -ENOTTY;
	}
	case VIDIOC_LOG_STATUS:
		return ops->vidioc_log_status ? ops->vidioc_log_status(file, fh) : -ENOTTY;
	case VIDIOC_SUBSCRIBE_EVENT:
		return ops->vidioc_subscribe_event && vfh
			       ? ops->vidioc_subscribe_event(vfh, static_cast<struct v4l2_event_subscription *>(arg))
			       : -ENOTTY;
	case VIDIOC_UNSUBSCRIBE_EVENT:
		return ops->vidioc_unsubscribe_event && vfh
			       ? ops->vidioc_unsubscribe_event(vfh,
							       static_cast<struct v4l2_event_subscription *>(arg))
			       : -ENOTTY;
	case VIDIOC_DQEVENT:
		if (!vfh)
			return -ENOTTY;
		// O_NONBLOCK on the file decides between -ENOENT and sleeping in v4l2_event_dequeue.
		return v4l2_event_dequeue(vfh, static_cast<struct v4l2_event *>(arg), file->f_flags & O_NONBLOCK);
	default: {
		// Commands not handled above go to control handling. When it returns -ENOIOCTLCMD, the
		// caller gets -ENOTTY.
		long ret = vesk::media::ctrl_ioctl(vfh, hdl, cmd, arg);
		return ret == -ENOIOCTLCMD ? -ENOTTY : ret;
	}
	}
}

} // namespace

// Never returns null; unlisted formats get a fixed fallback string.
const char *v4l2_format_description(u32 pixelformat)
{
	for (const auto &f : format_names)
		if (f.fourcc == pixelformat)
			return f.description;
	return "Unknown format";
}

// The argument's size and direction come from the cmd encoding. karg holds at least one byte, so
// data() is usable for commands without an argument. Write-direction commands are copied in before
// the call, and read-direction ones are copied out after it.
long video_ioctl2(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct video_device *vdev = video_devdata(file);
	size_t size = _IOC_SIZE(cmd);
	std::vector<unsigned char> karg(size ? size : 1);
	void __user *uarg = reinterpret_cast<void __user *>(arg);
	if ((_IOC_DIR(cmd) & _IOC_WRITE) && size && copy_from_user(karg.data(), uarg, size))
		return -EFAULT;
	// A multi-planar buffer's planes are an array of their own in user memory.
	bool buf_cmd = cmd == VIDIOC_QUERYBUF || cmd == VIDIOC_QBUF || cmd == VIDIOC_DQBUF ||
		       cmd == VIDIOC_PREPARE_BUF;
	auto *b = reinterpret_cast<struct v4l2_buffer *>(karg.data());
	struct v4l2_plane planes[VIDEO_MAX_PLANES] = {};
	struct v4l2_plane __user *uplanes = nullptr;
	u32 nplanes = 0;
	// For multi-planar buffer commands, length is the plane count. More than VIDEO_MAX_PLANES
	// gives -EINVAL; otherwise that many planes are copied to a local array and m.planes is
	// pointed at it for the driver. The user pointer is restored before copy-out.
	if (buf_cmd && V4L2_TYPE_IS_MULTIPLANAR(b->type)) {
		if (b->length > VIDEO_MAX_PLANES)
			return -EINVAL;
		uplanes = b->m.planes;
		nplanes = b->length;
		if (nplanes && copy_from_user(planes, uplanes, nplanes * sizeof(planes[0])))
			return -EFAULT;
		b->m.planes = planes;
	}
	long ret;
	// With a node lock, the call runs under it and only while the node is still registered, else
	// -ENODEV. An interrupted lock wait returns -ERESTARTSYS. Nodes without a lock are called
	// directly.
	if (vdev->lock) {
		if (mutex_lock_interruptible(vdev->lock))
			return -ERESTARTSYS;
		ret = video_is_registered(vdev) ? call(file, vdev, cmd, karg.data()) : -ENODEV;
		mutex_unlock(vdev->lock);
	} else {
		ret = call(file, vdev, cmd, karg.data());
	}
	// Buffer ioctls report their fields back even when they fail.
	bool always_out = cmd == VIDIOC_DQBUF || cmd == VIDIOC_QBUF || cmd == VIDIOC_QUERYBUF;
	// Planes are copied back whatever ret is. The user's planes pointer is put back so the
	// copied-out struct holds the caller's own address.
	if (uplanes) {
		if (nplanes && copy_to_user(uplanes, planes, nplanes * sizeof(planes[0])))
			return -EFAULT;
		b->m.planes = uplanes;
	}
	// The struct is copied back on success, on -ENOSPC, and always for QBUF, DQBUF and QUERYBUF.
	// Other failures leave user memory untouched. A failed copy-out replaces ret with -EFAULT.
	if ((ret == 0 || always_out || ret == -ENOSPC) && (_IOC_DIR(cmd) & _IOC_READ) && size &&
	    copy_to_user(uarg, karg.data(), size))
		return -EFAULT;
	return ret;
}
