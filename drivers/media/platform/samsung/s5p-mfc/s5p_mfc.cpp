// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Samsung MFC (Multi Format Codec): the platform driver. Probe sets up the
 * DMA pool that holds the firmware and the context buffers, the clock and
 * the interrupt, and registers the decoder and encoder nodes; the interrupt
 * handler takes the firmware's answers; open and release run the hardware
 * and its instances.
 */
#include <linux/clk.h>
#include <linux/dma-mapping.h>
#include <linux/fs.h>
#include <linux/atomic.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/platform_device.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <media/v4l2-event.h>
#include <media/videobuf2-dma-contig.h>

#include "s5p_mfc_common.h"
#include "s5p_mfc_regs_v6.h"

// Read only when probe sets up the pool: memparse accepts a size with a K, M or G suffix, an unset
// value gives 8 MiB, and a value that parses to zero makes probe fail with -EINVAL.
static char *mfc_mem_size;
module_param_named(mem, mfc_mem_size, charp, 0644);
MODULE_PARM_DESC(mem, "Preallocated memory size for the firmware and context buffers");

/* The pool, carved in pages. */

int s5p_mfc_alloc_priv_buf(struct s5p_mfc_dev *dev, size_t size, struct s5p_mfc_priv_buf *b)
{
	// A pool at bus address 0 leaves its first MFC_BASE_RESERVED bytes out of the scan. With 8 MiB
	// and 4 KiB pages that gives (8M - 128K) / 4K = 2016 pages starting at index 32. With a
	// nonzero base it gives all 2048 pages from index 0.
	size_t pages = (dev->mem_size - (dev->mem_base ? 0 : MFC_BASE_RESERVED)) / PAGE_SIZE;
	size_t first = dev->mem_base ? 0 : MFC_BASE_RESERVED / PAGE_SIZE;
	size_t need = DIV_ROUND_UP(size, PAGE_SIZE);
	size_t run = 0;

	// First fit: run counts free pages in a row and drops to 0 on any page in use. For example,
	// with need 3 and map 0,0,1,0,0,0 the run completes at i = 5, so start = 5 + 1 - 3 = 3.
	for (size_t i = first; i < first + pages; i++) {
		run = dev->mem_map[i] ? 0 : run + 1;
		if (run < need)
			continue;
		size_t start = i + 1 - need;
		// Marks as many pages as release will clear later, since both counts are DIV_ROUND_UP of
		// the same size.
		memset(dev->mem_map + start, 1, need);
		b->ofs = start * PAGE_SIZE;
		// The CPU and device addresses are the pool's bases plus the same byte offset.
		b->virt = static_cast<u8 *>(dev->mem_virt) + b->ofs;
		b->dma = dev->mem_base + b->ofs;
		b->size = size;
		// Zeroes whole pages, so a buffer also reads as zero past its requested size up to the
		// page end.
		memset(b->virt, 0, need * PAGE_SIZE);
		return 0;
	}
	mfc_err("no room for %zu bytes in the firmware pool\n", size);
	return -ENOMEM;
}

void s5p_mfc_release_priv_buf(struct s5p_mfc_dev *dev, struct s5p_mfc_priv_buf *b)
{
	// A size of 0 marks an empty record. The reset below makes a second release, or the release of
	// a buffer never allocated, do nothing.
	if (!b->size)
		return;
	memset(dev->mem_map + b->ofs / PAGE_SIZE, 0, DIV_ROUND_UP(b->size, PAGE_SIZE));
	*b = {};
}

static void s5p_mfc_free_pool(void *data)
{
	auto *dev = static_cast<struct s5p_mfc_dev *>(data);
	// Runs as a devm action at unbind, or at once if registering the action fails.
	dma_free_coherent(dev->mem_dev, dev->mem_size, dev->mem_virt, dev->mem_base);
}

