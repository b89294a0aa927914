// SPDX-License-Identifier: GPL-2.0
/*
 * The call-downlink tap: a 1 ms timer that copies the downlink out of
 * RDMA4's ring into the "Call Downlink Capture" stream, or silence at the
 * stream's rate when there is no ring to read, and reports the periods. The
 * same tick copies WDMA2's uplink ring into the "ul" trace buffer.
 */
#include <linux/bitops.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/hrtimer.h>
#include <linux/ktime.h>
#include <linux/seq_file.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <sound/pcm.h>

#include "abox.h"

// Runs every millisecond from abox_tap_timer while a capture substream is set, filling its PCM
// buffer through abox_tap_put and calling snd_pcm_period_elapsed once tap_acc reaches a period.
// When abox_tap_source finds a usable RDMA4 ring, in SRAM or at the start of call_buf, gw_tap_mode
// chooses abox_tap_ring, which resends the whole ring when its sampled hash settles after a change
// or when output falls behind, or abox_tap_position, which follows the engine's read position.
// Without a source the tick writes zeros paced by tap_tbase and sets tap_src_off to -1, which
// makes the next tick with a source start over. The same tick can copy WDMA2's ring into ul_buf,
// and two debugfs files show and clear the event log and the uplink capture.
#define ABOX_RDMA4 0x1400
#define ABOX_WDMA2 0x3200
#define ABOX_CALL_DL_IOVA 0x91400000
// Event codes kept in the log; each indexes abox_tap_names.
#define ABOX_TAP_CHANGE 1
#define ABOX_TAP_FRAME 2
#define ABOX_TAP_REPEAT 3
#define ABOX_TAP_DROP 4

/* Where the tick reads a ring: SRAM through MMIO, or the call buffer's first piece. */
struct abox_tap_src {
	u32 sram_off; /* offset in the SRAM mapping, when mem is null */
	// When set, reads use memcpy from here instead of MMIO.
	const u8 *mem;
	// Ring length in bytes; callers wrap their offsets at it.
	u32 len;
};

static void abox_src_read(struct abox_data *abox, const struct abox_tap_src *src, u32 off, u8 *dst, u32 n)
{
	if (src->mem) {
		memcpy(dst, src->mem + off, n);
		return;
	}
	/* The SRAM takes 32-bit accesses only. */
	for (u32 i = 0; i < n;) {
		u32 at = src->sram_off + off + i;
		u32 word = readl((u8 __iomem *)abox->sram + (at & ~3u));
		// Reads do not wrap at len. Example: at 0x106 with n 4 takes bytes 2 and 3 of the word at
		// 0x104, then bytes 0 and 1 of the word at 0x108.
		for (u32 b = at & 3; b < 4 && i < n; b++, i++)
			dst[i] = (u8)(word >> (8 * b));
	}
}

