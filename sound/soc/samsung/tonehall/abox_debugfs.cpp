// SPDX-License-Identifier: GPL-2.0
/*
 * debugfs "firmware": the commands that drive firmware mode and its status.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/pm_runtime.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/unaligned.h>
#include <sound/pcm.h>

#include "abox.h"

// Longest command taken: write copies at most this many bytes into a zeroed 32-byte buffer, so the
// text always ends in a NUL; longer input is cut short.
#define ABOX_CMD_MAX 31

// Matches the whole word with at most one trailing newline: for "stop" plus a newline, n is 4,
// buf[4] is the newline and buf[5] the NUL, so it matches, while "stopx" does not.
static bool abox_cmd_is(const char *buf, const char *word)
{
	size_t n = strlen(word);
	return !strncmp(buf, word, n) && (buf[n] == '\0' || (buf[n] == '\n' && buf[n + 1] == '\0'));
}

/* Engines another owner uses: context 2's RDMA6 and the call's RDMA4 and RDMA7. */
static bool abox_spk_engine_taken(u32 n)
{
	return n == 4 || n == 6 || n == 7;
}

/* A square wave on all four channels of RDMA7's ring: 48 frames per period. */
static void abox_tone_fill(struct abox_data *abox)
{
	// The ring is piece 5 of call_buf; 4096 frames of four 32-bit samples fill 64 KiB of it.
	u32 *ring = (u32 *)((u8 *)abox->call_buf + 5 * ABOX_CALL_PIECE);

	// Frames 0-23 of each 48 take the positive level and 24-47 the negative one: frame 50 (50 % 48
	// = 2) is high, frame 72 (72 % 48 = 24) is low.
	for (u32 f = 0; f < 4096; f++)
		for (u32 c = 0; c < 4; c++)
			ring[f * 4 + c] = f % 48 < 24 ? 0x08000000 : 0xF8000000;
}

static u32 abox_peak16(u32 peak, s16 v)
{
	// Negating in s32 lets -32768 give 32768, which an s16 cannot hold.
	u32 a = v < 0 ? (u32)(-(s32)v) : (u32)v;
	return max(peak, a);
}

/* Peak of the 16-bit samples (32-bit ones by their upper half) of len bytes at off in SRAM, wrapping at ring. */
static u32 abox_sram_peak(struct abox_data *abox, u32 base, u32 ring, u32 off, u32 len, u32 sample)
{
	u32 peak = 0;

	for (u32 i = 0; i + sample <= len; i += sample) {
		// Offsets wrap modulo ring: base 0x1000, ring 0x800, off 0x7FC and i 8 give at 0x1004.
		u32 at = base + (off + i) % ring;
		u32 word = readl((u8 __iomem *)abox->sram + (at & ~3u));
		// A 4-byte sample is judged by its upper half; for a 2-byte one, at & 2 picks the shift (0
		// or 16) within the aligned word read above.
		s16 v = sample == 4 ? (s16)(word >> 16) : (s16)(word >> (8 * (at & 2)));
		peak = abox_peak16(peak, v);
	}
	return peak;
}

static void abox_show_call_dma(struct seq_file *m, struct abox_data *abox, const struct abox_call_dma *d)
{
	u32 reg = abox_dma_reg(d->wdma, d->index);
	u32 status = abox_readl(abox, reg + ABOX_DMA_STATUS);
	u32 start = abox_readl(abox, reg + ABOX_DMA_BUF_START);
	u32 end = abox_readl(abox, reg + ABOX_DMA_BUF_END);
	u32 sample = d->bits / 8;
	u32 peak = 0;
	/* The window is the SRAM this board has, not a fixed size. */
	bool in_sram = start >= ABOX_SRAM_IOVA && end > start && end <= ABOX_SRAM_IOVA + abox->sram_size;

	if (in_sram) {
		peak = abox_sram_peak(abox, start - ABOX_SRAM_IOVA, end - start, 0, end - start, sample);
	} else if (start == abox_call_iova(d) && end > start) {
		const u8 *piece = (const u8 *)abox->call_buf + (d - abox_call_dmas) * ABOX_CALL_PIECE;
		u32 len = min_t(u32, end - start, ABOX_CALL_PIECE);
		// Takes the top two bytes of each little-endian sample.
		for (u32 i = 0; i + sample <= len; i += sample)
			peak = abox_peak16(peak, (s16)get_unaligned_le16(piece + i + sample - 2));
	}
	seq_printf(m, "%cDMA%u status %08x buf %08x vol %08x peak %5u", d->wdma ? 'W' : 'R', d->index, status, start,
		   abox_readl(abox, reg + ABOX_DMA_VOLUME), peak);
	if (in_sram) {
		// Starting from the position in status, eight windows of ring / 8 bytes each get a peak,
		// wrapping; a 0x800-byte ring of 4-byte samples gives eight 256-byte windows.
		u32 ring = end - start, pos = abox_status_pos(status) % ring;
		seq_printf(m, "  pos %4u/%u:", pos, ring);
		// A ring of fewer than eight samples would leave the windows empty.
		if (ring / 8 >= sample)
			for (int k = 0; k < 8; k++)
				seq_printf(m, " %5u",
					   abox_sram_peak(abox, start - ABOX_SRAM_IOVA, ring, pos + k * (ring / 8),
							  ring / 8, sample));
	}
	seq_putc(m, '\n');
}

