// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Samsung MFC: the firmware's register interface of version 6 and later,
 * as far as system init, instances and a decoder's sequence header go.
 */
#include <linux/io.h>
#include <linux/kernel.h>
#include <media/videobuf2-dma-contig.h>

#include "s5p_mfc_common.h"
#include "s5p_mfc_regs_v6.h"

// Drives the firmware of version 6 and later through memory-mapped registers. Each command writes
// its arguments first, then the command number and a host-to-RISC interrupt. System init and
// opening an instance hand over a context buffer's DMA address and size, and closing names the
// instance by number. s5p_mfc_run_init_dec points the firmware at the first source buffer and asks
// for the sequence header, using the control values that the decoder node stored. The read helpers
// then return the picture size, the bytes consumed, and the interrupt's reason and status.
static void s5p_mfc_cmd_host2risc_v6(struct s5p_mfc_dev *dev, int cmd)
{
	// The command number is written before the interrupt register is set.
	mfc_write(dev, (u32)cmd, S5P_FIMV_HOST2RISC_CMD_V6);
	mfc_write(dev, 1, S5P_FIMV_HOST2RISC_INT_V6);
}

int s5p_mfc_sys_init_cmd_v6(struct s5p_mfc_dev *dev)
{
	// DMA addresses and sizes are written as 32-bit values.
	mfc_write(dev, (u32)dev->ctx_buf.dma, S5P_FIMV_H2R_ARG0_V6);
	mfc_write(dev, (u32)dev->ctx_buf.size, S5P_FIMV_H2R_ARG1_V6);
	s5p_mfc_cmd_host2risc_v6(dev, S5P_FIMV_H2R_CMD_SYS_INIT_V6);
	return 0;
}

int s5p_mfc_open_inst_cmd_v6(struct s5p_mfc_ctx *ctx)
{
	struct s5p_mfc_dev *dev = ctx->dev;
	u32 codec_type = (u32)ctx->codec_mode;

	/* Version 13's firmware wants bit 16 in every codec type. */
	if (IS_MFCV13_PLUS(dev))
		codec_type |= S5P_FIMV_CODEC_TYPE_V13_BIT;
	mfc_write(dev, codec_type, S5P_FIMV_CODEC_TYPE_V6);
	mfc_write(dev, (u32)ctx->ctx_buf.dma, S5P_FIMV_H2R_ARG0_V6);
	mfc_write(dev, (u32)ctx->ctx_buf.size, S5P_FIMV_H2R_ARG1_V6);
	s5p_mfc_cmd_host2risc_v6(dev, S5P_FIMV_H2R_CMD_OPEN_INSTANCE_V6);
	return 0;
}

int s5p_mfc_close_inst_cmd_v6(struct s5p_mfc_ctx *ctx)
{
	mfc_write(ctx->dev, (u32)ctx->inst_no, S5P_FIMV_INSTANCE_ID_V6);
	s5p_mfc_cmd_host2risc_v6(ctx->dev, S5P_FIMV_H2R_CMD_CLOSE_INSTANCE_V6);
	return 0;
}

int s5p_mfc_set_dec_stream_buffer_v6(struct s5p_mfc_ctx *ctx, dma_addr_t buf_addr, unsigned int start_num_byte,
				      unsigned int strm_size)
{
	struct s5p_mfc_dev *dev = ctx->dev;
	size_t cpb_buf_size;

	// From version 13 on, the CPB size is the source buffer size rounded up to
	// S5P_FIMV_CPB_ALIGN_V13; older versions always get the variant's fixed size.
	if (IS_MFCV13_PLUS(dev))
		cpb_buf_size = ALIGN(ctx->dec_src_buf_size, S5P_FIMV_CPB_ALIGN_V13);
	else
		cpb_buf_size = dev->variant->buf_size->cpb;
	mfc_write(dev, strm_size, S5P_FIMV_D_STREAM_DATA_SIZE_V6);
	mfc_write(dev, (u32)buf_addr, S5P_FIMV_D_CPB_BUFFER_ADDR_V6);
	mfc_write(dev, (u32)cpb_buf_size, S5P_FIMV_D_CPB_BUFFER_SIZE_V6);
	mfc_write(dev, start_num_byte, S5P_FIMV_D_CPB_BUFFER_OFFSET_V6);
	return 0;
}