static int s5p_mfc_configure_common_memory(struct s5p_mfc_dev *mfc_dev)
{
	struct device *dev = &mfc_dev->plat_dev->dev;
	size_t mem_size = mfc_mem_size ? (size_t)memparse(mfc_mem_size, nullptr) : SZ_8M;
	// The address-window handling applies only to version 13 and later behind an IOMMU.
	bool window = IS_MFCV13_PLUS(mfc_dev) && device_iommu_mapped(dev);
	dma_addr_t dma;
	void *virt;
	int ret;

	if (!mem_size) {
		mfc_err("no memory for the firmware and context buffers (mem=%s)\n", mfc_mem_size);
		return -EINVAL;
	}
	/* Version 13 runs its firmware from the start of its address window. */
	if (window)
		dma_set_mask_and_coherent(dev, mem_size + 0x0FFFFFFF);
	virt = dma_alloc_coherent(dev, mem_size, &dma, GFP_KERNEL);
	// The wider mask lasts only for this one allocation. Later allocations for the device use the
	// 32-bit mask again.
	if (window)
		dma_set_mask_and_coherent(dev, DMA_BIT_MASK(32));
	if (!virt) {
		// The size is shown in whole MiB, truncated.
		mfc_err("failed to preallocate %ld MiB for the firmware and context buffers\n",
			(long)(mem_size / SZ_1M));
		return -ENOMEM;
	}
	// These fields are set before the devm action is added, because a failed registration runs
	// s5p_mfc_free_pool immediately and that function reads them.
	mfc_dev->mem_dev = dev;
	mfc_dev->mem_virt = virt;
	mfc_dev->mem_base = dma;
	mfc_dev->mem_size = mem_size;
	ret = devm_add_action_or_reset(dev, s5p_mfc_free_pool, mfc_dev);
	if (ret)
		return ret;
	// One byte per page, zeroed by devm_kzalloc, so every page starts free. The map is freed by
	// devm at unbind.
	mfc_dev->mem_map = static_cast<u8 *>(devm_kzalloc(dev, mem_size / PAGE_SIZE, GFP_KERNEL));
	if (!mfc_dev->mem_map)
		return -ENOMEM;

	// A misplaced window only warns; probe goes on.
	if (window && dma != MFC_V13_WINDOW_START)
		dev_warn(dev, "firmware at IOVA %pad, not at the window start\n", &dma);
	/* Both context banks are based at the pool; firmware comes first in it. */
	mfc_dev->dma_base[0] = dma;
	mfc_dev->dma_base[1] = dma;

	// On a fresh map the firmware takes the first scanned page: offset 0, or 128 KiB for a pool at
	// address 0. Its 0x100000 bytes are 256 pages. The 0x7800-byte device context then takes the
	// next 8 pages.
	ret = s5p_mfc_alloc_priv_buf(mfc_dev, mfc_dev->variant->buf_size->fw, &mfc_dev->fw_buf);
	if (ret)
		return ret;
	return s5p_mfc_alloc_priv_buf(mfc_dev, mfc_dev->variant->buf_size->priv->dev_ctx, &mfc_dev->ctx_buf);
}

/* Interrupts. */

void s5p_mfc_clear_int_flags(struct s5p_mfc_dev *dev)
{
	// Both reply registers are zeroed. The interrupt handler does this before taking the lock, and
	// so does every reset.
	writel(0, (u8 __iomem *)dev->regs_base + S5P_FIMV_RISC2HOST_CMD_V6);
	writel(0, (u8 __iomem *)dev->regs_base + S5P_FIMV_RISC2HOST_INT_V6);
}

static void wake_up_ctx(struct s5p_mfc_ctx *ctx, unsigned int reason, unsigned int err)
{
	// The condition is set before the wake-up so the waiter's wait_event sees it. The waiter
	// compares int_type with the reply it expects.
	ctx->int_cond = 1;
	ctx->int_type = (int)reason;
	ctx->int_err = err;
	wake_up(&ctx->queue);
}

static void wake_up_dev(struct s5p_mfc_dev *dev, unsigned int reason, unsigned int err)
{
	dev->int_cond = 1;
	dev->int_type = (int)reason;
	dev->int_err = err;
	wake_up(&dev->queue);
}

void s5p_mfc_return_buffers(struct list_head *head, unsigned int *count, enum vb2_buffer_state state)
{
	struct s5p_mfc_buf *b, *n;

	// The safe iterator is needed because each entry is unlinked while the list is being walked.
	// The count is zeroed to match the emptied list.
	list_for_each_entry_safe(b, n, head, list) {
		list_del(&b->list);
		vb2_buffer_done(&b->b.vb2_buf, state);
	}
	*count = 0;
}

