/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * Samsung MFC (Multi Format Codec): what the driver's files share, the
 * device and context records, the variant data and the error print.
 */
#pragma once

#include <linux/clk.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/sizes.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <media/v4l2-ctrls.h>
#include <media/v4l2-device.h>
#include <media/v4l2-fh.h>
#include <media/v4l2-ioctl.h>
#include <media/videobuf2-v4l2.h>

#define S5P_MFC_NAME "s5p-mfc"
#define S5P_MFC_DEC_NAME "s5p-mfc-dec"
#define S5P_MFC_ENC_NAME "s5p-mfc-enc"

/* Bounds dev->ctx[] and therefore the number of decoders open at once. */
#define MFC_NUM_CONTEXTS 4
/* Each wait for the hardware or for a reply gives up after this many milliseconds. */
#define MFC_INT_TIMEOUT 2000 /* ms */
/* Capture buffers' mmap offsets start here, output buffers' at 0. */
#define DST_QUEUE_OFF_BASE (1U << 30)
/* Without an IOMMU a pool at bus address 0 keeps its first 128 KiB unused. */
#define MFC_BASE_RESERVED SZ_128K
/* The IOVA where version 13 expects the pool. A pool placed elsewhere only draws a warning. */
#define MFC_V13_WINDOW_START 0x10000000

/* Version bits of the format tables. */
#define MFC_V6_BIT BIT(1)
#define MFC_V7_BIT BIT(2)
#define MFC_V8_BIT BIT(3)
#define MFC_V12_BIT BIT(7)
#define MFC_V13_BIT BIT(8)
/* All the version bits above, combined in one mask. */
#define MFC_V6PLUS_BITS (MFC_V6_BIT | MFC_V7_BIT | MFC_V8_BIT | MFC_V12_BIT | MFC_V13_BIT)

/* Decided only by the variant's version number: 0xD0 and above. */
#define IS_MFCV13_PLUS(dev) ((dev)->variant->version >= 0xD0)

/* The driver's error print: function name and line first. */
#define mfc_err(fmt, ...) printk(KERN_ERR "%s:%d: " fmt, __func__, __LINE__, ##__VA_ARGS__)
/* Goes through pr_debug, so it prints only when debug output is enabled. */
#define mfc_debug(fmt, ...) pr_debug("%s:%d: " fmt, __func__, __LINE__, ##__VA_ARGS__)

enum s5p_mfc_fmt_type {
	MFC_FMT_DEC,
	MFC_FMT_ENC,
	MFC_FMT_RAW,
};

enum s5p_mfc_inst_type {
	MFCINST_INVALID,
	MFCINST_DECODER,
	MFCINST_ENCODER,
};

/* INIT at open, GOT_INST once the firmware gives an instance, HEAD_PARSED after a sequence reply,
   RETURN_INST while closing, and FREE after the close. ERROR follows a failed header parse. */
enum s5p_mfc_inst_state {
	MFCINST_FREE = 0,
	MFCINST_INIT,
	MFCINST_GOT_INST,
	MFCINST_HEAD_PARSED,
	MFCINST_RETURN_INST,
	MFCINST_ERROR,
};

/* Codec modes, as the firmware's codec-type word gives them. */
enum s5p_mfc_codec_mode {
	S5P_MFC_CODEC_NONE = -1,
	S5P_MFC_CODEC_H264_DEC = 0,
	S5P_MFC_CODEC_H264_MVC_DEC = 1,
	S5P_MFC_CODEC_MPEG4_DEC = 2,
	S5P_MFC_CODEC_FIMV1_DEC = 3,
	S5P_MFC_CODEC_FIMV2_DEC = 4,
	S5P_MFC_CODEC_FIMV3_DEC = 5,
	S5P_MFC_CODEC_FIMV4_DEC = 6,
	S5P_MFC_CODEC_H263_DEC = 7,
	S5P_MFC_CODEC_VC1RCV_DEC = 8,
	S5P_MFC_CODEC_VC1_DEC = 9,
	S5P_MFC_CODEC_MPEG2_DEC = 10,
	S5P_MFC_CODEC_VP8_DEC = 11,
	S5P_MFC_CODEC_HEVC_DEC = 17,
	S5P_MFC_CODEC_VP9_DEC = 18,
	S5P_MFC_CODEC_H264_ENC = 20,
	S5P_MFC_CODEC_MPEG4_ENC = 22,
	S5P_MFC_CODEC_H263_ENC = 23,
	S5P_MFC_CODEC_VP8_ENC = 25,
	S5P_MFC_CODEC_HEVC_ENC = 26,
};

/* Sizes in bytes. The pool allocator rounds each one up to whole pages. */
struct s5p_mfc_buf_size_v6 {
	unsigned int dev_ctx;
	unsigned int h264_dec_ctx;
	unsigned int other_dec_ctx;
	unsigned int h264_enc_ctx;
	unsigned int hevc_enc_ctx;
	unsigned int other_enc_ctx;
};

