// SPDX-License-Identifier: GPL-2.0
/*
 * Exynos 9820 MIPI CSI-2 receiver (CSIS) and write DMA (WDMA) behind a V4L2
 * capture node in a media-controller graph. One platform device per
 * receiver; the image sensor is bound through the device-tree graph.
 */
#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/pm_runtime.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timekeeping.h>
#include <linux/string.h>
#include <media/media-device.h>
#include <media/v4l2-async.h>
#include <media/v4l2-common.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-device.h>
#include <media/v4l2-event.h>
#include <media/v4l2-fwnode.h>
#include <media/v4l2-ioctl.h>
#include <media/v4l2-subdev.h>
#include <media/videobuf2-dma-contig.h>

/* CSIS registers */
#define CSIS_CTRL 0x004
// Cleared by csis_hw_stop and set last by csis_hw_start, after every other CSIS, WDMA and DMA top
// write.
#define CSIS_CTRL_ENABLE BIT(0)
// csis_hw_start sets this bit, then polls up to ten times, 10 us apart, for the hardware to clear
// it.
#define CSIS_CTRL_SW_RESET BIT(1)
// Holds the data lane count minus one. For example, 4 lanes write 3 here.
#define CSIS_CTRL_LANES_MASK GENMASK(9, 8)
#define CSIS_CTRL_11_10_MASK GENMASK(11, 10)
#define CSIS_CTRL_19_16 GENMASK(19, 16)
#define CSIS_CTRL_BIT21 BIT(21)
#define CSIS_INT_MSK0 0x010
#define CSIS_INT_SRC0 0x014
#define CSIS_INT_MSK1 0x018
#define CSIS_INT_SRC1 0x01c
#define CSIS_CH0_CFG 0x040
#define CSIS_CH0_RES 0x044
#define CSIS_CH1_CFG 0x050
#define CSIS_CH2_CFG 0x060
#define CSIS_CH3_CFG 0x070
#define CSIS_500 0x500
#define CSIS_DPHY 0x704
#define CSIS_DPHY_ON BIT(0)
#define CSIS_DPHY_LANES_MASK GENMASK(4, 1)

// The only CSIS source-0 bit that moves buffers. csis_irq rotates next into active on it.
#define CSIS_INT0_FRAME_START BIT(24)
// Equals CSIS_INT0_ERRORS plus CSIS_INT0_FRAME_START, so every error that csis_irq records is also
// unmasked.
#define CSIS_INT0_ENABLE 0x0101111f
#define CSIS_INT0_ERRORS 0x0001111f
#define CSIS_INT1_ENABLE 0x1100
#define CSIS_INT1_ERRORS 0x1100

/* WDMA registers */
#define WDMA_CTRL 0x000
#define WDMA_CTRL_CAPTURE 3
#define WDMA_004 0x004
#define WDMA_ADDR 0x010
#define WDMA_WIDTH 0x0a4
#define WDMA_0B0 0x0b0
#define WDMA_400 0x400
#define WDMA_INT_EN 0x404
#define WDMA_INT_SRC 0x408
#define WDMA_41C 0x41c
// Contains WDMA_INT_FRAME_DONE and every bit of WDMA_INT_ERRORS, the two sets that csis_dma_irq
// acts on.
#define WDMA_INT_ENABLE 0x01101110
#define WDMA_INT_FRAME_DONE BIT(8)
#define WDMA_INT_ERRORS 0x01101000

/* DMA top registers */
#define DMA_TOP_00 0x00
#define DMA_TOP_08 0x08
#define DMA_TOP_0C 0x0c
#define DMA_TOP_10 0x10
#define DMA_TOP_20 0x20

/* System register and PMU isolation */
#define SYSREG_PHY_CON 0x500
// Picks one word per receiver id. Id 2, for example, gives 0x414. Probe accepts ids 0 to 3 only.
#define SYSREG_CSIS_CTRL(id) (0x40c + 4 * (id))
#define PMU_ISO 0x000

/* D-PHY: the clock-lane block, then one block per data lane */
#define DPHY_LANE(n) (0x100 * ((n) + 1))
#define DPHY_SETTLE 0x30
#define DPHY_SETTLE_MASK GENMASK(8, 0)

// Shared by csis_adjust's clamp and the stepwise range in csis_enum_framesizes, so both report the
// same limits.
#define CSIS_MIN 64
#define CSIS_MAX 8192

// Pairs a V4L2 pixel format with the media bus code that the sensor must report for it.
// Enumeration, lookup and the check in csis_start_streaming go through this pairing.
struct csis_format {
	u32 fourcc;
	u32 code;
};

// Entry 0 is the fallback for any unknown fourcc in csis_adjust and the format each notifier
// complete starts from.
static const struct csis_format csis_formats[] = {
	{V4L2_PIX_FMT_SGRBG10, MEDIA_BUS_FMT_SGRBG10_1X10},
	{V4L2_PIX_FMT_SRGGB10, MEDIA_BUS_FMT_SRGGB10_1X10},
	{V4L2_PIX_FMT_SBGGR10, MEDIA_BUS_FMT_SBGGR10_1X10},
	{V4L2_PIX_FMT_SGBRG10, MEDIA_BUS_FMT_SGBRG10_1X10},
};

/*
 * One capture node's registration. A new one is made at every complete, so
 * that files still open on the node of an earlier binding keep theirs.
 */
struct csis_node {
	struct video_device vdev;
	struct media_pad pad;
	struct vb2_queue queue;
};