static u32 abox_src_word(struct abox_data *abox, const struct abox_tap_src *src, u32 off)
{
	u8 b[4];
	abox_src_read(abox, src, off, b, 4);
	// Assembled little-endian, matching the byte order abox_src_read produces.
	return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

/* Puts n bytes into the PCM buffer at tap_pos, from the source at off (wrapping at its end), or zeros. */
static void abox_tap_put(struct abox_data *abox, struct snd_pcm_runtime *rt, u32 buffer,
			 const struct abox_tap_src *src, u32 off, u32 n)
{
	while (n) {
		u32 piece = min(n, buffer - abox->tap_pos);
		if (src) {
			// Example: buffer 1024, tap_pos 1000, n 100, len 64, off 40 gives pieces of 24, 64 and
			// 12, with tap_pos ending at 76.
			piece = min(piece, src->len - off);
			abox_src_read(abox, src, off, rt->dma_area + abox->tap_pos, piece);
			off = (off + piece) % src->len;
		} else {
			memset(rt->dma_area + abox->tap_pos, 0, piece);
		}
		abox->tap_pos = (abox->tap_pos + piece) % buffer;
		// Counts every byte written since the last period report, data or zeros alike.
		abox->tap_acc += piece;
		n -= piece;
	}
}

static bool abox_tap_source(struct abox_data *abox, u32 buffer, struct abox_tap_src *src, u32 *status)
{
	if (!READ_ONCE(abox->in_call))
		return false;
	u32 s = abox_readl(abox, ABOX_RDMA4 + ABOX_DMA_BUF_START);
	u32 e = abox_readl(abox, ABOX_RDMA4 + ABOX_DMA_BUF_END);
	*status = abox_readl(abox, ABOX_RDMA4 + ABOX_DMA_STATUS);
	// Rejects an empty or inverted ring, one longer than half the PCM buffer, a stopped engine, or
	// a start below the SRAM window; status is filled in even then.
	if (e <= s || e - s > buffer / 2 || !(*status & ABOX_DMA_RUNNING) || s < ABOX_SRAM_IOVA)
		return false;
	src->len = e - s;
	// A ring ending inside the SRAM window is read through MMIO at its offset from the window
	// start.
	if (e <= ABOX_SRAM_IOVA + abox->sram_size) {
		src->mem = NULL;
		src->sram_off = s - ABOX_SRAM_IOVA;
		return true;
	}
	// Outside SRAM only the call downlink address is accepted, and only when the whole ring lies
	// in call_buf's first piece.
	if (s == ABOX_CALL_DL_IOVA && src->len <= ABOX_CALL_PIECE && abox->call_buf) {
		src->mem = (const u8 *)abox->call_buf;
		return true;
	}
	return false;
}

static void abox_tap_event(struct abox_data *abox, u64 t, u32 status, u32 hash, s64 owed, u32 code)
{
	if (!gw_tap_trace || !abox->tap_events)
		return;
	spin_lock(&abox->tap_lock);
	// Once ABOX_TAP_EVENTS entries are used, new events are dropped until a write to the tap file
	// clears the count.
	if (abox->tap_nevents < ABOX_TAP_EVENTS) {
		struct abox_tap_event *ev = &abox->tap_events[abox->tap_nevents++];
		// Microseconds since tap_sync.
		ev->time_us = (u32)((t - abox->tap_sync) / 1000);
		ev->status = status;
		ev->hash = hash;
		ev->owed = (s32)clamp_t(s64, owed, S32_MIN, S32_MAX);
		ev->code = code;
	}
	spin_unlock(&abox->tap_lock);
}

static void abox_tap_ring(struct abox_data *abox, struct snd_pcm_runtime *rt, u32 buffer,
			  const struct abox_tap_src *src, u32 status, u64 t)
{
	u32 r = src->len, frame_bytes = rt->frame_bits / 8;
	// Hashes about 32 words spread over the ring: r 1920 gives a step of 60 and words at 0, 60,
	// ..., 1860. Rings under 128 bytes are hashed word by word.
	u32 step = r < 128 ? 4 : (r / 128) * 4;
	u32 hash = 0;

	for (u32 off = 0; off + 4 <= r; off += step)
		hash = abox_src_word(abox, src, off) ^ rol32(hash, 5);
	// First tick with a source: the byte clock starts now and the current hash counts as known, so
	// nothing is sent until it changes or output falls behind.
	if (abox->tap_src_off == -1) {
		abox->tap_sync = t;
		abox->tap_sent = 0;
		abox->tap_src_off = 0;
		abox->tap_hash = hash;
		abox->tap_changed = false;
	}
	// Bytes due since tap_sync minus bytes sent. Example: 60 ms at 16000 Hz with 4-byte frames is
	// 3840 bytes due.
	s64 owed = (s64)((t - abox->tap_sync) * rt->rate / NSEC_PER_SEC) * frame_bytes - abox->tap_sent;
	u32 code = 0;
	// A new hash is only noted; the ring goes out on a later tick once the hash has held for one
	// tick.
	if (hash != abox->tap_hash) {
		abox->tap_hash = hash;
		abox->tap_changed = true;
		code = ABOX_TAP_CHANGE;
	} else if (abox->tap_changed) {
		abox->tap_changed = false;
		// Sent unless output is already more than two rings ahead of the clock; otherwise the
		// frame is dropped.
		if (owed + 2 * (s64)r >= 0) {
			abox_tap_put(abox, rt, buffer, src, 0, r);
			abox->tap_sent += r;
			code = ABOX_TAP_FRAME;
		} else {
			code = ABOX_TAP_DROP;
		}
	} else if (owed > (s64)r + 2 * (rt->frame_bits * rt->rate / 8000)) {
		/* The ring was not rewritten in time: play it again rather than fall behind. */
		abox_tap_put(abox, rt, buffer, src, 0, r);
		// The repeat threshold is one ring plus 2 ms of bytes; frame_bits * rate / 8000 is bytes
		// per ms, 64 at 16000 Hz with 32-bit frames, so 128 extra.
		abox->tap_sent += r;
		code = ABOX_TAP_REPEAT;
	}
	if (code)
		abox_tap_event(abox, t, status, hash, owed, code);
}

static void abox_tap_position(struct abox_data *abox, struct snd_pcm_runtime *rt, u32 buffer,
			      const struct abox_tap_src *src, u32 status)
{
	u32 r = src->len, frame_bytes = rt->frame_bits / 8;
	// Engine position within the ring, taken from the status word.
	u32 hp = abox_status_pos(status) % r;
	u32 o = (u32)abox->tap_src_off;
	// A tap_src_off of -1 reads as a huge u32, so a fresh start takes the engine position and
	// copies nothing this tick.
	u32 start = o >= r ? hp : o;
	u32 avail = (hp + r - start) % r;

	// With r 1920, more than 1440 pending bytes counts as too far behind.
	if (avail > (3 * r) / 4) {
		/* Fell too far behind the engine: start again where it reads now. */
		abox->tap_src_off = (s32)hp;
		return;
	}
	if (o >= r)
		abox->tap_src_off = (s32)start;
	// Only whole frames are copied; a partial frame waits for a later tick.
	u32 n = avail / frame_bytes * frame_bytes;
	// The read point runs this many bytes ahead of the tracked offset, reduced into the ring and
	// to whole frames.
	u32 lead = gw_tap_lead % r / frame_bytes * frame_bytes;
	while (n) {
		u32 off = (u32)abox->tap_src_off;
		u32 rd = (off + lead) % r;
		// Each piece stops at the request, the PCM buffer end, and the ring end for both offsets.
		// Example: r 1920, offset 1800, engine at 200, no lead: 320 bytes pending, 120 copied to
		// the ring end, then 200 from 0.
		u32 piece = min3(n, buffer - abox->tap_pos, r - off);
		piece = min(piece, r - rd);
		abox_tap_put(abox, rt, buffer, src, rd, piece);
		abox->tap_src_off = (s32)((off + piece) % r);
		n -= piece;
	}
}

static void abox_ul_trace(struct abox_data *abox)
{
	u32 ws = abox_readl(abox, ABOX_WDMA2 + ABOX_DMA_BUF_START);
	u32 we = abox_readl(abox, ABOX_WDMA2 + ABOX_DMA_BUF_END);
	u32 st = abox_readl(abox, ABOX_WDMA2 + ABOX_DMA_STATUS);
	bool log = false;

	// Only a running WDMA2 ring lying wholly in the SRAM window is traced.
	if (ws < ABOX_SRAM_IOVA || we <= ws || we > ABOX_SRAM_IOVA + abox->sram_size || !(st & ABOX_DMA_RUNNING))
		return;
	u32 l = we - ws, h = abox_status_pos(st) % l;
	struct abox_tap_src src = {ws - ABOX_SRAM_IOVA, NULL, l};

	spin_lock(&abox->ul_lock);
	// Copies only when a position on the same ring is already held; ul_write's 0xFFFFFFFF fails
	// the ul_pos < l test.
	if (abox->ul_pos < l && abox->ul_ring == ws) {
		u32 n = (h + l - abox->ul_pos) % l;
		u32 pos = abox->ul_pos;
		while (n && abox->ul_len < ABOX_UL_BUF_BYTES) {
			u32 piece = min3(n, l - pos, (u32)(ABOX_UL_BUF_BYTES - abox->ul_len));
			abox_src_read(abox, &src, pos, abox->ul_buf + abox->ul_len, piece);
			abox->ul_len += piece;
			pos = (pos + piece) % l;
			n -= piece;
		}
		// Moves to h even when ul_buf filled up, so the bytes that did not fit are skipped.
		abox->ul_pos = h;
	} else {
		abox->ul_ring = ws;
		abox->ul_pos = h;
		log = true;
	}
	spin_unlock(&abox->ul_lock);
	// The log line and its register read happen after the lock is released.
	if (log)
		dev_info(abox->dev, "ul trace: WDMA2 ring %08x+%x ctrl0 %08x\n", ws, l,
			 abox_readl(abox, ABOX_WDMA2 + ABOX_DMA_CTRL0));
}

enum hrtimer_restart abox_tap_timer(struct hrtimer *timer)
{
	struct abox_data *abox = container_of(timer, struct abox_data, tap_timer);
	struct snd_pcm_substream *substream = READ_ONCE(abox->tap_substream);
	u64 t = ktime_get_ns();

	// A cleared substream ends the timer at its next tick.
	if (!substream)
		return HRTIMER_NORESTART;
	struct snd_pcm_runtime *rt = substream->runtime;
	u32 buffer = (u32)snd_pcm_lib_buffer_bytes(substream);
	u32 period = (u32)snd_pcm_lib_period_bytes(substream);
	struct abox_tap_src src = {};
	u32 status = 0;
	bool have_src = abox_tap_source(abox, buffer, &src, &status);

	if (READ_ONCE(abox->in_call) && gw_ul_trace && abox->ul_buf)
		abox_ul_trace(abox);

	if (!have_src) {
		// Frames due since tap_tbase, capped at half the buffer. Example: at 16000 Hz a tick 1.03
		// ms after tap_tbase gives 16 frames and moves tap_tbase exactly 1 ms, carrying 0.03 ms
		// over.
		u64 frames = (t - abox->tap_tbase) * rt->rate / NSEC_PER_SEC;
		u64 max_frames = (u64)(buffer / 2) * 8 / rt->frame_bits;
		frames = min(frames, max_frames);
		abox->tap_tbase += frames * NSEC_PER_SEC / rt->rate;
		/* A tick delayed past a second restarts the clock instead of catching up. */
		if (t > abox->tap_tbase + NSEC_PER_SEC)
			abox->tap_tbase = t;
		// Makes the next tick with a source start over in either mode.
		abox->tap_src_off = -1;
		abox_tap_put(abox, rt, buffer, NULL, 0, (u32)frames * (rt->frame_bits / 8));
	} else {
		if (gw_tap_mode == 1)
			abox_tap_ring(abox, rt, buffer, &src, status, t);
		else
			abox_tap_position(abox, rt, buffer, &src, status);
		// Silence counts from this tick if the source goes away.
		abox->tap_tbase = t;
	}

	// At most one period is reported per tick; the remainder carries over.
	if (abox->tap_acc >= period) {
		abox->tap_acc %= period;
		snd_pcm_period_elapsed(substream);
	}
	// Moves the expiry on by whole 1 ms steps until it passes t.
	hrtimer_forward(timer, ns_to_ktime(t), ms_to_ktime(1));
	return HRTIMER_RESTART;
}

static const char *const abox_tap_names[] = {"?", "change", "frame", "repeat", "drop"};

static int tap_show(struct seq_file *m, void *)
{
	struct abox_data *abox = (struct abox_data *)m->private_data;

	seq_printf(m, "mode %u trace %d events %u (us ev behind status sig)\n", gw_tap_mode, gw_tap_trace,
		   abox->tap_nevents);
	for (u32 i = 0; i < READ_ONCE(abox->tap_nevents); i++) {
		const struct abox_tap_event *ev = &abox->tap_events[i];
		// Codes outside the table print as "?".
		seq_printf(m, "%u %s %d %08x %08x\n", ev->time_us,
			   abox_tap_names[ev->code <= ABOX_TAP_DROP ? ev->code : 0], ev->owed, ev->status, ev->hash);
	}
	return 0;
}

static int tap_open(struct inode *inode, struct file *file)
{
	return single_open(file, tap_show, inode->i_private);
}

static ssize_t tap_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct abox_data *abox = (struct abox_data *)m->private_data;
	unsigned long flags;

	spin_lock_irqsave(&abox->tap_lock, flags);
	// Any write, whatever its content, empties the event log.
	abox->tap_nevents = 0;
	spin_unlock_irqrestore(&abox->tap_lock, flags);
	return (ssize_t)len;
}