struct s5p_mfc_buf_size {
	/* The most firmware the loader accepts; a larger blob is rejected. */
	unsigned int fw;
	unsigned int cpb;
	const struct s5p_mfc_buf_size_v6 *priv;
};

#define MFC_MAX_CLOCKS 4

struct s5p_mfc_variant {
	unsigned int version;
	unsigned int port_num;
	u32 version_bit;
	const struct s5p_mfc_buf_size *buf_size;
	const char *fw_name[2];
	const char *clk_names[MFC_MAX_CLOCKS];
	int num_clocks;
	bool use_clock_gating;
};

struct s5p_mfc_fmt {
	u32 fourcc;
	int codec_mode;
	enum s5p_mfc_fmt_type type;
	u32 num_planes;
	/* Holds MFC_V*_BIT flags for the versions that offer the format. */
	u32 versions;
};

/* A piece of the firmware pool. */
struct s5p_mfc_priv_buf {
	/* Byte offset from the pool start; virt and dma are the pool bases plus this offset. A size of
	   0 means nothing is allocated. */
	unsigned long ofs;
	void *virt;
	dma_addr_t dma;
	size_t size;
};

struct s5p_mfc_buf {
	struct vb2_v4l2_buffer b; /* first: videobuf2 allocates the record */
	struct list_head list;
};

struct s5p_mfc_ctx;

struct s5p_mfc_dev {
	struct v4l2_device v4l2_dev;
	struct video_device *vfd_dec;
	struct video_device *vfd_enc;
	struct platform_device *plat_dev;
	struct device *mem_dev;
	void __iomem *regs_base;
	int irq;
	struct mutex mfc_mutex;
	spinlock_t irqlock;
	wait_queue_head_t queue;
	/* The reply slot for device-level commands. The interrupt handler fills it and
	   s5p_mfc_wait_for_done_dev consumes it. */
	int int_cond;
	int int_type;
	unsigned int int_err;
	const struct s5p_mfc_variant *variant;
	struct clk *clock;
	int num_inst;
	/* Indexed by ctx->num; only decoders occupy slots. */
	struct s5p_mfc_ctx *ctx[MFC_NUM_CONTEXTS];
	/* The slot of the context whose command is in flight, or -1. */
	int curr_ctx;
	/* Bit 0 is set while a context command holds the hardware. A reply or a context timeout clears
	   it. */
	unsigned long hw_lock;

	/* The pool the firmware and the context buffers are carved from. */
	void *mem_virt;
	dma_addr_t mem_base;
	size_t mem_size;
	u8 *mem_map; /* one byte per page: in use */
	dma_addr_t dma_base[2];
	struct s5p_mfc_priv_buf fw_buf;
	struct s5p_mfc_priv_buf ctx_buf;
	/* Set once the blob has been copied. Resets leave it set, so later first opens skip the
	   request. */
	bool fw_get_done;
	unsigned int fw_ver;
	bool gone; /* unbound with files open: their release leaves the hardware alone */
};

static inline void mfc_write(struct s5p_mfc_dev *dev, u32 val, u32 reg)
{
	/* Registers are addressed by byte offset from the mapped base. */
	writel(val, (u8 __iomem *)dev->regs_base + reg);
}

static inline u32 mfc_read(struct s5p_mfc_dev *dev, u32 reg)
{
	return readl((u8 __iomem *)dev->regs_base + reg);
}

struct s5p_mfc_ctx {
	struct s5p_mfc_dev *dev;
	struct v4l2_fh fh;
	struct v4l2_ctrl_handler ctrl_handler;
	/* The slot in dev->ctx[], or -1. */
	int num;
	/* The firmware's instance id, read after the open reply. It is -1 once the instance is closed. */
	int inst_no;
	enum s5p_mfc_inst_type type;
	enum s5p_mfc_inst_state state;
	/* The per-context reply slot, filled by the interrupt handler for the command this context
	   issued. */
	int int_cond;
	int int_type;
	unsigned int int_err;
	wait_queue_head_t queue;

	const struct s5p_mfc_fmt *src_fmt;
	const struct s5p_mfc_fmt *dst_fmt;
	int codec_mode;
	struct vb2_queue vq_src;
	struct vb2_queue vq_dst;
	struct list_head src_queue;
	struct list_head dst_queue;
	/* Kept in step with the lists: a header-only buffer returned after parsing decrements it, and
	   s5p_mfc_return_buffers zeroes it. */
	unsigned int src_queue_cnt;
	unsigned int dst_queue_cnt;

	unsigned int img_width;
	unsigned int img_height;
	size_t dec_src_buf_size;
	size_t enc_dst_buf_size;
	/* Bytes of the first source buffer that the firmware read while parsing the header. */
	unsigned int consumed_stream;
	int head_processed;
	int sei_fp_parse;
	int display_delay;
	int display_delay_enable;
	/* Instance memory carved from the pool, sized by the codec mode. */
	struct s5p_mfc_priv_buf ctx_buf;
};