struct csis_dev {
	struct device *dev;
	// The receiver's own register windows, claimed by probe.
	u8 __iomem *csis;
	u8 __iomem *wdma;
	// The phy, dma_top, sysreg and pmu_iso windows are mapped by csis_map_shared without claiming
	// the region. Read-modify-writes on them go through csis_shared_update.
	u8 __iomem *phy;
	u8 __iomem *dma_top;
	u8 __iomem *sysreg;
	u8 __iomem *pmu_iso;
	struct clk_bulk_data *clks;
	int num_clks;
	u32 id;
	// Bit in SYSREG_PHY_CON that holds this receiver's PHY in or out of reset. Probe limits it to
	// 0 to 31 so that BIT() stays in range.
	u32 phy_reset_bit;
	bool dc_combo_phy;
	// Data lane count, 1 to 4, taken from the endpoint. It sets the CSIS lane fields, the number
	// of D-PHY lane blocks programmed, and the link-frequency divisor.
	u32 lanes;
	struct media_device mdev;
	struct v4l2_device v4l2_dev;
	struct v4l2_async_notifier notifier;
	// Set by bound and cleared by unbind. csis_start_streaming fails with -ENODEV while it is
	// null.
	struct v4l2_subdev *sensor;
	u32 sensor_pad;
	// Current capture node, or null between an unbind and the next complete. Files still open on
	// an older node keep that node's memory alive themselves.
	struct csis_node *node;
	struct media_pipeline pipe;
	struct mutex lock;
	// fmt and cfmt are always written together from csis_adjust or the complete defaults, so
	// cfmt->code matches fmt.pixelformat.
	struct v4l2_pix_format fmt;
	const struct csis_format *cfmt;
	/* Streaming: all below under slock. */
	spinlock_t slock;
	struct list_head queued;
	// Buffer whose address is already loaded into WDMA_ADDR. The next frame start makes it active.
	struct csis_buffer *next;
	// Buffer the WDMA is writing now. A frame done hands it back as written, and a second frame
	// start before that returns it as an error.
	struct csis_buffer *active;
	// Timestamp and sequence taken at the frame start that made the current buffer active.
	// csis_complete_active copies them into it.
	u64 frame_ts;
	u32 active_seq;
	// Counts every frame start while streaming, including those with no buffer. A dropped frame
	// therefore leaves a gap in the sequence numbers.
	u32 frame_count;
	// err_irqs counts interrupts that carried any error bit. The three masks gather every error
	// bit seen since the stream started. All are reported once at stop.
	u32 err_irqs;
	u32 csis_err0;
	u32 csis_err1;
	u32 wdma_err;
	// Both interrupt handlers test this under slock. While it is zero they never touch active or
	// next, so stop and the error paths can return buffers afterwards.
	u8 streaming;
};

struct csis_buffer {
	struct vb2_v4l2_buffer vb;
	struct list_head list;
};

/*
 * Words that the receivers share (the system register's PHY resets, the PMU
 * isolation, DMA top, the PHY words where windows overlap): every
 * read-modify-write there goes under this one lock.
 */
static DEFINE_SPINLOCK(csis_shared_lock);

// For words that other receivers also modify. The irqsave lock keeps one receiver's read and write
// from interleaving with another's, even from interrupt context.
static void csis_shared_update(u8 __iomem *reg, u32 clear, u32 set)
{
	unsigned long flags;
	spin_lock_irqsave(&csis_shared_lock, flags);
	writel((readl(reg) & ~clear) | set, reg);
	spin_unlock_irqrestore(&csis_shared_lock, flags);
}

// For this receiver's private registers only. The read and write are not atomic, so callers must
// not race on the same word.
static void csis_update(u8 __iomem *reg, u32 clear, u32 set)
{
	writel((readl(reg) & ~clear) | set, reg);
}

static struct csis_buffer *to_csis_buffer(struct vb2_v4l2_buffer *vbuf)
{
	return container_of(vbuf, struct csis_buffer, vb);
}

// Linear search over the four entries. Returns null for any fourcc not in the table.
static const struct csis_format *csis_find_format(u32 fourcc)
{
	for (const auto &f : csis_formats)
		if (f.fourcc == fourcc)
			return &f;
	return nullptr;
}

/* ---- formats ---- */

static const struct csis_format *csis_adjust(struct v4l2_pix_format *pix)
{
	// An unknown or zero fourcc gives null here and falls back to entry 0 below, so the result is
	// never null.
	const struct csis_format *cf = csis_find_format(pix->pixelformat);
	if (!cf || cf == &csis_formats[0])
		cf = &csis_formats[0];
	pix->pixelformat = cf->fourcc;
	/* Clamped first: rounding a size near 2^32 up would wrap it to nothing. */
	pix->width = ALIGN(clamp_val(pix->width, CSIS_MIN, CSIS_MAX), 8);
	pix->height = ALIGN(clamp_val(pix->height, CSIS_MIN, CSIS_MAX), 2);
	pix->field = V4L2_FIELD_NONE;
	pix->colorspace = V4L2_COLORSPACE_RAW;
	pix->ycbcr_enc = V4L2_YCBCR_ENC_601;
	pix->quantization = V4L2_QUANTIZATION_FULL_RANGE;
	pix->xfer_func = V4L2_XFER_FUNC_NONE;
	// Two bytes per 10-bit pixel with no padding. At 1928x1080 this gives 3856 bytes per line and
	// 4164480 bytes per image.
	pix->bytesperline = pix->width * 2;
	pix->sizeimage = pix->bytesperline * pix->height;
	return cf;
}

static int csis_querycap(struct file *file, void *fh, struct v4l2_capability *cap)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(video_drvdata(file));
	strscpy(reinterpret_cast<char *>(cap->driver), "lenspath", sizeof(cap->driver));
	snprintf(reinterpret_cast<char *>(cap->card), sizeof(cap->card), "Exynos9820 CSIS%u", csis->id);
	return 0;
}

static int csis_enum_fmt(struct file *file, void *fh, struct v4l2_fmtdesc *f)
{
	// With a bus code filter, only index 0 exists, and it maps to the single fourcc paired with
	// that code.
	if (f->mbus_code) {
		if (f->index)
			return -EINVAL;
		for (const auto &cf : csis_formats)
			if (cf.code == f->mbus_code) {
				f->pixelformat = cf.fourcc;
				return 0;
			}
		return -EINVAL;
	}
	if (f->index >= ARRAY_SIZE(csis_formats))
		return -EINVAL;
	f->pixelformat = csis_formats[f->index].fourcc;
	return 0;
}

static int csis_g_fmt(struct file *file, void *fh, struct v4l2_format *f)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(video_drvdata(file));
	f->fmt.pix = csis->fmt;
	return 0;
}

static int csis_try_fmt_vid_cap(struct file *file, void *fh, struct v4l2_format *f)
{
	csis_adjust(&f->fmt.pix);
	return 0;
}

static int csis_s_fmt(struct file *file, void *fh, struct v4l2_format *f)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(video_drvdata(file));
	// Buffers are sized from fmt.sizeimage, so a format change is refused once any buffers are
	// allocated. node is non-null here because the ioctl came through it.
	if (vb2_is_busy(&csis->node->queue))
		return -EBUSY;
	// The caller's format is adjusted in place, so the application sees exactly what is stored.
	csis->cfmt = csis_adjust(&f->fmt.pix);
	csis->fmt = f->fmt.pix;
	return 0;
}