int s5p_mfc_init_decode_v6(struct s5p_mfc_ctx *ctx)
{
	struct s5p_mfc_dev *dev = ctx->dev;
	u32 reg = 0;
	u32 sei;

	// The delay register is written only when the delay is enabled; otherwise the option bit stays
	// clear.
	if (ctx->display_delay_enable) {
		reg |= S5P_FIMV_D_OPT_DISPLAY_DELAY_EN_V6;
		mfc_write(dev, (u32)ctx->display_delay, S5P_FIMV_D_DISPLAY_DELAY_V6);
	}
	if (IS_MFCV13_PLUS(dev)) {
		mfc_write(dev, S5P_FIMV_D_INIT_OPTIONS_VAL_V13, S5P_FIMV_D_INIT_OPTIONS_V13);
		reg |= S5P_FIMV_D_OPT_V13;
	}
	mfc_write(dev, reg, S5P_FIMV_D_DEC_OPTIONS_V6);
	// Only the frame-packing bit of the stored control value is kept.
	sei = ctx->sei_fp_parse & S5P_FIMV_D_SEI_FP_PARSE_V6;
	if (IS_MFCV13_PLUS(dev))
		sei |= S5P_FIMV_D_SEI_V13;
	mfc_write(dev, sei, S5P_FIMV_D_SEI_ENABLE_V6);
	// The header command goes to the instance named here, so inst_no must hold the opened
	// instance's number.
	mfc_write(dev, (u32)ctx->inst_no, S5P_FIMV_INSTANCE_ID_V6);
	s5p_mfc_cmd_host2risc_v6(dev, S5P_FIMV_H2R_CMD_SEQ_HEADER_V6);
	return 0;
}

/* Feeds the first source buffer and asks for its sequence header. */
void s5p_mfc_run_init_dec(struct s5p_mfc_ctx *ctx)
{
	// src_queue must hold at least one buffer; the stream starts at offset 0 and its size is the
	// plane's payload.
	struct s5p_mfc_buf *src = list_first_entry(&ctx->src_queue, struct s5p_mfc_buf, list);
	struct vb2_buffer *vb = &src->b.vb2_buf;

	s5p_mfc_set_dec_stream_buffer_v6(ctx, vb2_dma_contig_plane_dma_addr(vb, 0), 0,
					 (unsigned int)vb2_get_plane_payload(vb, 0));
	s5p_mfc_init_decode_v6(ctx);
}

void s5p_mfc_get_pic_size(struct s5p_mfc_ctx *ctx)
{
	// These are the sizes that the decoder's capture G_FMT and capture queue_setup use.
	ctx->img_width = mfc_read(ctx->dev, S5P_FIMV_D_DISPLAY_FRAME_WIDTH_V6);
	ctx->img_height = mfc_read(ctx->dev, S5P_FIMV_D_DISPLAY_FRAME_HEIGHT_V6);
}

unsigned int s5p_mfc_get_consumed_stream(struct s5p_mfc_dev *dev)
{
	return mfc_read(dev, S5P_FIMV_D_DECODED_NAL_SIZE_V6);
}

unsigned int s5p_mfc_get_int_reason(struct s5p_mfc_dev *dev)
{
	return mfc_read(dev, S5P_FIMV_RISC2HOST_CMD_V6);
}

unsigned int s5p_mfc_get_int_err(struct s5p_mfc_dev *dev)
{
	return mfc_read(dev, S5P_FIMV_RISC2HOST_STATUS_V6);
}