static void s5p_mfc_handle_seq_done(struct s5p_mfc_ctx *ctx, unsigned int reason, unsigned int err)
{
	struct s5p_mfc_dev *dev = ctx->dev;
	struct s5p_mfc_buf *src_buf;

	// The picture size and the bytes consumed are read from the hardware for the header just
	// parsed.
	s5p_mfc_get_pic_size(ctx);
	ctx->consumed_stream = s5p_mfc_get_consumed_stream(dev);
	/*
	 * Version 13 may stop short of the end of the first buffer for any
	 * codec; older ones only for H.264.
	 */
	if (IS_MFCV13_PLUS(dev) || ctx->codec_mode == S5P_MFC_CODEC_H264_DEC ||
	    ctx->codec_mode == S5P_MFC_CODEC_H264_MVC_DEC) {
		if (!list_empty(&ctx->src_queue)) {
			src_buf = list_first_entry(&ctx->src_queue, struct s5p_mfc_buf, list);
			// head_processed is 0 when the firmware read less than the first buffer's payload, so
			// that buffer stays queued for its remaining data. For example, payload 4096 and 100
			// bytes consumed give 0, while 4096 consumed gives 1.
			ctx->head_processed = ctx->consumed_stream < vb2_get_plane_payload(&src_buf->b.vb2_buf, 0)
						      ? 0
						      : 1;
		} else {
			// With no source buffer queued, there is nothing left over to keep.
			ctx->head_processed = 1;
		}
	} else {
		ctx->head_processed = 1;
	}
	mfc_debug("%ux%u, %u bytes consumed, head processed %d\n", ctx->img_width, ctx->img_height,
		  ctx->consumed_stream, ctx->head_processed);
	/* A buffer that held only the header goes back to user space. */
	if (ctx->head_processed && !list_empty(&ctx->src_queue)) {
		src_buf = list_first_entry(&ctx->src_queue, struct s5p_mfc_buf, list);
		list_del(&src_buf->list);
		ctx->src_queue_cnt--;
		// The payload is set to 0 before completion, so user space sees the buffer returned with
		// no data left in it.
		vb2_set_plane_payload(&src_buf->b.vb2_buf, 0, 0);
		vb2_buffer_done(&src_buf->b.vb2_buf, VB2_BUF_STATE_DONE);
	}
	// The state is advanced before the wake-up, so the waiter already sees HEAD_PARSED.
	ctx->state = MFCINST_HEAD_PARSED;
	wake_up_ctx(ctx, reason, err);
}

static void s5p_mfc_handle_error(struct s5p_mfc_ctx *ctx, unsigned int reason, unsigned int err)
{
	mfc_err("interrupt error: %#x\n", err);
	// Only a failed header parse changes the state. Errors in any other state just wake the
	// waiter, which then gets -EIO from the type mismatch.
	if (ctx->state == MFCINST_GOT_INST) {
		/* The stream could not be parsed: its buffers come back failed. */
		ctx->state = MFCINST_ERROR;
		s5p_mfc_return_buffers(&ctx->src_queue, &ctx->src_queue_cnt, VB2_BUF_STATE_ERROR);
	}
	wake_up_ctx(ctx, reason, err);
}

static irqreturn_t s5p_mfc_irq(int irq, void *priv)
{
	auto *dev = static_cast<struct s5p_mfc_dev *>(priv);
	unsigned int reason = s5p_mfc_get_int_reason(dev);
	unsigned int err = s5p_mfc_get_int_err(dev);
	struct s5p_mfc_ctx *ctx;
	bool was_running;

	// An empty reply register means no reply, so the interrupt is reported as not handled.
	if (reason == S5P_MFC_R2H_CMD_EMPTY)
		return IRQ_NONE;
	s5p_mfc_clear_int_flags(dev);
	spin_lock(&dev->irqlock);
	// curr_ctx is -1 during device-level commands such as boot and system init. Their replies go
	// to the device waiter.
	ctx = dev->curr_ctx >= 0 ? dev->ctx[dev->curr_ctx] : nullptr;
	// Clearing the bit and curr_ctx gives the hardware back. was_running records whether a context
	// command had held it.
	was_running = test_and_clear_bit(0, &dev->hw_lock);
	dev->curr_ctx = -1;
	/* Whoever waits for the hardware may try now. */
	wake_up(&dev->queue);
	switch (reason) {
	case S5P_MFC_R2H_CMD_FW_STATUS_RET:
	case S5P_MFC_R2H_CMD_SYS_INIT_RET:
		wake_up_dev(dev, reason, err);
		break;
	case S5P_MFC_R2H_CMD_SEQ_DONE_RET:
		if (ctx)
			s5p_mfc_handle_seq_done(ctx, reason, err);
		break;
	case S5P_MFC_R2H_CMD_ERR_RET:
		if (ctx)
			s5p_mfc_handle_error(ctx, reason, err);
		else
			wake_up_dev(dev, reason, err);
		break;
	default:
		// Any other reply, such as an open or close instance reply, goes to the context that owned
		// the hardware.
		if (ctx)
			wake_up_ctx(ctx, reason, err);
		break;
	}
	spin_unlock(&dev->irqlock);
	// This is called after the unlock because s5p_mfc_try_run takes irqlock itself, and spinlocks
	// do not nest.
	if (was_running)
		s5p_mfc_try_run(dev);
	return IRQ_HANDLED;
}