static int csis_enum_framesizes(struct file *file, void *fh, struct v4l2_frmsizeenum *fsize)
{
	// The same stepwise range holds for every listed format. Unknown formats and nonzero indexes
	// end the enumeration.
	if (fsize->index || !csis_find_format(fsize->pixel_format))
		return -EINVAL;
	fsize->type = V4L2_FRMSIZE_TYPE_STEPWISE;
	fsize->stepwise.min_width = CSIS_MIN;
	fsize->stepwise.max_width = CSIS_MAX;
	fsize->stepwise.step_width = 8;
	fsize->stepwise.min_height = CSIS_MIN;
	fsize->stepwise.max_height = CSIS_MAX;
	fsize->stepwise.step_height = 2;
	return 0;
}

static const struct v4l2_ioctl_ops csis_ioctl_ops = {
	.vidioc_querycap = csis_querycap,
	.vidioc_enum_fmt_vid_cap = csis_enum_fmt,
	.vidioc_g_fmt_vid_cap = csis_g_fmt,
	.vidioc_s_fmt_vid_cap = csis_s_fmt,
	.vidioc_try_fmt_vid_cap = csis_try_fmt_vid_cap,
	.vidioc_enum_framesizes = csis_enum_framesizes,
	.vidioc_reqbufs = vb2_ioctl_reqbufs,
	.vidioc_querybuf = vb2_ioctl_querybuf,
	.vidioc_qbuf = vb2_ioctl_qbuf,
	.vidioc_expbuf = vb2_ioctl_expbuf,
	.vidioc_dqbuf = vb2_ioctl_dqbuf,
	.vidioc_create_bufs = vb2_ioctl_create_bufs,
	.vidioc_prepare_buf = vb2_ioctl_prepare_buf,
	.vidioc_streamon = vb2_ioctl_streamon,
	.vidioc_streamoff = vb2_ioctl_streamoff,
	.vidioc_subscribe_event = v4l2_ctrl_subscribe_event,
	.vidioc_unsubscribe_event = v4l2_event_unsubscribe,
};

static const struct v4l2_file_operations csis_fops = {
	.owner = THIS_MODULE,
	.poll = vb2_fop_poll,
	.unlocked_ioctl = video_ioctl2,
	.mmap = vb2_fop_mmap,
	.open = v4l2_fh_open,
	.release = vb2_fop_release,
};

/* The format is checked when streaming starts. */
static int csis_link_validate(struct media_link *link)
{
	return 0;
}

static const struct media_entity_operations csis_entity_ops = {
	.link_validate = csis_link_validate,
};

/* ---- streaming ---- */

static int csis_queue_setup(struct vb2_queue *q, unsigned int *num_buffers, unsigned int *num_planes,
			    unsigned int sizes[], struct device *alloc_devs[])
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(vb2_get_drv_priv(q));
	// For VIDIOC_CREATE_BUFS the caller proposes the size. Anything smaller than the current image
	// is refused, and larger is accepted.
	if (*num_planes)
		return sizes[0] < csis->fmt.sizeimage ? -EINVAL : 0;
	*num_planes = 1;
	sizes[0] = csis->fmt.sizeimage;
	return 0;
}

static int csis_buf_prepare(struct vb2_buffer *vb)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(vb2_get_drv_priv(vb->vb2_queue));
	unsigned long size = csis->fmt.sizeimage;
	dma_addr_t addr = vb2_dma_contig_plane_dma_addr(vb, 0);
	if (vb2_plane_size(vb, 0) < size)
		return -EINVAL;
	/* The WDMA takes a 32-bit address and must not wrap within the frame. */
	if (addr > U32_MAX || addr + size - 1 > U32_MAX)
		return -EINVAL;
	vb2_set_plane_payload(vb, 0, size);
	return 0;
}

static void csis_buf_queue(struct vb2_buffer *vb)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(vb2_get_drv_priv(vb->vb2_queue));
	struct csis_buffer *buf = to_csis_buffer(to_vb2_v4l2_buffer(vb));
	unsigned long flags;
	// The interrupt handler takes buffers off this list, so adding to it needs the irqsave lock.
	spin_lock_irqsave(&csis->slock, flags);
	list_add_tail(&buf->list, &csis->queued);
	spin_unlock_irqrestore(&csis->slock, flags);
}

// Hands back active, next and everything still queued with one state, then leaves all three empty.
// Callers clear streaming first, so the handlers cannot move buffers during the walk.
static void csis_return_buffers(struct csis_dev *csis, enum vb2_buffer_state state)
{
	unsigned long flags;
	spin_lock_irqsave(&csis->slock, flags);
	if (csis->active)
		vb2_buffer_done(&csis->active->vb.vb2_buf, state);
	if (csis->next)
		vb2_buffer_done(&csis->next->vb.vb2_buf, state);
	csis->active = nullptr;
	csis->next = nullptr;
	struct csis_buffer *buf, *tmp;
	list_for_each_entry_safe(buf, tmp, &csis->queued, list) {
		list_del(&buf->list);
		vb2_buffer_done(&buf->vb.vb2_buf, state);
	}
	spin_unlock_irqrestore(&csis->slock, flags);
}

// Maps per-lane Mbps to the D-PHY settle value. Example: 1900 Mbps is above 1810 and at most 2060,
// so it returns 10. csis_start_streaming only passes 1500 to 2999.
static u32 csis_settle(u32 mbps)
{
	if (mbps <= 1810)
		return 9;
	if (mbps <= 2060)
		return 10;
	if (mbps <= 2180)
		return 11;
	return 12;
}

// Order: the receiver is disabled first, then the WDMA and all interrupt masks, and after the
// sleep the PHY and its shared reset bit. The function may sleep, so it must not be called under
// slock.
static void csis_hw_stop(struct csis_dev *csis)
{
	csis_update(csis->csis + CSIS_CTRL, CSIS_CTRL_ENABLE, 0);
	writel(0, csis->wdma + WDMA_CTRL);
	writel(0, csis->wdma + WDMA_INT_EN);
	writel(0, csis->csis + CSIS_INT_MSK0);
	writel(0, csis->csis + CSIS_INT_MSK1);
	usleep_range(20000, 25000);
	writel(0, csis->csis + CSIS_DPHY);
	csis_shared_update(csis->sysreg + SYSREG_PHY_CON, BIT(csis->phy_reset_bit), 0);
}

