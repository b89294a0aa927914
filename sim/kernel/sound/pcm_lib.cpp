// The running stream: stream lock, hardware pointer, period notification,
// xrun and drain completion, start and stop, managed buffers.
#include <sound/pcm_params.h>
#include <linux/dma-mapping.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>

#include "sound_internal.h"

namespace vesk::sound {

// Returns the counter that snd_pcm_period_elapsed increments before it takes the stream lock. It
// therefore counts every call, including calls for a stopped stream or one with no runtime.
uint64_t periods_elapsed()
{
	return area().periods_elapsed;
}

// Gives frames available to the application: the playback formula for playback, the capture
// formula for any other direction. Both read s->runtime, so the runtime must exist.
snd_pcm_uframes_t avail(snd_pcm_substream *s)
{
	return s->stream == SNDRV_PCM_STREAM_PLAYBACK ? snd_pcm_playback_avail(s->runtime)
						      : snd_pcm_capture_avail(s->runtime);
}

// Writes only the status field. It triggers no hardware and wakes no waiters; snd_pcm_stop and
// pcm_start do those around it.
void set_state(snd_pcm_substream *s, snd_pcm_state_t state)
{
	s->runtime->status->state = state;
}

namespace {

// Stamps the start or state change with the monotonic clock in nanoseconds.
void trigger_tstamp(snd_pcm_runtime *r)
{
	r->trigger_tstamp_ns = ktime_get_ns();
}

// Both wait queues are woken, so sleepers on either sleep or tsleep re-check the new pointer or
// state.
void wake(snd_pcm_runtime *r)
{
	wake_up(&r->sleep);
	wake_up(&r->tsleep);
}

// Runs after hw_ptr has moved. While draining, the stream ends in SETUP once avail reaches
// buffer_size. Otherwise avail at or over stop_threshold is an xrun: with buffer_size 4096 and
// stop_threshold 4096, playback avail 4096 stops in XRUN. Both cases return -EPIPE and wake
// through snd_pcm_stop; only the normal case wakes here.
int update_state(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_uframes_t av = avail(s);
	if (av > r->avail_max)
		r->avail_max = av;
	if (r->status->state == SNDRV_PCM_STATE_DRAINING) {
		if (av >= r->buffer_size) {
			snd_pcm_stop(s, SNDRV_PCM_STATE_SETUP);
			return -EPIPE;
		}
	} else if (av >= r->stop_threshold) {
		snd_pcm_stop(s, SNDRV_PCM_STATE_XRUN);
		return -EPIPE;
	}
	wake(r);
	return 0;
}

} // namespace

// Turns the driver's ring offset into the absolute pointer hw_ptr_base + pos, which runs from 0 up
// to boundary and then wraps to 0. A driver without a pointer op always reports offset 0.
int update_hw_ptr(snd_pcm_substream *s, bool in_interrupt)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_uframes_t old_hw_ptr = r->status->hw_ptr;
	snd_pcm_uframes_t pos = s->ops->pointer ? s->ops->pointer(s) : 0;
	unsigned long now = jiffies;
	// An offset outside the ring is logged (rate limited) and treated as 0 rather than rejected.
	if (pos >= r->buffer_size) {
		dev_err_ratelimited(s->pcm->card->dev, "invalid position: pcmC%dD%d%c:%d, pos = %ld, buffer size = %ld, period size = %ld\n",
				    s->pcm->card->number, s->pcm->device,
				    s->stream == SNDRV_PCM_STREAM_PLAYBACK ? 'p' : 'c', s->number, (long)pos,
				    (long)r->buffer_size, (long)r->period_size);
		pos = 0;
	}
	// Rounds down to the alignment unit; with min_align 4, pos 1027 becomes 1024.
	pos -= pos % r->min_align;
	snd_pcm_uframes_t hw_base = r->hw_ptr_base;
	snd_pcm_uframes_t new_hw_ptr = hw_base + pos;
	bool wrapped = false;
	if (in_interrupt) {
		// One period has passed; a pointer short of that means a whole
		// buffer went by since the last update.
		snd_pcm_uframes_t expected = r->hw_ptr_interrupt + r->period_size;
		if (expected > new_hw_ptr) {
			// Half the buffer's duration is the limit for a silent wrap. Example: 4800 frames at
			// 48000 Hz with HZ 1000 gives 100 jiffies, so a wrap is assumed after more than 51
			// jiffies. With rate 0 the limit is 1 jiffy.
			unsigned long buffer_jiffies = r->rate ? r->buffer_size * HZ / r->rate : 0;
			if (now - r->hw_ptr_jiffies > buffer_jiffies / 2 + 1) {
				hw_base += r->buffer_size;
				if (hw_base >= r->boundary)
					hw_base = 0;
				new_hw_ptr = hw_base + pos;
				wrapped = true;
			}
		}
	}
	// A pointer behind the old one means the ring wrapped once. Example: buffer 4096, base 8192,
	// old hw_ptr 12000, pos 100 gives 8292; the base moves to 12288 and the pointer becomes 12388.
	if (!wrapped && new_hw_ptr < old_hw_ptr) {
		hw_base += r->buffer_size;
		if (hw_base >= r->boundary)
			hw_base = 0;
		new_hw_ptr = hw_base + pos;
	}
	// Distance moved, taken modulo boundary so that a wrap of the absolute pointer still gives a
	// positive count.
	snd_pcm_sframes_t delta = (snd_pcm_sframes_t)(new_hw_ptr - old_hw_ptr);
	if (delta < 0)
		delta += (snd_pcm_sframes_t)r->boundary;
	// A jump of a buffer plus a period or more is dropped: nothing is stored and 0 is returned, so
	// the next update measures from the old pointer again.
	if ((snd_pcm_uframes_t)delta >= r->buffer_size + r->period_size)
		return 0;
	// Same position: only the time is refreshed, so the wrap test above measures from this update.
	if (r->status->hw_ptr == new_hw_ptr) {
		r->hw_ptr_jiffies = now;
		return 0;
	}
	if (in_interrupt) {
		// The interrupt mark advances by whole periods only. With period 1024, mark 2048 and new
		// pointer 3500, d is 1452, which rounds down to 1024, so the mark becomes 3072.
		snd_pcm_sframes_t d = (snd_pcm_sframes_t)(new_hw_ptr - r->hw_ptr_interrupt);
		if (d < 0)
			d += (snd_pcm_sframes_t)r->boundary;
		d -= d % (snd_pcm_sframes_t)r->period_size;
		r->hw_ptr_interrupt += (snd_pcm_uframes_t)d;
		if (r->hw_ptr_interrupt >= r->boundary)
			r->hw_ptr_interrupt -= r->boundary;
	}
	// All three are committed only after every check passes. update_state may then stop the stream
	// and return -EPIPE.
	r->hw_ptr_base = hw_base;
	r->status->hw_ptr = new_hw_ptr;
	r->hw_ptr_jiffies = now;
	return update_state(s);
}