/* Peak of an AP stream's buffer; only while it runs, under its lock, so a close cannot free it meanwhile. */
static u32 abox_stream_peak(struct abox_dma *dma)
{
	struct snd_pcm_substream *s = READ_ONCE(dma->substream);
	unsigned long flags;
	u32 peak = 0;

	if (!s)
		return 0;
	snd_pcm_stream_lock_irqsave(s, flags);
	// Checked again under the lock, as the pointer may be cleared between the snapshot and taking
	// the lock.
	if (READ_ONCE(dma->substream) == s && s->runtime && s->runtime->dma_area) {
		size_t bytes = snd_pcm_lib_buffer_bytes(s);
		for (size_t i = 0; i + 2 <= bytes; i += 2)
			peak = abox_peak16(peak, (s16)get_unaligned_le16(s->runtime->dma_area + i));
	}
	snd_pcm_stream_unlock_irqrestore(s, flags);
	return peak;
}

static int abox_fw_command(struct abox_data *abox, const char *buf)
{
	int a, b;

	// %i takes decimal, hex or octal; ctl needs a running firmware, else -EIO.
	if (sscanf(buf, "ctl %i %i", &a, &b) == 2)
		return abox->fw_running ? abox_fw_control(abox, (u32)a, (u32)b) : -EIO;
	// The offset must be below 0x1000 and 4-aligned, or the text falls through to -EINVAL.
	if (sscanf(buf, "sfr %i %i", &a, &b) == 2 && (u32)a < 0x1000 && !((u32)a & 3)) {
		/* Only a powered block takes the write. */
		int ret = pm_runtime_resume_and_get(abox->dev);
		if (ret)
			return ret;
		abox_writel(abox, (u32)a, (u32)b);
		pm_runtime_put(abox->dev);
		return 0;
	}
	// Retargets dma[0] to RDMA a only while no stream or IOMMU map holds it, so the next prepare
	// programs and maps the new engine.
	if (sscanf(buf, "spk %i", &a) == 1 && (u32)a <= 7 && !READ_ONCE(abox->dma[0].substream) &&
	    !abox->dma[0].mapped && !abox_spk_engine_taken((u32)a)) {
		abox->dma[0].reg = abox_dma_reg(false, (u32)a);
		if (abox->domain)
			abox->dma[0].iova = abox_dma_iova(abox->dma[0].reg);
		return 0;
	}
	// ap_owns feeds abox_dma_fw_owned: while it is set, the shared engines stay with the AP even
	// with the firmware running.
	if (abox_cmd_is(buf, "own")) {
		abox->ap_owns = true;
		return 0;
	}
	if (abox_cmd_is(buf, "unown")) {
		abox->ap_owns = false;
		return 0;
	}
	if (abox_cmd_is(buf, "tone") && abox->in_call) {
		abox_fw_control(abox, 122, 0);
		abox_tone_fill(abox);
		return 0;
	}
	if (abox_cmd_is(buf, "boot"))
		return abox_fw_boot(abox);
	if (abox_cmd_is(buf, "stop")) {
		abox_fw_call_stop(abox);
		abox_fw_stop(abox);
		return 0;
	}
	if (abox_cmd_is(buf, "call"))
		return abox_fw_call_start(abox);
	if (abox_cmd_is(buf, "hangup")) {
		abox_fw_call_stop(abox);
		return 0;
	}
	return -EINVAL;
}

// Commands run under fw_lock, so they never overlap each other or the unbind path; success reports
// all of len as written.
static ssize_t abox_firmware_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct abox_data *abox = (struct abox_data *)m->private_data;
	char buf[ABOX_CMD_MAX + 1] = {};
	size_t n = min_t(size_t, len, ABOX_CMD_MAX);

	if (copy_from_user(buf, ubuf, n))
		return -EFAULT;
	mutex_lock(&abox->fw_lock);
	int ret = abox_fw_command(abox, buf);
	mutex_unlock(&abox->fw_lock);
	return ret ? ret : (ssize_t)len;
}

// PC and IPC indexes appear only while the firmware runs, and engine lines only during a call.
static int abox_firmware_show(struct seq_file *m, void *)
{
	struct abox_data *abox = (struct abox_data *)m->private_data;

	seq_printf(m, "running %d in_call %d version 0x%08x msgs %u ack 0x%02x/%u\n", abox->fw_running,
		   abox->in_call, abox->fw_version, abox->rx_count, abox->ack_mask, abox->acks_sent);
	if (!abox->fw_running)
		return 0;
	u32 trd, twr, rrd, rwr;
	abox_ipc_indexes(abox, true, &trd, &twr);
	abox_ipc_indexes(abox, false, &rrd, &rwr);
	seq_printf(m, "PC 0x%08x tx %d/%d rx %d/%d\n", abox_readl(abox, ABOX_DSP_PC), trd, twr, rrd, rwr);
	if (!READ_ONCE(abox->in_call))
		return 0;
	for (const auto &d : abox_call_dmas)
		abox_show_call_dma(m, abox, &d);
	for (int i = 0; i < 2; i++) {
		struct abox_dma *dma = &abox->dma[i];
		seq_printf(m, "%s status %08x buf %08x peak %5u\n", i ? "WDMA1" : "RDMA0",
			   abox_readl(abox, dma->reg + ABOX_DMA_STATUS), abox_readl(abox, dma->reg + ABOX_DMA_BUF_START),
			   abox_stream_peak(dma));
	}
	return 0;
}

static int abox_firmware_open(struct inode *inode, struct file *file)
{
	return single_open(file, abox_firmware_show, inode->i_private);
}

static const struct file_operations abox_firmware_fops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = abox_firmware_write,
	.open = abox_firmware_open,
	.release = single_release,
};

// Created only if gicd is set, which probe clears when any firmware register block is missing.
void abox_fw_debugfs(struct abox_data *abox)
{
	if (abox->gicd)
		debugfs_create_file("firmware", 0600, abox->debugfs, abox, &abox_firmware_fops);
}