int s5p_mfc_wait_for_done_dev(struct s5p_mfc_dev *dev, int command)
{
	// On timeout int_cond is left as it is. Callers must zero it before issuing each command, as
	// s5p_mfc_init_hw does.
	if (!wait_event_timeout(dev->queue, dev->int_cond, msecs_to_jiffies(MFC_INT_TIMEOUT))) {
		mfc_err("interrupt %d timed out\n", command);
		return -ETIMEDOUT;
	}
	dev->int_cond = 0;
	// An error reply arrives as a different reason, so it ends here as -EIO with the firmware's
	// error code logged.
	if (dev->int_type != command) {
		mfc_err("interrupt %d instead of %d, error %#x\n", dev->int_type, command, dev->int_err);
		return -EIO;
	}
	return 0;
}

int s5p_mfc_wait_for_done_ctx(struct s5p_mfc_ctx *ctx, int command)
{
	if (!wait_event_timeout(ctx->queue, ctx->int_cond, msecs_to_jiffies(MFC_INT_TIMEOUT))) {
		unsigned long flags;

		mfc_err("interrupt %d timed out\n", command);
		/* Nothing will answer: the hardware is free for the next try. */
		spin_lock_irqsave(&ctx->dev->irqlock, flags);
		// This is done under irqlock, like the interrupt handler's release, so a late interrupt
		// and this path do not interleave on curr_ctx.
		clear_bit(0, &ctx->dev->hw_lock);
		ctx->dev->curr_ctx = -1;
		spin_unlock_irqrestore(&ctx->dev->irqlock, flags);
		return -ETIMEDOUT;
	}
	ctx->int_cond = 0;
	if (ctx->int_type != command) {
		mfc_err("interrupt %d instead of %d, error %#x\n", ctx->int_type, command, ctx->int_err);
		return -EIO;
	}
	return 0;
}

static bool s5p_mfc_hw_trylock(struct s5p_mfc_ctx *ctx)
{
	struct s5p_mfc_dev *dev = ctx->dev;
	unsigned long flags;
	bool got;

	spin_lock_irqsave(&dev->irqlock, flags);
	// The bit, the owning slot and the cleared reply flag change together under irqlock. The
	// interrupt handler therefore always finds the curr_ctx of the command it answers, and it
	// never sees a stale reply.
	got = !test_and_set_bit(0, &dev->hw_lock);
	if (got) {
		dev->curr_ctx = ctx->num;
		ctx->int_cond = 0;
	}
	spin_unlock_irqrestore(&dev->irqlock, flags);
	return got;
}

/* Takes the hardware for one command of a context; the interrupt gives it back. */
int s5p_mfc_hw_get(struct s5p_mfc_ctx *ctx)
{
	// The condition has a side effect: once it returns true the caller holds the hardware. It is
	// retried on every wake of dev->queue, which the interrupt handler wakes on each reply. Giving
	// up after MFC_INT_TIMEOUT ms returns -EBUSY.
	if (!wait_event_timeout(ctx->dev->queue, s5p_mfc_hw_trylock(ctx), msecs_to_jiffies(MFC_INT_TIMEOUT))) {
		mfc_err("hardware still busy\n");
		return -EBUSY;
	}
	return 0;
}