// Requires the clocks to be on through runtime PM and first to be either zero or an address that
// passed csis_buf_prepare. A zero first leaves the WDMA idle until a frame start supplies next.
static void csis_hw_start(struct csis_dev *csis, u32 mbps, u32 settle, dma_addr_t first)
{
	u32 lanes = csis->lanes;

	csis_shared_update(csis->pmu_iso + PMU_ISO, 0, BIT(0));
	// The reset bit is cleared and then set, which pulses this receiver's PHY reset without
	// touching the other receivers' bits in the same word.
	csis_shared_update(csis->sysreg + SYSREG_PHY_CON, BIT(csis->phy_reset_bit), 0);
	csis_shared_update(csis->sysreg + SYSREG_PHY_CON, 0, BIT(csis->phy_reset_bit));
	writel(0, csis->sysreg + SYSREG_CSIS_CTRL(csis->id));

	writel(1, csis->phy + 0x00);
	writel(0x1450, csis->phy + 0x04);
	writel(4, csis->phy + 0x08);
	writel(0x9000, csis->phy + 0x0c);
	writel(5, csis->phy + 0x10);
	writel(0x600, csis->phy + 0x14);
	writel(0x301, csis->phy + 0x30);
	// Lane n's block is at 0x100 * (n + 1). The settle value and two other bits are
	// read-modify-written under the shared lock because neighbouring receivers' windows can
	// overlap here.
	for (u32 n = 0; n < lanes; n++) {
		u8 __iomem *lane = csis->phy + DPHY_LANE(n);
		writel(1, lane + 0x00);
		writel(0x1450, lane + 0x04);
		writel(4, lane + 0x08);
		writel(0x9000, lane + 0x0c);
		// The lane register value is chosen by rate. For example, 1800 Mbps writes 0x305 and 2400
		// Mbps writes 0x205.
		writel(mbps >= 2000 ? 0x205 : 0x305, lane + 0x10);
		writel(0x600, lane + 0x14);
		if (n < 3 && csis->dc_combo_phy)
			writel(0x40, lane + 0x24);
		csis_shared_update(lane + DPHY_SETTLE, DPHY_SETTLE_MASK, settle);
		writel(3, lane + 0x34);
		csis_shared_update(lane + 0x40, 0, BIT(0));
		writel(0x81a, lane + 0x50);
	}

	/* The reset bit clears itself; a receiver that keeps it is started anyway. */
	csis_update(csis->csis + CSIS_CTRL, 0, CSIS_CTRL_SW_RESET);
	for (int i = 0; i < 10 && (readl(csis->csis + CSIS_CTRL) & CSIS_CTRL_SW_RESET); i++)
		udelay(10);

	/* Status left from before the stream is cleared before its interrupts are on, or it counts as an error. */
	writel(0xffffffff, csis->csis + CSIS_INT_SRC0);
	writel(0xffffffff, csis->csis + CSIS_INT_SRC1);
	writel(CSIS_INT0_ENABLE, csis->csis + CSIS_INT_MSK0);
	writel(CSIS_INT1_ENABLE, csis->csis + CSIS_INT_MSK1);

	// Example: 4 lanes put 3 in CTRL bits 9:8 and 0xF << 1 = 0x1e in the DPHY lane enable bits
	// 4:1.
	csis_update(csis->csis + CSIS_CTRL, CSIS_CTRL_LANES_MASK, (lanes - 1) << 8);
	csis_update(csis->csis + CSIS_DPHY, CSIS_DPHY_LANES_MASK, ((1U << lanes) - 1) << 1);
	csis_update(csis->csis + CSIS_CTRL, CSIS_CTRL_11_10_MASK, 2U << 10);
	writel(1, csis->csis + CSIS_500);
	writel(0x10ac, csis->csis + CSIS_CH0_CFG);
	// Width goes in the low half and height in the high half. 1920x1080 writes 0x04380780.
	writel(csis->fmt.width | csis->fmt.height << 16, csis->csis + CSIS_CH0_RES);
	writel(0x10af, csis->csis + CSIS_CH1_CFG);
	writel(0x10af, csis->csis + CSIS_CH2_CFG);
	writel(0x10af, csis->csis + CSIS_CH3_CFG);

	writel(0, csis->wdma + WDMA_CTRL);
	writel(0, csis->wdma + WDMA_41C);
	writel(0, csis->wdma + WDMA_400);
	// Writing back the status just read acknowledges whatever the WDMA still held before its
	// interrupts are enabled.
	writel(readl(csis->wdma + WDMA_INT_SRC), csis->wdma + WDMA_INT_SRC);
	writel(WDMA_INT_ENABLE, csis->wdma + WDMA_INT_EN);
	writel(0, csis->wdma + WDMA_004);
	writel(csis->fmt.width, csis->wdma + WDMA_WIDTH);
	writel(1, csis->wdma + WDMA_0B0);
	// first was taken from queued and became next in csis_start_streaming. Loading it now lets the
	// first frame start rotate it into active.
	if (first) {
		writel((u32)first, csis->wdma + WDMA_ADDR);
		writel(WDMA_CTRL_CAPTURE, csis->wdma + WDMA_CTRL);
	} else {
		writel(0, csis->wdma + WDMA_CTRL);
	}

	writel(6, csis->dma_top + DMA_TOP_00);
	csis_shared_update(csis->dma_top + DMA_TOP_08, 0, BIT(1));
	writel(0x04800480, csis->dma_top + DMA_TOP_0C);
	writel(0, csis->dma_top + DMA_TOP_10);
	csis_shared_update(csis->dma_top + DMA_TOP_20, BIT(31), 0);

	csis_update(csis->csis + CSIS_CTRL, 0, CSIS_CTRL_19_16);
	csis_update(csis->csis + CSIS_CTRL, CSIS_CTRL_BIT21, 0);
	csis_update(csis->csis + CSIS_DPHY, 0, CSIS_DPHY_ON);
	// The receiver is enabled last, after the D-PHY, so no frame start arrives before both DMAs
	// are set up.
	csis_update(csis->csis + CSIS_CTRL, 0, CSIS_CTRL_ENABLE);
}