// Accepts only a PREPARED stream, and the requested state (for example RUNNING) becomes the new
// state. trigger_master is set before the driver trigger runs. If START fails, STOP is sent to
// undo a partial start and the state stays PREPARED.
int pcm_start(snd_pcm_substream *s, snd_pcm_state_t state)
{
	snd_pcm_runtime *r = s->runtime;
	if (r->status->state != SNDRV_PCM_STATE_PREPARED)
		return -EBADFD;
	// Playback with a finite stop_threshold and an empty buffer would underrun at once, so it is
	// refused. With stop_threshold at boundary the check is skipped.
	if (s->stream == SNDRV_PCM_STREAM_PLAYBACK && r->stop_threshold < r->boundary &&
	    snd_pcm_playback_avail(r) >= r->buffer_size)
		return -EPIPE;
	r->trigger_master = s;
	int err = s->ops->trigger(s, SNDRV_PCM_TRIGGER_START);
	if (err < 0) {
		s->ops->trigger(s, SNDRV_PCM_TRIGGER_STOP);
		return err;
	}
	trigger_tstamp(r);
	r->hw_ptr_jiffies = jiffies;
	set_state(s, state);
	return 0;
}

// Runs the driver's sync_stop once per stop that snd_pcm_stop actually triggered. The flag is
// cleared first, so repeated calls do nothing until the next stop.
void sync_stop(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	if (r && r->stop_operating) {
		r->stop_operating = false;
		if (s->ops->sync_stop)
			s->ops->sync_stop(s);
	}
}

