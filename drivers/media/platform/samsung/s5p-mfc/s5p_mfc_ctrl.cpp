// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Samsung MFC: firmware loading, hardware start and stop, and the opening
 * and closing of the firmware's instances.
 */
#include <linux/firmware.h>
#include <linux/io.h>
#include <linux/kernel.h>

#include "s5p_mfc_common.h"
#include "s5p_mfc_regs_v6.h"

int s5p_mfc_load_firmware(struct s5p_mfc_dev *dev)
{
	const struct firmware *fw_blob;
	int ret;

	// The firmware is copied at most once per binding.
	if (dev->fw_get_done)
		return 0;
	ret = request_firmware(&fw_blob, dev->variant->fw_name[0], &dev->plat_dev->dev);
	if (ret) {
		mfc_err("firmware %s is not present (%d)\n", dev->variant->fw_name[0], ret);
		return ret;
	}
	// The blob must fit in fw_buf, 0x100000 bytes in both variants. A larger one is released and
	// rejected with -EINVAL.
	if (fw_blob->size > dev->fw_buf.size) {
		mfc_err("firmware is too big to be loaded\n");
		release_firmware(fw_blob);
		return -EINVAL;
	}
	// The bytes past the blob stay zero from the pool allocation.
	memcpy(dev->fw_buf.virt, fw_blob->data, fw_blob->size);
	release_firmware(fw_blob);
	dev->fw_get_done = true;
	return 0;
}

static void s5p_mfc_reset(struct s5p_mfc_dev *dev)
{
	// Stops the codec's processor before the reset, and then clears any reply left over.
	mfc_write(dev, 0, S5P_FIMV_RISC_ON_V6);
	mfc_write(dev, 1, S5P_FIMV_MFC_RESET_V6);
	s5p_mfc_clear_int_flags(dev);
}

int s5p_mfc_init_hw(struct s5p_mfc_dev *dev)
{
	int ret;

	s5p_mfc_reset(dev);
	mfc_write(dev, (u32)dev->dma_base[0], S5P_FIMV_RISC_BASE_ADDRESS_V6);
	// Cleared before the processor starts, so only the reply to this boot can satisfy the wait.
	dev->int_cond = 0;
	mfc_write(dev, 1, S5P_FIMV_RISC_ON_V6);
	ret = s5p_mfc_wait_for_done_dev(dev, S5P_MFC_R2H_CMD_FW_STATUS_RET);
	if (ret) {
		mfc_err("firmware did not boot\n");
		goto err_reset;
	}
	// Cleared again before the second command, for the same reason.
	dev->int_cond = 0;
	ret = s5p_mfc_sys_init_cmd_v6(dev);
	if (!ret)
		ret = s5p_mfc_wait_for_done_dev(dev, S5P_MFC_R2H_CMD_SYS_INIT_RET);
	if (ret) {
		mfc_err("failed to init hardware\n");
		goto err_reset;
	}
	dev->fw_ver = mfc_read(dev, S5P_FIMV_FW_VERSION_V6);
	mfc_debug("firmware version %06x\n", dev->fw_ver);
	if (IS_MFCV13_PLUS(dev)) {
		u32 ver = mfc_read(dev, S5P_FIMV_MFC_VERSION_V13);

		// A different hardware version is only logged.
		if (ver != 0x1300)
			mfc_err("unexpected MFC hardware version %#x\n", ver);
	}
	return 0;

// Every failure leaves the codec stopped and reset.
err_reset:
	s5p_mfc_reset(dev);
	return ret;
}

void s5p_mfc_deinit_hw(struct s5p_mfc_dev *dev)
{
	s5p_mfc_reset(dev);
}

int s5p_mfc_open_mfc_inst(struct s5p_mfc_dev *dev, struct s5p_mfc_ctx *ctx)
{
	const struct s5p_mfc_buf_size_v6 *sizes = dev->variant->buf_size->priv;
	size_t size;
	int ret;

	// H.264 and MVC decoders get the large context; every other codec mode gets other_dec_ctx.
	switch (ctx->codec_mode) {
	case S5P_MFC_CODEC_H264_DEC:
	case S5P_MFC_CODEC_H264_MVC_DEC:
		size = sizes->h264_dec_ctx;
		break;
	default:
		size = sizes->other_dec_ctx;
		break;
	}
	ret = s5p_mfc_alloc_priv_buf(dev, size, &ctx->ctx_buf);
	if (ret)
		return ret;
	ret = s5p_mfc_hw_get(ctx);
	if (!ret)
		ret = s5p_mfc_open_inst_cmd_v6(ctx);
	if (!ret)
		ret = s5p_mfc_wait_for_done_ctx(ctx, S5P_MFC_R2H_CMD_OPEN_INSTANCE_RET);
	// A failure at any step, whether taking the hardware, sending the command or waiting for the
	// reply, gives the context buffer back.
	if (ret) {
		mfc_err("failed to open an instance (%d)\n", ret);
		s5p_mfc_release_priv_buf(dev, &ctx->ctx_buf);
		return ret;
	}
	// The instance id is valid only after the open reply, so it is read here.
	ctx->inst_no = (int)mfc_read(dev, S5P_FIMV_RET_INSTANCE_ID_V6);
	ctx->state = MFCINST_GOT_INST;
	return 0;
}

void s5p_mfc_close_mfc_inst(struct s5p_mfc_dev *dev, struct s5p_mfc_ctx *ctx)
{
	ctx->state = MFCINST_RETURN_INST;
	// If the hardware cannot be taken, no close command is sent, but the context is still marked
	// closed below.
	if (!s5p_mfc_hw_get(ctx)) {
		s5p_mfc_close_inst_cmd_v6(ctx);
		if (s5p_mfc_wait_for_done_ctx(ctx, S5P_MFC_R2H_CMD_CLOSE_INSTANCE_RET))
			mfc_err("instance %d was not closed\n", ctx->inst_no);
	}
	ctx->inst_no = -1;
	ctx->state = MFCINST_FREE;
}