static int csis_start_streaming(struct vb2_queue *q, unsigned int count)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(vb2_get_drv_priv(q));
	struct v4l2_subdev *sensor = csis->sensor;
	struct v4l2_subdev_format sfmt = {};
	unsigned long flags;
	dma_addr_t first = 0;
	s64 freq;
	u32 mbps, settle;
	int ret;

	sfmt.which = V4L2_SUBDEV_FORMAT_ACTIVE;
	sfmt.pad = csis->sensor_pad;
	// The sensor's active format on the linked source pad must match the node's width, height and
	// bus code. This is the check that csis_link_validate leaves to stream start.
	ret = sensor ? v4l2_subdev_call_state_active(sensor, pad, get_fmt, &sfmt) : -ENODEV;
	if (ret)
		goto err_buffers;
	if (sfmt.format.width != csis->fmt.width || sfmt.format.height != csis->fmt.height ||
	    sfmt.format.code != csis->cfmt->code) {
		dev_dbg(csis->dev, "sensor %ux%u %#x, video node %ux%u %#x\n", sfmt.format.width,
			sfmt.format.height, sfmt.format.code, csis->fmt.width, csis->fmt.height, csis->cfmt->code);
		ret = -EPIPE;
		goto err_buffers;
	}

	// v4l2_get_link_freq uses the sensor's link-frequency control, or derives the frequency from
	// its pixel rate at 10 bits per pixel over 2 * lanes. The result is a clock frequency in Hz.
	freq = v4l2_get_link_freq(&sensor->entity.pads[csis->sensor_pad], 10, 2 * csis->lanes);
	if (freq < 0) {
		ret = (int)freq;
		goto err_buffers;
	}
	// The D-PHY transfers on both clock edges, so Mbps per lane is Hz * 2 / 1e6. Example:
	// 900000000 Hz gives 1800 Mbps.
	mbps = (u32)(freq / 500000);
	if (mbps < 1500 || mbps > 2999) {
		dev_err(csis->dev, "%u Mbps per lane is not supported\n", mbps);
		ret = -EINVAL;
		goto err_buffers;
	}
	settle = csis_settle(mbps);

	// The pipeline is started before the runtime PM get, and the error labels undo them in the
	// reverse order.
	ret = video_device_pipeline_start(&csis->node->vdev, &csis->pipe);
	if (ret)
		goto err_buffers;
	ret = pm_runtime_resume_and_get(csis->dev);
	if (ret)
		goto err_pipeline;

	// The ISRs may already run on stale status, so the counters and the first buffer are set up
	// under slock before streaming is set and the hardware is started.
	spin_lock_irqsave(&csis->slock, flags);
	csis->active = nullptr;
	csis->frame_count = 0;
	csis->err_irqs = 0;
	csis->csis_err0 = csis->csis_err1 = csis->wdma_err = 0;
	csis->next = list_first_entry_or_null(&csis->queued, struct csis_buffer, list);
	if (csis->next) {
		list_del(&csis->next->list);
		first = vb2_dma_contig_plane_dma_addr(&csis->next->vb.vb2_buf, 0);
	}
	csis->streaming = 1;
	spin_unlock_irqrestore(&csis->slock, flags);

	csis_hw_start(csis, mbps, settle, first);

	// The sensor starts transmitting only after the receiver is fully configured. If it fails,
	// streaming is dropped before csis_hw_stop so the ISRs stop moving buffers.
	ret = v4l2_subdev_call(csis->sensor, video, s_stream, 1);
	if (ret) {
		spin_lock_irqsave(&csis->slock, flags);
		csis->streaming = 0;
		spin_unlock_irqrestore(&csis->slock, flags);
		csis_hw_stop(csis);
		pm_runtime_put(csis->dev);
		goto err_pipeline;
	}
	dev_dbg(csis->dev, "streaming %ux%u at %u Mbps, settle %u\n", csis->fmt.width, csis->fmt.height, mbps,
		settle);
	return 0;

err_pipeline:
	video_device_pipeline_stop(&csis->node->vdev);
err_buffers:
	// vb2 requires a failed start to return every buffer it owns in the QUEUED state. Any buffer
	// placed in next is returned too.
	csis_return_buffers(csis, VB2_BUF_STATE_QUEUED);
	return ret;
}

static void csis_stop_streaming(struct vb2_queue *q)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(vb2_get_drv_priv(q));
	unsigned long flags;

	// The sensor is stopped before the receiver so the link goes quiet first. A sensor unbound
	// meanwhile is simply skipped.
	if (csis->sensor)
		v4l2_subdev_call(csis->sensor, video, s_stream, 0);
	spin_lock_irqsave(&csis->slock, flags);
	csis->streaming = 0;
	spin_unlock_irqrestore(&csis->slock, flags);
	csis_hw_stop(csis);
	// The counters are only reported when an error interrupt occurred. The stream does not fail
	// because of them.
	if (csis->err_irqs)
		dev_info(csis->dev, "%u frames, %u error interrupts (CSIS %#x %#x, DMA %#x)\n", csis->frame_count,
			 csis->err_irqs, csis->csis_err0, csis->csis_err1, csis->wdma_err);
	pm_runtime_put(csis->dev);
	video_device_pipeline_stop(&csis->node->vdev);
	// Buffers are returned only after the hardware is stopped and streaming is cleared, so the
	// WDMA no longer targets any of them.
	csis_return_buffers(csis, VB2_BUF_STATE_ERROR);
}

static const struct vb2_ops csis_vb2_ops = {
	.queue_setup = csis_queue_setup,
	.buf_prepare = csis_buf_prepare,
	.start_streaming = csis_start_streaming,
	.stop_streaming = csis_stop_streaming,
	.buf_queue = csis_buf_queue,
};

/* Gives the active buffer back as a written frame. */
static void csis_complete_active(struct csis_dev *csis)
{
	// active is cleared before the null check, so a second frame done with nothing active does
	// nothing.
	struct csis_buffer *buf = csis->active;
	csis->active = nullptr;
	if (!buf)
		return;
	buf->vb.vb2_buf.timestamp = csis->frame_ts;
	buf->vb.field = V4L2_FIELD_NONE;
	buf->vb.sequence = csis->active_seq;
	vb2_buffer_done(&buf->vb.vb2_buf, VB2_BUF_STATE_DONE);
}