/* Starts the next piece of work when the hardware is free: here only a decoder's header parse. */
void s5p_mfc_try_run(struct s5p_mfc_dev *dev)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->irqlock, flags);
	// Contexts are scanned in slot order, so the lowest eligible slot wins. Eligible means a
	// decoder that has an instance, has source buffers queued and has source streaming started.
	for (int i = 0; i < MFC_NUM_CONTEXTS; i++) {
		struct s5p_mfc_ctx *ctx = dev->ctx[i];

		if (!ctx || ctx->type != MFCINST_DECODER || ctx->state != MFCINST_GOT_INST || !ctx->src_queue_cnt ||
		    !vb2_start_streaming_called(&ctx->vq_src))
			continue;
		// When the hardware is busy the scan stops. The reply that frees it calls this function
		// again.
		if (test_and_set_bit(0, &dev->hw_lock))
			break;
		dev->curr_ctx = ctx->num;
		ctx->int_cond = 0;
		// Called with irqlock held and interrupts off, so s5p_mfc_run_init_dec must not sleep.
		s5p_mfc_run_init_dec(ctx);
		break;
	}
	spin_unlock_irqrestore(&dev->irqlock, flags);
}

/* Files. */

static int s5p_mfc_open(struct file *file)
{
	struct video_device *vdev = video_devdata(file);
	auto *dev = static_cast<struct s5p_mfc_dev *>(video_drvdata(file));
	bool decoder = vdev == dev->vfd_dec;
	struct s5p_mfc_ctx *ctx;
	int ret = 0;

	// mfc_mutex serialises opens and releases over the ctx[] slots and num_inst.
	if (mutex_lock_interruptible(&dev->mfc_mutex))
		return -ERESTARTSYS;
	ctx = static_cast<struct s5p_mfc_ctx *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx) {
		ret = -ENOMEM;
		goto err_unlock;
	}
	v4l2_fh_init(&ctx->fh, vdev);
	// release, mmap and poll recover the context from this pointer through fh_to_ctx.
	file->private_data = &ctx->fh;
	v4l2_fh_add(&ctx->fh);
	ctx->dev = dev;
	// Stays -1 for encoders, which never take a slot.
	ctx->num = -1;
	INIT_LIST_HEAD(&ctx->src_queue);
	INIT_LIST_HEAD(&ctx->dst_queue);
	init_waitqueue_head(&ctx->queue);
	ctx->type = decoder ? MFCINST_DECODER : MFCINST_ENCODER;
	ctx->state = MFCINST_INIT;
	ret = decoder ? s5p_mfc_dec_ctx_init(ctx) : s5p_mfc_enc_ctx_init(ctx);
	if (ret)
		goto err_fh;
	// The encoder never takes a slot or starts the hardware. Its release therefore only frees the
	// file handle and the record.
	if (!decoder) {
		/* The encoder node only describes its formats. */
		mutex_unlock(&dev->mfc_mutex);
		return 0;
	}
	// First free slot. With all MFC_NUM_CONTEXTS slots taken, the open fails with -EBUSY.
	for (int i = 0; i < MFC_NUM_CONTEXTS; i++) {
		if (!dev->ctx[i]) {
			ctx->num = i;
			break;
		}
	}
	if (ctx->num < 0) {
		ret = -EBUSY;
		goto err_queues;
	}
	dev->ctx[ctx->num] = ctx;
	// Only the first decoder loads the firmware and boots the codec; the firmware copy is kept
	// across later resets. A failure undoes the count and the slot before unwinding.
	if (dev->num_inst++ == 0) {
		ret = s5p_mfc_load_firmware(dev);
		if (!ret)
			ret = s5p_mfc_init_hw(dev);
		if (ret) {
			dev->num_inst--;
			dev->ctx[ctx->num] = nullptr;
			goto err_queues;
		}
	}
	mutex_unlock(&dev->mfc_mutex);
	return 0;

err_queues:
	s5p_mfc_dec_ctx_exit(ctx);
err_fh:
	v4l2_fh_del(&ctx->fh);
	v4l2_fh_exit(&ctx->fh);
	kfree(ctx);
err_unlock:
	mutex_unlock(&dev->mfc_mutex);
	return ret;
}

static int s5p_mfc_release(struct file *file)
{
	struct s5p_mfc_ctx *ctx = fh_to_ctx(static_cast<struct v4l2_fh *>(file->private_data));
	struct s5p_mfc_dev *dev = ctx->dev;

	mutex_lock(&dev->mfc_mutex);
	if (ctx->type == MFCINST_DECODER) {
		/* After an unbind the registers and the pool went with the binding. */
		bool hw = !dev->gone;

		/* The close waits out a command in flight, which may still read the buffers. */
		if (hw && ctx->inst_no >= 0 && ctx->state != MFCINST_INIT && ctx->state != MFCINST_FREE)
			s5p_mfc_close_mfc_inst(dev, ctx);
		s5p_mfc_dec_ctx_exit(ctx);
		if (hw)
			s5p_mfc_release_priv_buf(dev, &ctx->ctx_buf);
		dev->ctx[ctx->num] = nullptr;
		// The last decoder to close resets the codec. The next first open boots it again without
		// reloading the firmware.
		if (--dev->num_inst == 0 && hw)
			s5p_mfc_deinit_hw(dev);
	}
	v4l2_fh_del(&ctx->fh);
	v4l2_fh_exit(&ctx->fh);
	kfree(ctx);
	mutex_unlock(&dev->mfc_mutex);
	return 0;
}