static const struct file_operations abox_tap_fops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = tap_write,
	.open = tap_open,
	.release = single_release,
};

static ssize_t ul_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct abox_data *abox = (struct abox_data *)file->private_data;
	unsigned long flags;

	spin_lock_irqsave(&abox->ul_lock, flags);
	u64 len = abox->ul_len;
	spin_unlock_irqrestore(&abox->ul_lock, flags);
	/* Bytes below ul_len stay where they are; the copy may fault and so runs unlocked. */
	return simple_read_from_buffer(buf, count, ppos, abox->ul_buf, (size_t)len);
}

static ssize_t ul_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct abox_data *abox = (struct abox_data *)file->private_data;
	unsigned long flags;

	spin_lock_irqsave(&abox->ul_lock, flags);
	abox->ul_len = 0;
	// 0xFFFFFFFF makes the next uplink tick record the ring and position again instead of copying.
	abox->ul_pos = 0xFFFFFFFF;
	spin_unlock_irqrestore(&abox->ul_lock, flags);
	return (ssize_t)len;
}

static const struct file_operations abox_ul_fops = {
	.owner = THIS_MODULE,
	.llseek = default_llseek,
	.read = ul_read,
	.write = ul_write,
	.open = simple_open,
};

void abox_tap_debugfs(struct abox_data *abox)
{
	// Each file is created only when its buffer was allocated.
	if (abox->tap_events)
		debugfs_create_file("tap", 0600, abox->debugfs, abox, &abox_tap_fops);
	if (abox->ul_buf)
		debugfs_create_file("ul", 0600, abox->debugfs, abox, &abox_ul_fops);
}