// Binds the preallocated substream buffer when it exists and holds size bytes, and returns 1.
// Otherwise it returns -ENOMEM. dma_bytes records the requested size, not the buffer's full
// length.
int lib_malloc_pages(snd_pcm_substream *s, size_t size)
{
	snd_pcm_runtime *r = s->runtime;
	snd_dma_buffer *buf = &s->dma_buffer;
	if (buf->area && size <= buf->bytes) {
		r->dma_buffer_p = buf;
	} else {
		if (s->dma_max && size > s->dma_max)
			return -ENOMEM;
		return -ENOMEM; /* only preallocated buffers here */
	}
	r->dma_area = buf->area;
	r->dma_addr = buf->addr;
	r->dma_bytes = size;
	return 1;
}

// Clears only the runtime's view. The buffer stays with the substream until preallocate_free.
void lib_free_pages(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	if (!r)
		return;
	r->dma_area = nullptr;
	r->dma_addr = 0;
	r->dma_bytes = 0;
	r->dma_buffer_p = nullptr;
}

// Releases with the allocator that snd_pcm_set_managed_buffer chose for the buffer type. Clearing
// area makes a second call a no-op.
void preallocate_free(snd_pcm_substream *s)
{
	snd_dma_buffer *buf = &s->dma_buffer;
	if (!buf->area)
		return;
	if (buf->dev.type == SNDRV_DMA_TYPE_DEV)
		dma_free_coherent(buf->dev.dev, buf->bytes, buf->area, buf->addr);
	else
		kvfree(buf->area);
	buf->area = nullptr;
}

} // namespace vesk::sound

using namespace vesk::sound;

// Thin wrappers on the substream spinlock. The irqsave form returns the saved flags, which must be
// passed to snd_pcm_stream_unlock_irqrestore.
void snd_pcm_stream_lock(struct snd_pcm_substream *s) { spin_lock(&s->lock); }
void snd_pcm_stream_unlock(struct snd_pcm_substream *s) { spin_unlock(&s->lock); }
void snd_pcm_stream_lock_irq(struct snd_pcm_substream *s) { spin_lock_irq(&s->lock); }
void snd_pcm_stream_unlock_irq(struct snd_pcm_substream *s) { spin_unlock_irq(&s->lock); }
unsigned long _snd_pcm_stream_lock_irqsave(struct snd_pcm_substream *s)
{
	unsigned long flags;
	spin_lock_irqsave(&s->lock, flags);
	return flags;
}
void snd_pcm_stream_unlock_irqrestore(struct snd_pcm_substream *s, unsigned long flags)
{
	spin_unlock_irqrestore(&s->lock, flags);
}

// The callers in this file hold the stream lock. Returns -EBADFD with no runtime or in OPEN. The
// driver gets STOP only if the stream is running, and stop_operating then arms sync_stop. The
// timestamp and state change only when the state differs, but waiters are always woken.
int snd_pcm_stop(struct snd_pcm_substream *s, snd_pcm_state_t state)
{
	snd_pcm_runtime *r = s->runtime;
	if (!r || r->status->state == SNDRV_PCM_STATE_OPEN)
		return -EBADFD;
	if (snd_pcm_running(s)) {
		s->ops->trigger(s, SNDRV_PCM_TRIGGER_STOP);
		r->stop_operating = true;
	}
	if (r->status->state != state) {
		trigger_tstamp(r);
		set_state(s, state);
	}
	wake(r);
	return 0;
}