static int s5p_mfc_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct s5p_mfc_ctx *ctx = fh_to_ctx(static_cast<struct v4l2_fh *>(file->private_data));
	unsigned long offset = vma->vm_pgoff << PAGE_SHIFT;
	int ret;

	// Encoder files have no buffer queues to map.
	if (ctx->type != MFCINST_DECODER)
		return -EINVAL;
	if (offset < DST_QUEUE_OFF_BASE)
		return vb2_mmap(&ctx->vq_src, vma);
	// Capture offsets are shifted down so vb2 sees its own offsets, and restored afterwards so the
	// vma keeps the value user space passed. For example, with 4 KiB pages, pgoff 0x40002 becomes
	// 2.
	vma->vm_pgoff -= (DST_QUEUE_OFF_BASE >> PAGE_SHIFT);
	ret = vb2_mmap(&ctx->vq_dst, vma);
	vma->vm_pgoff += (DST_QUEUE_OFF_BASE >> PAGE_SHIFT);
	return ret;
}

/* A queue the hardware may still give a buffer back on. */
static bool s5p_mfc_queue_pending(struct vb2_queue *q)
{
	// The queue is streaming and holds at least one buffer queued and not yet dequeued.
	return vb2_is_streaming(q) && !list_empty(&q->queued_list);
}

static __poll_t s5p_mfc_poll(struct file *file, struct poll_table_struct *wait)
{
	struct s5p_mfc_ctx *ctx = fh_to_ctx(static_cast<struct v4l2_fh *>(file->private_data));
	struct s5p_mfc_dev *dev = ctx->dev;
	__poll_t rc = 0;

	mutex_lock(&dev->mfc_mutex);
	/* With nothing queued on either side there is nothing to wait for. */
	if (!s5p_mfc_queue_pending(&ctx->vq_src) && !s5p_mfc_queue_pending(&ctx->vq_dst)) {
		rc = EPOLLERR;
		goto out;
	}
	if (s5p_mfc_queue_pending(&ctx->vq_src))
		rc |= vb2_poll(&ctx->vq_src, file, wait);
	if (s5p_mfc_queue_pending(&ctx->vq_dst))
		rc |= vb2_poll(&ctx->vq_dst, file, wait);
out:
	mutex_unlock(&dev->mfc_mutex);
	return rc;
}

// Both nodes share this table; open tells decoder and encoder apart by the video_device.
const struct v4l2_file_operations s5p_mfc_fops = {
	.owner = THIS_MODULE,
	.poll = s5p_mfc_poll,
	.unlocked_ioctl = video_ioctl2,
	.mmap = s5p_mfc_mmap,
	.open = s5p_mfc_open,
	.release = s5p_mfc_release,
};

/* Probe. */

static struct video_device *s5p_mfc_register_node(struct s5p_mfc_dev *dev, const char *name,
						  const struct v4l2_ioctl_ops *ops)
{
	struct video_device *vfd = video_device_alloc();
	int ret;

	if (!vfd)
		return static_cast<struct video_device *>(ERR_PTR(-ENOMEM));
	vfd->fops = &s5p_mfc_fops;
	vfd->ioctl_ops = ops;
	vfd->release = video_device_release;
	// With the lock set, the V4L2 core holds mfc_mutex around each ioctl.
	vfd->lock = &dev->mfc_mutex;
	vfd->v4l2_dev = &dev->v4l2_dev;
	vfd->vfl_dir = VFL_DIR_M2M;
	vfd->device_caps = V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING;
	strscpy(vfd->name, name, sizeof(vfd->name));
	video_set_drvdata(vfd, dev);
	// -1 asks for the first free minor. On failure the device is released here, because it was
	// never registered.
	ret = video_register_device(vfd, VFL_TYPE_VIDEO, -1);
	if (ret) {
		video_device_release(vfd);
		return static_cast<struct video_device *>(ERR_PTR(ret));
	}
	dev_info(&dev->plat_dev->dev, "%s registered as /dev/video%d\n", name, vfd->num);
	return vfd;
}