static inline struct s5p_mfc_ctx *fh_to_ctx(struct v4l2_fh *fh)
{
	/* Valid because every context embeds its file handle. */
	return container_of(fh, struct s5p_mfc_ctx, fh);
}

/* The ioctl callbacks' private pointer is the context's file handle. */
static inline struct s5p_mfc_ctx *file_ctx(void *priv)
{
	return fh_to_ctx(static_cast<struct v4l2_fh *>(priv));
}

/* s5p_mfc.cpp */
void s5p_mfc_clear_int_flags(struct s5p_mfc_dev *dev);
int s5p_mfc_wait_for_done_dev(struct s5p_mfc_dev *dev, int command);
int s5p_mfc_wait_for_done_ctx(struct s5p_mfc_ctx *ctx, int command);
void s5p_mfc_try_run(struct s5p_mfc_dev *dev);
int s5p_mfc_hw_get(struct s5p_mfc_ctx *ctx);
int s5p_mfc_alloc_priv_buf(struct s5p_mfc_dev *dev, size_t size, struct s5p_mfc_priv_buf *b);
void s5p_mfc_release_priv_buf(struct s5p_mfc_dev *dev, struct s5p_mfc_priv_buf *b);
void s5p_mfc_return_buffers(struct list_head *head, unsigned int *count, enum vb2_buffer_state state);

/* s5p_mfc_ctrl.cpp */
int s5p_mfc_load_firmware(struct s5p_mfc_dev *dev);
int s5p_mfc_init_hw(struct s5p_mfc_dev *dev);
void s5p_mfc_deinit_hw(struct s5p_mfc_dev *dev);
int s5p_mfc_open_mfc_inst(struct s5p_mfc_dev *dev, struct s5p_mfc_ctx *ctx);
void s5p_mfc_close_mfc_inst(struct s5p_mfc_dev *dev, struct s5p_mfc_ctx *ctx);

/* s5p_mfc_opr_v6.cpp */
int s5p_mfc_sys_init_cmd_v6(struct s5p_mfc_dev *dev);
int s5p_mfc_open_inst_cmd_v6(struct s5p_mfc_ctx *ctx);
int s5p_mfc_close_inst_cmd_v6(struct s5p_mfc_ctx *ctx);
int s5p_mfc_set_dec_stream_buffer_v6(struct s5p_mfc_ctx *ctx, dma_addr_t buf_addr, unsigned int start_num_byte,
				      unsigned int strm_size);
int s5p_mfc_init_decode_v6(struct s5p_mfc_ctx *ctx);
void s5p_mfc_run_init_dec(struct s5p_mfc_ctx *ctx);
void s5p_mfc_get_pic_size(struct s5p_mfc_ctx *ctx);
unsigned int s5p_mfc_get_consumed_stream(struct s5p_mfc_dev *dev);
unsigned int s5p_mfc_get_int_reason(struct s5p_mfc_dev *dev);
unsigned int s5p_mfc_get_int_err(struct s5p_mfc_dev *dev);

/* s5p_mfc_fmt.cpp */
const struct s5p_mfc_fmt *s5p_mfc_find_format(struct s5p_mfc_dev *dev, u32 fourcc, enum s5p_mfc_fmt_type type);
int s5p_mfc_querycap(struct file *file, void *priv, struct v4l2_capability *cap);
int s5p_mfc_enum_fmt(struct s5p_mfc_dev *dev, struct v4l2_fmtdesc *f, enum s5p_mfc_fmt_type type);
void s5p_mfc_raw_fmt(const struct s5p_mfc_fmt *fmt, unsigned int width, unsigned int height,
		     struct v4l2_pix_format_mplane *mp);
void s5p_mfc_coded_fmt(const struct s5p_mfc_fmt *fmt, size_t size, struct v4l2_pix_format_mplane *mp);
int s5p_mfc_try_coded_fmt(struct s5p_mfc_dev *dev, struct v4l2_pix_format_mplane *mp, enum s5p_mfc_fmt_type type,
			  const char *side);
int s5p_mfc_try_raw_fmt(struct s5p_mfc_dev *dev, struct v4l2_pix_format_mplane *mp, unsigned int width,
			unsigned int height, const char *side);

/* s5p_mfc_dec.cpp, s5p_mfc_enc.cpp */
extern const struct v4l2_ioctl_ops s5p_mfc_dec_ioctl_ops;
extern const struct v4l2_ioctl_ops s5p_mfc_enc_ioctl_ops;
int s5p_mfc_dec_ctx_init(struct s5p_mfc_ctx *ctx);
void s5p_mfc_dec_ctx_exit(struct s5p_mfc_ctx *ctx);
int s5p_mfc_enc_ctx_init(struct s5p_mfc_ctx *ctx);