// Acknowledges all CSIS status first, then updates buffer state and error counters under slock.
// Errors are recorded even while not streaming.
static irqreturn_t csis_irq(int irq, void *data)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(data);
	u32 st0 = readl(csis->csis + CSIS_INT_SRC0);
	u32 st1 = readl(csis->csis + CSIS_INT_SRC1);
	writel(st0, csis->csis + CSIS_INT_SRC0);
	writel(st1, csis->csis + CSIS_INT_SRC1);

	spin_lock(&csis->slock);
	if (csis->streaming && (st0 & CSIS_INT0_FRAME_START)) {
		/*
		 * A frame done still pending belongs to the active buffer: take it
		 * here, before that buffer is counted as lost.
		 */
		if (csis->active && (readl(csis->wdma + WDMA_INT_SRC) & WDMA_INT_FRAME_DONE)) {
			writel(WDMA_INT_FRAME_DONE, csis->wdma + WDMA_INT_SRC);
			csis_complete_active(csis);
		}
		// The WDMA never reported this buffer written before the next frame started, so it is
		// returned as an error with its own sequence number.
		if (csis->active) {
			csis->active->vb.sequence = csis->active_seq;
			vb2_buffer_done(&csis->active->vb.vb2_buf, VB2_BUF_STATE_ERROR);
		}
		// Rotation: next becomes active, and a fresh next is loaded for the following frame. With
		// no queued buffer, the WDMA is left idle, and the next frame start makes active null.
		csis->active = csis->next;
		csis->frame_ts = ktime_get_ns();
		csis->active_seq = csis->frame_count++;
		csis->next = list_first_entry_or_null(&csis->queued, struct csis_buffer, list);
		if (csis->next) {
			list_del(&csis->next->list);
			writel((u32)vb2_dma_contig_plane_dma_addr(&csis->next->vb.vb2_buf, 0), csis->wdma + WDMA_ADDR);
			writel(WDMA_CTRL_CAPTURE, csis->wdma + WDMA_CTRL);
		} else {
			writel(0, csis->wdma + WDMA_CTRL);
		}
	}
	csis->csis_err0 |= st0 & CSIS_INT0_ERRORS;
	csis->csis_err1 |= st1 & CSIS_INT1_ERRORS;
	if ((st0 & CSIS_INT0_ERRORS) || (st1 & CSIS_INT1_ERRORS))
		csis->err_irqs++;
	spin_unlock(&csis->slock);
	return IRQ_HANDLED;
}

// Acknowledges the WDMA status, then, only while streaming, records error bits and completes the
// active buffer on frame done.
static irqreturn_t csis_dma_irq(int irq, void *data)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(data);
	u32 st = readl(csis->wdma + WDMA_INT_SRC);
	writel(st, csis->wdma + WDMA_INT_SRC);

	spin_lock(&csis->slock);
	if (csis->streaming) {
		if (st & WDMA_INT_ERRORS) {
			csis->wdma_err |= st & WDMA_INT_ERRORS;
			csis->err_irqs++;
		}
		if (st & WDMA_INT_FRAME_DONE)
			csis_complete_active(csis);
	}
	spin_unlock(&csis->slock);
	return IRQ_HANDLED;
}

// Turns the clocks off with disable and unprepare, the reverse of csis_runtime_resume.
static int csis_runtime_suspend(struct device *dev)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(dev_get_drvdata(dev));
	clk_bulk_disable(csis->num_clks, csis->clks);
	clk_bulk_unprepare(csis->num_clks, csis->clks);
	return 0;
}

static int csis_runtime_resume(struct device *dev)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(dev_get_drvdata(dev));
	int ret = clk_bulk_prepare(csis->num_clks, csis->clks);
	if (ret)
		return ret;
	ret = clk_bulk_enable(csis->num_clks, csis->clks);
	// Undoes the prepare when enabling fails, so the clock counts stay balanced.
	if (ret)
		clk_bulk_unprepare(csis->num_clks, csis->clks);
	return ret;
}

static const struct dev_pm_ops csis_pm_ops = {
	SET_RUNTIME_PM_OPS(csis_runtime_suspend, csis_runtime_resume, nullptr)
};

/* ---- graph ---- */

static struct csis_dev *notifier_to_csis(struct v4l2_async_notifier *n)
{
	return container_of(n, struct csis_dev, notifier);
}

static int csis_notify_bound(struct v4l2_async_notifier *notifier, struct v4l2_subdev *sd,
			     struct v4l2_async_connection *asc)
{
	struct csis_dev *csis = notifier_to_csis(notifier);
	// Finds the sensor pad whose fwnode is the remote endpoint matched by the notifier. A sensor
	// without such a source pad fails the bind.
	int pad = media_entity_get_fwnode_pad(&sd->entity, asc->match.fwnode, MEDIA_PAD_FL_SOURCE);
	if (pad < 0)
		return pad;
	csis->sensor = sd;
	csis->sensor_pad = (u32)pad;
	return 0;
}

// Runs when the last reference to a node's video device goes, which may be long after unbind. Only
// then is the node's memory freed.
static void csis_node_release(struct video_device *vdev)
{
	kfree(container_of(vdev, struct csis_node, vdev));
}