static void s5p_mfc_v4l2_release(struct v4l2_device *v4l2_dev)
{
	// Runs when the last reference to the V4L2 device drops, which frees the whole device record.
	kfree(container_of(v4l2_dev, struct s5p_mfc_dev, v4l2_dev));
}

/* Open files may outlive the binding: the nodes hold the V4L2 device, whose release frees the record. */
static void s5p_mfc_put(void *data)
{
	auto *dev = static_cast<struct s5p_mfc_dev *>(data);

	// The count is nonzero only once v4l2_device_register has run. Before that no one else holds
	// the record, so it is freed directly.
	if (kref_read(&dev->v4l2_dev.ref))
		v4l2_device_put(&dev->v4l2_dev);
	else
		kfree(dev);
}

static int s5p_mfc_probe(struct platform_device *pdev)
{
	struct s5p_mfc_dev *dev;
	int ret;

	dev = static_cast<struct s5p_mfc_dev *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	if (!dev)
		return -ENOMEM;
	dev->v4l2_dev.release = s5p_mfc_v4l2_release;
	// Added first, so during devm teardown it runs last, after the pool, interrupt and clock
	// actions.
	ret = devm_add_action_or_reset(&pdev->dev, s5p_mfc_put, dev);
	if (ret)
		return ret;
	spin_lock_init(&dev->irqlock);
	mutex_init(&dev->mfc_mutex);
	init_waitqueue_head(&dev->queue);
	dev->plat_dev = pdev;
	// -1: no context owns the hardware.
	dev->curr_ctx = -1;
	dev->variant = static_cast<const struct s5p_mfc_variant *>(of_device_get_match_data(&pdev->dev));
	if (!dev->variant)
		return dev_err_probe(&pdev->dev, -ENOENT, "no variant data\n");

	dev->regs_base = devm_platform_ioremap_resource(pdev, 0);
	if (IS_ERR(dev->regs_base))
		return (int)PTR_ERR(dev->regs_base);
	/* Without clock gating the clock runs as long as the device is bound. */
	dev->clock = devm_clk_get_enabled(&pdev->dev, dev->variant->clk_names[0]);
	if (IS_ERR(dev->clock))
		return dev_err_probe(&pdev->dev, (int)PTR_ERR(dev->clock), "no %s clock\n",
				     dev->variant->clk_names[0]);
	dev->irq = platform_get_irq(pdev, 0);
	if (dev->irq < 0)
		return dev->irq;
	ret = devm_request_irq(&pdev->dev, (unsigned int)dev->irq, s5p_mfc_irq, 0, pdev->name, dev);
	if (ret)
		return dev_err_probe(&pdev->dev, ret, "failed to install the interrupt\n");

	/* One memory port (or an IOMMU): everything comes from one pool. */
	ret = s5p_mfc_configure_common_memory(dev);
	if (ret)
		return ret;

	// Registered only after the pool exists, because the first decoder open writes the firmware
	// into it.
	ret = v4l2_device_register(&pdev->dev, &dev->v4l2_dev);
	if (ret)
		return ret;
	dev->vfd_dec = s5p_mfc_register_node(dev, S5P_MFC_DEC_NAME, &s5p_mfc_dec_ioctl_ops);
	if (IS_ERR(dev->vfd_dec)) {
		ret = (int)PTR_ERR(dev->vfd_dec);
		goto err_v4l2;
	}
	dev->vfd_enc = s5p_mfc_register_node(dev, S5P_MFC_ENC_NAME, &s5p_mfc_enc_ioctl_ops);
	// A failed encoder node also unregisters the decoder node, and then the V4L2 device.
	if (IS_ERR(dev->vfd_enc)) {
		ret = (int)PTR_ERR(dev->vfd_enc);
		goto err_dec;
	}
	// Set only on success, since remove reads it back.
	platform_set_drvdata(pdev, dev);
	return 0;

err_dec:
	video_unregister_device(dev->vfd_dec);
err_v4l2:
	v4l2_device_unregister(&dev->v4l2_dev);
	return ret;
}