// Takes the lock itself and returns 0 whether or not a stop happened.
int snd_pcm_stop_xrun(struct snd_pcm_substream *s)
{
	unsigned long flags;
	snd_pcm_stream_lock_irqsave(s, flags);
	if (s->runtime && snd_pcm_running(s))
		snd_pcm_stop(s, SNDRV_PCM_STATE_XRUN);
	snd_pcm_stream_unlock_irqrestore(s, flags);
	return 0;
}

// The caller holds the lock. This is the interrupt-mode update; an xrun it finds stops the stream,
// and the error code is dropped.
void snd_pcm_period_elapsed_under_stream_lock(struct snd_pcm_substream *s)
{
	if (!s->runtime || !snd_pcm_running(s))
		return;
	update_hw_ptr(s, true);
}

void snd_pcm_period_elapsed(struct snd_pcm_substream *s)
{
	area().periods_elapsed++;
	unsigned long flags;
	snd_pcm_stream_lock_irqsave(s, flags);
	snd_pcm_period_elapsed_under_stream_lock(s);
	snd_pcm_stream_unlock_irqrestore(s, flags);
}

// RESET and FIFO_SIZE succeed with no action; any other command gives -ENXIO.
int snd_pcm_lib_ioctl(struct snd_pcm_substream *, unsigned int cmd, void *)
{
	switch (cmd) {
	case SNDRV_PCM_IOCTL1_RESET:
	case SNDRV_PCM_IOCTL1_FIFO_SIZE:
		return 0;
	}
	return -ENXIO;
}

// Needs a bound buffer; otherwise -ENXIO. The mapping starts at the page offset in vm_pgoff.
int snd_pcm_lib_default_mmap(struct snd_pcm_substream *s, struct vm_area_struct *vma)
{
	snd_pcm_runtime *r = s->runtime;
	if (!r->dma_area)
		return -ENXIO;
	return remap_vmalloc_range(vma, r->dma_area, vma->vm_pgoff);
}

// Records type, device and direction for a later allocation and free. Size 0 skips preallocation.
// A failed allocation leaves bytes at 0, so lib_malloc_pages refuses it. max becomes dma_max,
// which hw_constraints_complete uses to cap BUFFER_BYTES because of the managed flag.
void snd_pcm_set_managed_buffer(struct snd_pcm_substream *s, int type, struct device *data, size_t size, size_t max)
{
	snd_dma_buffer *buf = &s->dma_buffer;
	buf->dev.type = type;
	buf->dev.dev = data;
	buf->dev.dir = s->stream == SNDRV_PCM_STREAM_PLAYBACK ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
	if (size) {
		if (type == SNDRV_DMA_TYPE_DEV)
			buf->area = (unsigned char *)dma_alloc_coherent(data, size, &buf->addr, GFP_KERNEL);
		else
			buf->area = (unsigned char *)kvzalloc(size, GFP_KERNEL);
		buf->bytes = buf->area ? size : 0;
	}
	s->dma_max = max;
	s->buffer_bytes_max = max;
	s->managed_buffer_alloc = 1;
}

// Covers both directions (index 0 and 1) and every substream in each list. It returns 0 even if an
// allocation failed.
int snd_pcm_set_managed_buffer_all(struct snd_pcm *pcm, int type, struct device *data, size_t size, size_t max)
{
	for (int stream = 0; stream < 2; stream++)
		for (snd_pcm_substream *s = pcm->streams[stream].substream; s; s = s->next)
			snd_pcm_set_managed_buffer(s, type, data, size, max);
	return 0;
}