// Builds a fresh node on each complete, resets the format to the 1920x1080 default, registers the
// node, links it to the sensor, and registers the media device the first time.
static int csis_notify_complete(struct v4l2_async_notifier *notifier)
{
	struct csis_dev *csis = notifier_to_csis(notifier);
	struct csis_node *node;
	struct video_device *vdev;
	struct vb2_queue *q;
	int ret;

	node = static_cast<struct csis_node *>(kzalloc(sizeof(*node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;

	csis->cfmt = &csis_formats[0];
	csis->fmt = {};
	csis->fmt.width = 1920;
	csis->fmt.height = 1080;
	csis->fmt.pixelformat = csis->cfmt->fourcc;
	csis->fmt.field = V4L2_FIELD_NONE;
	// 1920 pixels * 2 bytes. These values match what csis_adjust would produce for the same
	// request.
	csis->fmt.bytesperline = 3840;
	csis->fmt.sizeimage = 3840 * 1080;
	csis->fmt.colorspace = V4L2_COLORSPACE_RAW;
	csis->fmt.ycbcr_enc = V4L2_YCBCR_ENC_601;
	csis->fmt.quantization = V4L2_QUANTIZATION_FULL_RANGE;
	csis->fmt.xfer_func = V4L2_XFER_FUNC_NONE;

	q = &node->queue;
	q->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	q->io_modes = VB2_MMAP | VB2_DMABUF;
	q->mem_ops = &vb2_dma_contig_memops;
	q->dev = csis->dev;
	q->ops = &csis_vb2_ops;
	q->drv_priv = csis;
	q->buf_struct_size = sizeof(struct csis_buffer);
	q->timestamp_flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
	// vb2 calls start_streaming only once at least one buffer is queued, so the first frame
	// normally has a buffer.
	q->min_queued_buffers = 1;
	q->lock = &csis->lock;
	ret = vb2_queue_init(q);
	if (ret) {
		kfree(node);
		return ret;
	}

	vdev = &node->vdev;
	snprintf(vdev->name, sizeof(vdev->name), "lenspath%u", csis->id);
	vdev->vfl_dir = VFL_DIR_RX;
	vdev->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_IO_MC;
	vdev->fops = &csis_fops;
	vdev->ioctl_ops = &csis_ioctl_ops;
	vdev->v4l2_dev = &csis->v4l2_dev;
	vdev->queue = q;
	vdev->lock = &csis->lock;
	vdev->release = csis_node_release;
	vdev->entity.ops = &csis_entity_ops;
	node->pad.flags = MEDIA_PAD_FL_SINK | MEDIA_PAD_FL_MUST_CONNECT;
	ret = media_entity_pads_init(&vdev->entity, 1, &node->pad);
	// The node is not yet registered on these two paths, so it is freed directly. After
	// registration only its release may free it.
	if (ret) {
		kfree(node);
		return ret;
	}
	video_set_drvdata(vdev, csis);
	ret = video_register_device(vdev, VFL_TYPE_VIDEO, -1);
	if (ret) {
		kfree(node);
		return ret;
	}
	csis->node = node;

	ret = media_create_pad_link(&csis->sensor->entity, (u16)csis->sensor_pad, &vdev->entity, 0,
				    MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE);
	if (!ret)
		ret = v4l2_device_register_subdev_nodes(&csis->v4l2_dev);
	if (!ret && !media_device_is_registered(&csis->mdev))
		ret = media_device_register(&csis->mdev);
	// After registration the node is freed through csis_node_release, not directly. node is
	// cleared first so that no later caller uses it.
	if (ret) {
		csis->node = nullptr;
		video_unregister_device(vdev);
		return ret;
	}
	dev_info(csis->dev, "%s on %u lanes\n", csis->sensor->name, csis->lanes);
	return 0;
}

// Unregisters the node, stopping any stream through vb2. Its memory stays with the open files, so
// only the pointer is dropped here.
static void csis_notify_unbind(struct v4l2_async_notifier *notifier, struct v4l2_subdev *sd,
			       struct v4l2_async_connection *asc)
{
	struct csis_dev *csis = notifier_to_csis(notifier);
	if (csis->node && video_is_registered(&csis->node->vdev))
		vb2_video_unregister_device(&csis->node->vdev);
	csis->node = nullptr;
	csis->sensor = nullptr;
}

static const struct v4l2_async_notifier_operations csis_notify_ops = {
	.bound = csis_notify_bound,
	.complete = csis_notify_complete,
	.unbind = csis_notify_unbind,
};

// Reads the first endpoint of port 0 as a CSI-2 D-PHY bus, takes its data lane count, and queues
// the remote sensor on the notifier. The endpoint reference is dropped on every path.
static int csis_parse_endpoint(struct csis_dev *csis)
{
	struct device *dev = csis->dev;
	struct v4l2_fwnode_endpoint vep = {};
	struct v4l2_async_connection *asc;
	struct fwnode_handle *ep;
	int ret;

	v4l2_async_nf_init(&csis->notifier, &csis->v4l2_dev);
	ep = fwnode_graph_get_endpoint_by_id(dev_fwnode(dev), 0, 0, FWNODE_GRAPH_ENDPOINT_NEXT);
	if (!ep)
		return dev_err_probe(dev, -ENODEV, "no endpoint\n");
	vep.bus_type = V4L2_MBUS_CSI2_DPHY;
	ret = v4l2_fwnode_endpoint_parse(ep, &vep);
	if (ret) {
		fwnode_handle_put(ep);
		return dev_err_probe(dev, ret, "bad endpoint\n");
	}
	csis->lanes = vep.bus.mipi_csi2.num_data_lanes;
	// The lane count must be 1 to 4, which is the width of the four-bit lane enable field and of
	// the lane blocks that csis_hw_start programs.
	if (csis->lanes < 1 || csis->lanes > 4) {
		fwnode_handle_put(ep);
		return dev_err_probe(dev, -EINVAL, "%u lanes\n", csis->lanes);
	}
	asc = v4l2_async_nf_add_fwnode_remote(&csis->notifier, ep, struct v4l2_async_connection);
	fwnode_handle_put(ep);
	if (IS_ERR(asc))
		return (int)PTR_ERR(asc);
	csis->notifier.ops = &csis_notify_ops;
	return 0;
}

/* ---- device ---- */

static void csis_v4l2_release(struct v4l2_device *v4l2_dev)
{
	struct csis_dev *csis = container_of(v4l2_dev, struct csis_dev, v4l2_dev);
	mutex_destroy(&csis->lock);
	kfree(csis);
}

/*
 * The state lives until the last file on its nodes is closed: the nodes hold
 * the V4L2 device, whose release frees it.
 */
static void csis_put(void *data)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(data);
	// A zero count means v4l2_device_register never ran, because probe failed before it, so
	// nothing else holds a reference and the state is freed now.
	if (kref_read(&csis->v4l2_dev.ref))
		v4l2_device_put(&csis->v4l2_dev);
	else
		csis_v4l2_release(&csis->v4l2_dev);
}

// Records -ENODEV or -ENOMEM in *err only on failure, so one err can gather the result of several
// calls. Returns null on failure.
static u8 __iomem *csis_map_shared(struct platform_device *pdev, const char *name, int *err)
{
	struct resource *res = platform_get_resource_byname(pdev, IORESOURCE_MEM, name);
	u8 __iomem *base;
	if (!res) {
		*err = -ENODEV;
		return nullptr;
	}
	/* Other receivers map the same block: the region is not claimed. */
	base = static_cast<u8 __iomem *>(devm_ioremap(&pdev->dev, res->start, resource_size(res)));
	if (!base)
		*err = -ENOMEM;
	return base;
}

static int csis_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct csis_dev *csis;
	int ret = 0, irq;

	// The state is freed through csis_put or the V4L2 release, not by devm, so it survives until
	// the last open file is closed.
	csis = static_cast<struct csis_dev *>(kzalloc(sizeof(*csis), GFP_KERNEL));
	if (!csis)
		return -ENOMEM;
	csis->dev = dev;
	mutex_init(&csis->lock);
	spin_lock_init(&csis->slock);
	INIT_LIST_HEAD(&csis->queued);
	csis->v4l2_dev.release = csis_v4l2_release;
	// Registered before anything else, so this devm action runs last on removal and on every
	// failed probe. If adding it fails, csis_put runs at once and frees the state.
	ret = devm_add_action_or_reset(dev, csis_put, csis);
	if (ret)
		return ret;

	// The id indexes SYSREG_CSIS_CTRL and names the node. Both properties are required.
	if (device_property_read_u32(dev, "samsung,csis-id", &csis->id) || csis->id > 3 ||
	    device_property_read_u32(dev, "samsung,phy-reset-bit", &csis->phy_reset_bit) ||
	    csis->phy_reset_bit > 31)
		return dev_err_probe(dev, -EINVAL, "samsung,csis-id / samsung,phy-reset-bit\n");
	csis->dc_combo_phy = device_property_read_bool(dev, "samsung,dc-combo-phy");

	csis->csis = static_cast<u8 __iomem *>(devm_platform_ioremap_resource_byname(pdev, "csis"));
	if (IS_ERR(csis->csis))
		return (int)PTR_ERR(csis->csis);
	csis->wdma = static_cast<u8 __iomem *>(devm_platform_ioremap_resource_byname(pdev, "wdma"));
	if (IS_ERR(csis->wdma))
		return (int)PTR_ERR(csis->wdma);

	// All four are attempted before checking, so ret reflects any failure among them.
	csis->phy = csis_map_shared(pdev, "phy", &ret);
	csis->dma_top = csis_map_shared(pdev, "dma-top", &ret);
	csis->sysreg = csis_map_shared(pdev, "sysreg", &ret);
	csis->pmu_iso = csis_map_shared(pdev, "pmu-iso", &ret);
	if (ret)
		return dev_err_probe(dev, -ENODEV, "phy / dma-top / sysreg / pmu-iso\n");

	csis->num_clks = devm_clk_bulk_get_all(dev, &csis->clks);
	if (csis->num_clks < 0)
		return dev_err_probe(dev, csis->num_clks, "clocks\n");

	// Both handlers get csis as their cookie and are devm-managed, so they are freed during
	// teardown before csis_put.
	irq = platform_get_irq_byname(pdev, "csis");
	if (irq < 0)
		return irq;
	ret = devm_request_irq(dev, irq, csis_irq, 0, dev_name(dev), csis);
	if (ret)
		return ret;
	irq = platform_get_irq_byname(pdev, "dma");
	if (irq < 0)
		return irq;
	ret = devm_request_irq(dev, irq, csis_dma_irq, 0, dev_name(dev), csis);
	if (ret)
		return ret;

	// Keeps MMAP buffers below 4 GiB, because WDMA_ADDR takes 32 bits. csis_buf_prepare still
	// checks every address.
	dma_set_mask(dev, DMA_BIT_MASK(32));
	dma_set_coherent_mask(dev, DMA_BIT_MASK(32));

	csis->mdev.dev = dev;
	strscpy(csis->mdev.model, "Exynos9820 CSIS", sizeof(csis->mdev.model));
	snprintf(csis->mdev.bus_info, sizeof(csis->mdev.bus_info), "platform:%s", dev_name(dev));
	media_device_init(&csis->mdev);
	csis->v4l2_dev.mdev = &csis->mdev;
	// Takes the first reference on v4l2_dev. From here, csis_put drops it instead of freeing
	// directly.
	ret = v4l2_device_register(dev, &csis->v4l2_dev);
	if (ret) {
		media_device_cleanup(&csis->mdev);
		return ret;
	}

	platform_set_drvdata(pdev, csis);
	pm_runtime_enable(dev);

	// The notifier is initialised inside csis_parse_endpoint, so the error path can clean it up
	// whether parsing failed early or registration failed.
	ret = csis_parse_endpoint(csis);
	if (ret)
		goto err_pm;
	ret = v4l2_async_nf_register(&csis->notifier);
	if (ret) {
		v4l2_async_nf_cleanup(&csis->notifier);
		goto err_pm;
	}
	return 0;

err_pm:
	v4l2_async_nf_cleanup(&csis->notifier);
	pm_runtime_disable(dev);
	v4l2_device_unregister(&csis->v4l2_dev);
	media_device_cleanup(&csis->mdev);
	return ret;
}

static void csis_remove(struct platform_device *pdev)
{
	struct csis_dev *csis = static_cast<struct csis_dev *>(platform_get_drvdata(pdev));

	// Unregistering the notifier triggers csis_notify_unbind for a bound sensor, so the node is
	// usually already gone when the check below runs.
	v4l2_async_nf_unregister(&csis->notifier);
	v4l2_async_nf_cleanup(&csis->notifier);
	media_device_unregister(&csis->mdev);
	if (csis->node && video_is_registered(&csis->node->vdev))
		vb2_video_unregister_device(&csis->node->vdev);
	csis->node = nullptr;
	// Drops nothing that csis_put needs. Its put of v4l2_dev runs after this function returns.
	v4l2_device_unregister(&csis->v4l2_dev);
	media_device_cleanup(&csis->mdev);
	pm_runtime_disable(&pdev->dev);
	/* A stop just before leaves the idle pending: the clocks go off here. */
	if (!pm_runtime_status_suspended(&pdev->dev)) {
		csis_runtime_suspend(&pdev->dev);
		pm_runtime_set_suspended(&pdev->dev);
	}
}

// One compatible string per receiver instance. The receiver's id and reset bit come from
// properties, not from the match data.
static const struct of_device_id csis_of_match[] = {
	{.compatible = "samsung,lenspath"},
	{},
};
MODULE_DEVICE_TABLE(of, csis_of_match);

static struct platform_driver csis_driver = {
	.probe = csis_probe,
	.remove = csis_remove,
	.driver =
		{
			.name = "lenspath",
			.of_match_table = csis_of_match,
			.pm = &csis_pm_ops,
		},
};
module_platform_driver(csis_driver);

MODULE_DESCRIPTION("Exynos 9820 MIPI CSI-2 receiver and write DMA");
MODULE_LICENSE("GPL");