static void s5p_mfc_remove(struct platform_device *pdev)
{
	auto *dev = static_cast<struct s5p_mfc_dev *>(platform_get_drvdata(pdev));

	/* New calls on open files now fail with -ENODEV; one in flight holds the lock. */
	video_unregister_device(dev->vfd_enc);
	video_unregister_device(dev->vfd_dec);
	mutex_lock(&dev->mfc_mutex);
	// Checked by release under the same mutex, so closes that come later leave the registers and
	// the pool alone.
	dev->gone = true;
	/* A DQBUF waiting on an open decoder ends now, with -EIO, as do later ones. */
	for (int i = 0; i < MFC_NUM_CONTEXTS; i++) {
		if (dev->ctx[i]) {
			vb2_queue_error(&dev->ctx[i]->vq_src);
			vb2_queue_error(&dev->ctx[i]->vq_dst);
		}
	}
	/* Instances still open lose the codec: stop it while it is mapped. */
	if (dev->num_inst)
		s5p_mfc_deinit_hw(dev);
	mutex_unlock(&dev->mfc_mutex);
	// The record itself is freed later, by s5p_mfc_put and the release of the last node.
	v4l2_device_unregister(&dev->v4l2_dev);
}

/* Variants. */

static const struct s5p_mfc_buf_size_v6 mfc_buf_size_v12 = {
	.dev_ctx = 0x7800,
	.h264_dec_ctx = 0x200000,
	.other_dec_ctx = 0xC800,
	.h264_enc_ctx = 0x19000,
	.hevc_enc_ctx = 0xC800,
	.other_enc_ctx = 0xC800,
};

// The pool arithmetic for the default 8 MiB at a nonzero base: 2048 pages, less 256 for the
// firmware and 8 for the device context, leaves 1784. A 2 MiB H.264 context is 512 pages, so three
// fit, and a fourth gets -ENOMEM from the allocator.
static const struct s5p_mfc_buf_size buf_size_v12 = {
	.fw = 0x100000,
	.cpb = 0x300000,
	.priv = &mfc_buf_size_v12,
};

static const struct s5p_mfc_variant mfc_drvdata_v12 = {
	.version = 0xC0,
	.port_num = 1,
	.version_bit = MFC_V12_BIT,
	.buf_size = &buf_size_v12,
	.fw_name = {"s5p-mfc-v12.fw"},
	.clk_names = {"mfc"},
	.num_clocks = 1,
	.use_clock_gating = false,
};

static const struct s5p_mfc_buf_size_v6 mfc_buf_size_v13 = {
	.dev_ctx = 0x7800,
	.h264_dec_ctx = 0x200000,
	.other_dec_ctx = 0xC800,
	.h264_enc_ctx = 0x19000,
	.hevc_enc_ctx = 0xC800,
	.other_enc_ctx = 0xC800,
};

static const struct s5p_mfc_buf_size buf_size_v13 = {
	.fw = 0x100000,
	.cpb = 0x300000,
	.priv = &mfc_buf_size_v13,
};

// Version 0xD0 makes IS_MFCV13_PLUS true. Probe enables clk_names[0] and the loader requests
// fw_name[0].
static const struct s5p_mfc_variant mfc_drvdata_v13 = {
	.version = 0xD0,
	.port_num = 1,
	.version_bit = MFC_V13_BIT,
	.buf_size = &buf_size_v13,
	.fw_name = {"s5p-mfc-v13.fw"},
	.clk_names = {"mfc"},
	.num_clocks = 1,
	.use_clock_gating = false,
};

// The empty entry ends the table. The matched data reaches probe through of_device_get_match_data,
// and a NULL there fails probe with -ENOENT.
static const struct of_device_id exynos_mfc_match[] = {
	{.compatible = "samsung,mfc-v12", .data = &mfc_drvdata_v12},
	{.compatible = "samsung,exynos9820-mfc", .data = &mfc_drvdata_v13},
	{},
};
// Exports the table so the module can be loaded automatically for matching nodes.
MODULE_DEVICE_TABLE(of, exynos_mfc_match);

static struct platform_driver s5p_mfc_driver = {
	.probe = s5p_mfc_probe,
	.remove = s5p_mfc_remove,
	.driver = {
		.name = S5P_MFC_NAME,
		.of_match_table = exynos_mfc_match,
	},
};

// Generates the module init and exit that register and unregister the driver.
module_platform_driver(s5p_mfc_driver);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Samsung S5P Multi Format Codec V4L2 driver");
