// PCM devices: pcmC%dD%d{p,c} nodes and their /proc files, open and close,
// the ioctls, read and write, mmap of the data, and disconnect.
#include <sound/pcm_params.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

#include "fs/chrdev.h"
#include "fs/procfs.h"
#include "sound_internal.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace vesk::sound {

namespace {

// State of one open PCM file. shell is checked before substream is touched, because disconnect
// frees the substream's runtime while the file stays open.
struct PcmFile {
	snd_pcm_substream *substream;
	std::shared_ptr<CardShell> shell;
	struct module *owner;
};

bool is_playback(const snd_pcm_substream *s) { return s->stream == SNDRV_PCM_STREAM_PLAYBACK; }

// Formats into a 256-byte buffer, so longer output is cut off.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, f);
	std::vsnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

// subdevices_avail is the number of substreams in this direction that have no runtime, meaning no
// open file.
std::string proc_info(snd_pcm_substream *s)
{
	snd_pcm *pcm = s->pcm;
	std::string out;
	out += fmt("card: %d\n", pcm->card->number);
	out += fmt("device: %d\n", pcm->device);
	out += fmt("subdevice: %d\n", s->number);
	out += fmt("stream: %s\n", is_playback(s) ? "PLAYBACK" : "CAPTURE");
	out += fmt("id: %s\n", pcm->id);
	out += fmt("name: %s\n", pcm->name);
	out += fmt("subname: %s\n", s->name);
	out += fmt("class: %d\n", pcm->dev_class);
	out += fmt("subclass: %d\n", pcm->dev_subclass);
	out += fmt("subdevices_count: %d\n", s->pstr->substream_count);
	out += fmt("subdevices_avail: %d\n", s->pstr->substream_count - s->pstr->substream_opened);
	return out;
}

// Shows "closed" when no file has the substream open and "no setup" before HW_PARAMS. The rate is
// printed with its rate_num/rate_den fraction.
std::string proc_hw_params(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	if (!r)
		return "closed\n";
	if (r->status->state == SNDRV_PCM_STATE_OPEN)
		return "no setup\n";
	std::string out;
	out += fmt("access: %s\n", access_name(r->access));
	out += fmt("format: %s\n", snd_pcm_format_name(r->format));
	out += fmt("subformat: %s\n", "STD");
	out += fmt("channels: %u\n", r->channels);
	out += fmt("rate: %u (%u/%u)\n", r->rate, r->rate_num, r->rate_den);
	out += fmt("period_size: %lu\n", r->period_size);
	out += fmt("buffer_size: %lu\n", r->buffer_size);
	return out;
}

// Refreshes hw_ptr and reads every value under the stream lock, then formats after unlocking.
// delay is the number of frames queued: buffer_size minus avail for playback, avail for capture,
// and 0 when not running. For example, a 4096-frame playback buffer with avail 1024 shows delay
// 3072.
std::string proc_status(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	if (!r)
		return "closed\n";
	snd_pcm_stream_lock_irq(s);
	if (snd_pcm_running(s))
		update_hw_ptr(s, false);
	snd_pcm_state_t st = r->status->state;
	snd_pcm_uframes_t av = avail(s);
	snd_pcm_sframes_t delay = 0;
	if (snd_pcm_running(s))
		delay = is_playback(s) ? (snd_pcm_sframes_t)(r->buffer_size - av) : (snd_pcm_sframes_t)av;
	u64 trig = r->trigger_tstamp_ns, now = ktime_get_ns();
	unsigned long hw = r->status->hw_ptr, appl = r->control->appl_ptr, avmax = r->avail_max;
	snd_pcm_stream_unlock_irq(s);
	std::string out;
	out += fmt("state: %s\n", state_name(st));
	out += fmt("owner_pid   : %d\n", 0);
	out += fmt("trigger_time: %lld.%09lld\n", (long long)(trig / 1000000000), (long long)(trig % 1000000000));
	out += fmt("tstamp      : %lld.%09lld\n", (long long)(now / 1000000000), (long long)(now % 1000000000));
	out += fmt("delay       : %ld\n", (long)delay);
	out += fmt("avail       : %ld\n", (long)av);
	out += fmt("avail_max   : %ld\n", (long)avmax);
	out += "-----\n";
	out += fmt("hw_ptr      : %ld\n", (long)hw);
	out += fmt("appl_ptr    : %ld\n", (long)appl);
	return out;
}

// Calls the runtime's private_free first, then frees constraints, status and control. Clearing
// s->runtime marks the substream free for the next open, and substream_opened goes down to match.
void runtime_free(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	if (!r)
		return;
	if (r->private_free)
		r->private_free(r);
	hw_constraints_free(r);
	kfree(r->status);
	kfree(r->control);
	kfree(r);
	s->runtime = nullptr;
	s->pstr->substream_opened--;
}

// Under open_mutex, takes the first substream of the minor's direction that has no runtime, or
// gives -EBUSY when every one is in use. If the driver's open fails, only the runtime is freed. If
// the constraints fail after the driver opened, release_substream also closes the driver. The
// module reference is dropped on every failure path and kept until release on success.
int pcm_open(struct inode *inode, struct file *file)
{
	auto it = area().minors.find(iminor(inode));
	if (it == area().minors.end())
		return -ENODEV;
	snd_pcm *pcm = it->second.pcm;
	int stream = it->second.type == MinorType::Playback ? SNDRV_PCM_STREAM_PLAYBACK : SNDRV_PCM_STREAM_CAPTURE;
	snd_card *card = pcm->card;
	if (card->module && !try_module_get(card->module))
		return -EFAULT;
	mutex_lock(&pcm->open_mutex);
	snd_pcm_str *pstr = &pcm->streams[stream];
	snd_pcm_substream *s = pstr->substream;
	while (s && s->runtime)
		s = s->next;
	int err = 0;
	if (!s) {
		err = -EBUSY;
		goto fail;
	}
	{
		auto *r = (snd_pcm_runtime *)kzalloc(sizeof(snd_pcm_runtime), GFP_KERNEL);
		auto *status = (snd_pcm_mmap_status *)kzalloc(sizeof(snd_pcm_mmap_status), GFP_KERNEL);
		auto *control = (snd_pcm_mmap_control *)kzalloc(sizeof(snd_pcm_mmap_control), GFP_KERNEL);
		if (!r || !status || !control) {
			kfree(r);
			kfree(status);
			kfree(control);
			err = -ENOMEM;
			goto fail;
		}
		r->status = status;
		r->control = control;
		init_waitqueue_head(&r->sleep);
		init_waitqueue_head(&r->tsleep);
		status->state = SNDRV_PCM_STATE_OPEN;
		s->runtime = r;
		// The count goes up before the driver open so that runtime_free's decrement balances it on
		// every failure path.
		pstr->substream_opened++;
		hw_constraints_init(s);
		err = s->ops->open(s);
		if (err < 0) {
			runtime_free(s);
			goto fail;
		}
		s->hw_opened = 1;
		err = hw_constraints_complete(s);
		if (err < 0) {
			release_substream(s);
			goto fail;
		}
	}
	mutex_unlock(&pcm->open_mutex);
	file->private_data = new PcmFile{s, state(card).shell, card->module};
	return 0;
fail:
	mutex_unlock(&pcm->open_mutex);
	if (card->module)
		module_put(card->module);
	return err;
}

int pcm_release(struct inode *, struct file *file)
{
	auto *f = static_cast<PcmFile *>(file->private_data);
	// After disconnect, pcm_dev_disconnect has already released the substream and the runtime is
	// gone, so only the module reference and the PcmFile are dropped.
	if (!f->shell->gone) {
		snd_pcm *pcm = f->substream->pcm;
		mutex_lock(&pcm->open_mutex);
		release_substream(f->substream);
		mutex_unlock(&pcm->open_mutex);
	}
	if (f->owner)
		module_put(f->owner);
	delete f;
	return 0;
}

// The caller must hold the stream lock.
int stop_locked(snd_pcm_substream *s, snd_pcm_state_t state)
{
	return snd_pcm_stop(s, state);
}

// Waits for the stream to stop before the driver's hw_free, then frees managed buffer pages.
int do_hw_free(snd_pcm_substream *s)
{
	sync_stop(s);
	int ret = 0;
	if (s->ops->hw_free)
		ret = s->ops->hw_free(s);
	if (s->managed_buffer_alloc)
		lib_free_pages(s);
	return ret;
}

// Runs fn on a kernel copy of the user's parameters and copies them back.
int with_user_params(snd_pcm_substream *s, void __user *arg, int (*fn)(snd_pcm_substream *, snd_pcm_hw_params *))
{
	auto *params = (snd_pcm_hw_params *)kmalloc(sizeof(snd_pcm_hw_params), GFP_KERNEL);
	if (!params)
		return -ENOMEM;
	int err = copy_from_user(params, arg, sizeof(*params)) ? -EFAULT : 0;
	if (!err)
		err = fn(s, params);
	if (!err && copy_to_user(arg, params, sizeof(*params)))
		err = -EFAULT;
	kfree(params);
	return err;
}

// Allowed only in OPEN, SETUP or PREPARED and only with nothing mapped. rmask is set to all ones
// so that hw_refine works on every parameter. The steps run in this order: refine, choose single
// values, allocate a managed buffer of params_buffer_bytes, then the driver's hw_params. Only
// after all of them succeed are the results copied into the runtime.
int hw_params(snd_pcm_substream *s, snd_pcm_hw_params *params)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_stream_lock_irq(s);
	switch (r->status->state) {
	case SNDRV_PCM_STATE_OPEN:
	case SNDRV_PCM_STATE_SETUP:
	case SNDRV_PCM_STATE_PREPARED:
		break;
	default:
		snd_pcm_stream_unlock_irq(s);
		return -EBADFD;
	}
	snd_pcm_stream_unlock_irq(s);
	if (r->mmap_count)
		return -EBADFD;
	sync_stop(s);
	params->rmask = ~0U;
	int err = hw_refine(s, params);
	if (err < 0)
		goto fail;
	err = hw_params_choose(s, params);
	if (err < 0)
		goto fail;
	if (s->managed_buffer_alloc) {
		err = lib_malloc_pages(s, params_buffer_bytes(params));
		if (err < 0)
			goto fail;
	}
	if (s->ops->hw_params) {
		err = s->ops->hw_params(s, params);
		if (err < 0)
			goto fail;
	}
	snd_pcm_stream_lock_irq(s);
	r->access = params_access(params);
	r->format = params_format(params);
	r->subformat = params_subformat(params);
	r->channels = params_channels(params);
	r->rate = params_rate(params);
	r->period_size = params_period_size(params);
	r->periods = params_periods(params);
	r->buffer_size = params_buffer_size(params);
	r->info = params->info;
	r->rate_num = params->rate_num;
	r->rate_den = params->rate_den;
	r->no_period_wakeup = (params->info & SNDRV_PCM_INFO_NO_PERIOD_WAKEUP) &&
			      (params->flags & SNDRV_PCM_HW_PARAMS_NO_PERIOD_WAKEUP);
	{
		// Derives alignment by doubling the frame's bit count until it is whole bytes. A 4-bit
		// mono frame of 4 bits becomes 8 bits over 2 frames, giving byte_align 1 and min_align 2.
		// A 16-bit stereo frame is already 32 bits, giving byte_align 4 and min_align 1.
		unsigned bits = (unsigned)snd_pcm_format_physical_width(r->format);
		r->sample_bits = bits;
		bits *= r->channels;
		r->frame_bits = bits;
		unsigned frames = 1;
		while (bits % 8) {
			bits *= 2;
			frames *= 2;
		}
		r->byte_align = bits / 8;
		r->min_align = frames;
	}
	// Software parameters reset to defaults here: wake after one period, start on the first frame,
	// stop threshold of one buffer, no silencing.
	r->tstamp_mode = SNDRV_PCM_TSTAMP_NONE;
	r->period_step = 1;
	r->control->avail_min = r->period_size;
	r->start_threshold = 1;
	r->stop_threshold = r->buffer_size;
	r->silence_threshold = 0;
	r->silence_size = 0;
	// boundary is buffer_size doubled while twice it still fits below LONG_MAX minus buffer_size.
	// For a 4096-frame buffer on 64-bit this gives 2^62. Being a multiple of buffer_size, it lets
	// pointers wrap without changing their offset in the buffer.
	r->boundary = r->buffer_size;
	while (r->boundary * 2 <= (snd_pcm_uframes_t)LONG_MAX - r->buffer_size)
		r->boundary *= 2;
	// The buffer is cleared only when no driver copy callback manages it.
	if (r->dma_area && !s->ops->copy)
		std::memset(r->dma_area, 0, r->dma_bytes);
	set_state(s, SNDRV_PCM_STATE_SETUP);
	snd_pcm_stream_unlock_irq(s);
	return 0;
fail:
	// The hardware may be half set up: the application must set parameters again.
	snd_pcm_stream_lock_irq(s);
	set_state(s, SNDRV_PCM_STATE_OPEN);
	snd_pcm_stream_unlock_irq(s);
	// Undoes the driver's and the managed buffer's setup, so that OPEN really has no buffer.
	if (s->ops->hw_free)
		s->ops->hw_free(s);
	if (s->managed_buffer_alloc)
		lib_free_pages(s);
	return err;
}

// Allowed only in SETUP or PREPARED with nothing mapped. The state returns to OPEN even when the
// driver's hw_free fails, and that error is returned.
int ioctl_hw_free(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_stream_lock_irq(s);
	switch (r->status->state) {
	case SNDRV_PCM_STATE_SETUP:
	case SNDRV_PCM_STATE_PREPARED:
		break;
	default:
		snd_pcm_stream_unlock_irq(s);
		return -EBADFD;
	}
	snd_pcm_stream_unlock_irq(s);
	if (r->mmap_count)
		return -EBADFD;
	int ret = do_hw_free(s);
	snd_pcm_stream_lock_irq(s);
	set_state(s, SNDRV_PCM_STATE_OPEN);
	snd_pcm_stream_unlock_irq(s);
	return ret;
}

// Rejected in OPEN. A silence_size of boundary or more asks to fill everything and needs
// silence_threshold 0. Otherwise size must not exceed threshold, and threshold must not exceed
// buffer_size. With a 4096-frame buffer, threshold 1024 and size 512 pass, but size 2048 with
// threshold 1024 fails. The current boundary is written back to the caller.
int ioctl_sw_params(snd_pcm_substream *s, void __user *arg)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_sw_params p;
	if (copy_from_user(&p, arg, sizeof(p)))
		return -EFAULT;
	if (r->status->state == SNDRV_PCM_STATE_OPEN)
		return -EBADFD;
	if (p.tstamp_mode < 0 || p.tstamp_mode > SNDRV_PCM_TSTAMP_LAST)
		return -EINVAL;
	if (p.avail_min == 0)
		return -EINVAL;
	if (p.silence_size >= r->boundary) {
		if (p.silence_threshold != 0)
			return -EINVAL;
	} else {
		if (p.silence_size > p.silence_threshold)
			return -EINVAL;
		if (p.silence_threshold > r->buffer_size)
			return -EINVAL;
	}
	snd_pcm_stream_lock_irq(s);
	r->tstamp_mode = p.tstamp_mode;
	r->period_step = p.period_step;
	r->control->avail_min = p.avail_min;
	r->start_threshold = p.start_threshold;
	r->stop_threshold = p.stop_threshold;
	r->silence_threshold = p.silence_threshold;
	r->silence_size = p.silence_size;
	p.boundary = r->boundary;
	if (snd_pcm_running(s))
		update_hw_ptr(s, false);
	snd_pcm_stream_unlock_irq(s);
	return copy_to_user(arg, &p, sizeof(p)) ? -EFAULT : 0;
}

// In OPEN only the state is reported. Reading clears avail_max and overrange, so each STATUS
// covers the time since the previous one.
int ioctl_status(snd_pcm_substream *s, void __user *arg)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_status st = {};
	snd_pcm_stream_lock_irq(s);
	st.state = r->status->state;
	if (st.state != SNDRV_PCM_STATE_OPEN) {
		st.trigger_tstamp.tv_sec = (time_t)(r->trigger_tstamp_ns / 1000000000);
		st.trigger_tstamp.tv_nsec = (long)(r->trigger_tstamp_ns % 1000000000);
		if (snd_pcm_running(s))
			update_hw_ptr(s, false);
		u64 now = ktime_get_ns();
		st.tstamp.tv_sec = (time_t)(now / 1000000000);
		st.tstamp.tv_nsec = (long)(now % 1000000000);
		st.appl_ptr = r->control->appl_ptr;
		st.hw_ptr = r->status->hw_ptr;
		st.avail = avail(s);
		if (snd_pcm_running(s))
			st.delay = is_playback(s) ? (snd_pcm_sframes_t)(r->buffer_size - st.avail)
						  : (snd_pcm_sframes_t)st.avail;
		st.avail_max = r->avail_max;
		st.overrange = (snd_pcm_uframes_t)r->overrange;
		r->avail_max = 0;
		r->overrange = 0;
	}
	snd_pcm_stream_unlock_irq(s);
	return copy_to_user(arg, &st, sizeof(st)) ? -EFAULT : 0;
}

// Rejects pointers at or past boundary and does nothing when the pointer is unchanged. If the
// driver's ack fails, the previous pointer is restored and the error returned.
int apply_appl_ptr(snd_pcm_substream *s, snd_pcm_uframes_t appl_ptr)
{
	snd_pcm_runtime *r = s->runtime;
	if (appl_ptr >= r->boundary)
		return -EINVAL;
	snd_pcm_uframes_t old = r->control->appl_ptr;
	if (old == appl_ptr)
		return 0;
	r->control->appl_ptr = appl_ptr;
	if (s->ops->ack) {
		int ret = s->ops->ack(s);
		if (ret < 0) {
			r->control->appl_ptr = old;
			return ret;
		}
	}
	return 0;
}

// Maps the current state to a result. Only RUNNING, and DRAINING on playback, refresh hw_ptr;
// draining capture gives -EBADFD. The caller holds the stream lock.
int hwsync(snd_pcm_substream *s)
{
	switch (s->runtime->status->state) {
	case SNDRV_PCM_STATE_DRAINING:
		if (!is_playback(s))
			return -EBADFD;
		[[fallthrough]];
	case SNDRV_PCM_STATE_RUNNING:
		return update_hw_ptr(s, false);
	case SNDRV_PCM_STATE_PREPARED:
	case SNDRV_PCM_STATE_PAUSED:
		return 0;
	case SNDRV_PCM_STATE_SUSPENDED:
		return -ESTRPIPE;
	case SNDRV_PCM_STATE_XRUN:
		return -EPIPE;
	default:
		return -EBADFD;
	}
}

// A set flag means the kernel supplies the value. Without SYNC_PTR_APPL the user's appl_ptr is
// applied; with it the kernel's is returned. avail_min works the same way. An -EPIPE from hwsync
// still fills the status and the call returns 0, so the application sees XRUN in the state field.
int ioctl_sync_ptr(snd_pcm_substream *s, void __user *arg)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_sync_ptr sp;
	if (copy_from_user(&sp, arg, sizeof(sp)))
		return -EFAULT;
	snd_pcm_stream_lock_irq(s);
	int err = 0;
	if (sp.flags & SNDRV_PCM_SYNC_PTR_HWSYNC)
		err = hwsync(s);
	if (err >= 0 || err == -EPIPE) {
		if (!(sp.flags & SNDRV_PCM_SYNC_PTR_APPL)) {
			int e = apply_appl_ptr(s, sp.c.control.appl_ptr);
			if (e < 0)
				err = e;
		} else {
			sp.c.control.appl_ptr = r->control->appl_ptr;
		}
		if (!(sp.flags & SNDRV_PCM_SYNC_PTR_AVAIL_MIN))
			r->control->avail_min = sp.c.control.avail_min;
		else
			sp.c.control.avail_min = r->control->avail_min;
		sp.s.status.state = r->status->state;
		sp.s.status.hw_ptr = r->status->hw_ptr;
		sp.s.status.suspended_state = r->status->suspended_state;
	}
	snd_pcm_stream_unlock_irq(s);
	if (err < 0 && err != -EPIPE)
		return err;
	if (copy_to_user(arg, &sp, sizeof(sp)))
		return -EFAULT;
	return 0;
}

// Paused or suspended streams are stopped into SETUP first, and a stream that is still running
// gives -EBUSY. The driver's prepare runs outside the lock. Only after it succeeds are all
// pointers reset to 0 and the state set to PREPARED.
int ioctl_prepare(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_stream_lock_irq(s);
	snd_pcm_state_t st = r->status->state;
	if (st == SNDRV_PCM_STATE_OPEN || st == SNDRV_PCM_STATE_DISCONNECTED) {
		snd_pcm_stream_unlock_irq(s);
		return -EBADFD;
	}
	if (st == SNDRV_PCM_STATE_PAUSED || st == SNDRV_PCM_STATE_SUSPENDED)
		stop_locked(s, SNDRV_PCM_STATE_SETUP);
	if (snd_pcm_running(s)) {
		snd_pcm_stream_unlock_irq(s);
		return -EBUSY;
	}
	snd_pcm_stream_unlock_irq(s);
	sync_stop(s);
	int err = s->ops->prepare ? s->ops->prepare(s) : 0;
	if (err < 0)
		return err;
	snd_pcm_stream_lock_irq(s);
	r->status->hw_ptr = 0;
	r->hw_ptr_base = 0;
	r->hw_ptr_interrupt = 0;
	r->control->appl_ptr = 0;
	set_state(s, SNDRV_PCM_STATE_PREPARED);
	snd_pcm_stream_unlock_irq(s);
	return 0;
}

// Stops under the lock, then waits for the stop to finish outside it.
int ioctl_drop(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_state_t st = r->status->state;
	if (st == SNDRV_PCM_STATE_OPEN || st == SNDRV_PCM_STATE_DISCONNECTED)
		return -EBADFD;
	snd_pcm_stream_lock_irq(s);
	stop_locked(s, SNDRV_PCM_STATE_SETUP);
	snd_pcm_stream_unlock_irq(s);
	sync_stop(s);
	return 0;
}

// Waits on the stream's wait queue with the lock dropped; false when the
// card went away meanwhile.
bool wait_stream(PcmFile *f, long timeout_jiffies, long *left)
{
	snd_pcm_substream *s = f->substream;
	snd_pcm_runtime *r = s->runtime;
	// The local copy keeps the shell alive during the wait.
	std::shared_ptr<CardShell> shell = f->shell;
	snd_pcm_stream_unlock_irq(s);
	enum vesk_wait_result res = vesk_wait_on(&r->sleep, timeout_jiffies, true, false, __FILE__, __LINE__);
	// On false the stream lock stays released and the runtime may already be freed, so callers
	// must return without touching the substream.
	if (shell->gone)
		return false;
	snd_pcm_stream_lock_irq(s);
	*left = res == VESK_WAIT_TIMEOUT ? 0 : (res == VESK_WAIT_SIGNAL ? -1 : 1);
	return true;
}

// For playback, PREPARED with queued frames starts in DRAINING and an empty buffer goes to SETUP;
// RUNNING becomes DRAINING and XRUN goes to SETUP. Capture that is RUNNING stops into DRAINING if
// frames remain, otherwise SETUP, and returns at once so the rest can still be read. Only playback
// waits for the drain to end.
int ioctl_drain(PcmFile *f)
{
	snd_pcm_substream *s = f->substream;
	snd_pcm_runtime *r = s->runtime;
	snd_pcm_state_t st = r->status->state;
	if (st == SNDRV_PCM_STATE_OPEN || st == SNDRV_PCM_STATE_DISCONNECTED)
		return -EBADFD;
	snd_pcm_stream_lock_irq(s);
	if (is_playback(s)) {
		switch (r->status->state) {
		case SNDRV_PCM_STATE_PREPARED:
			if (snd_pcm_playback_avail(r) < r->buffer_size)
				pcm_start(s, SNDRV_PCM_STATE_DRAINING);
			else
				set_state(s, SNDRV_PCM_STATE_SETUP);
			break;
		case SNDRV_PCM_STATE_RUNNING:
			set_state(s, SNDRV_PCM_STATE_DRAINING);
			break;
		case SNDRV_PCM_STATE_XRUN:
			set_state(s, SNDRV_PCM_STATE_SETUP);
			break;
		default:
			break;
		}
	} else if (r->status->state == SNDRV_PCM_STATE_RUNNING) {
		stop_locked(s, snd_pcm_capture_avail(r) > 0 ? SNDRV_PCM_STATE_DRAINING : SNDRV_PCM_STATE_SETUP);
	}
	int result = 0;
	if (f->substream && (f->substream->runtime->status->state == SNDRV_PCM_STATE_DRAINING) && is_playback(s)) {
		for (;;) {
			if (r->status->state != SNDRV_PCM_STATE_DRAINING)
				break;
			// Each wait lasts the buffer's duration plus 10 percent, but at least 100 ms. For
			// example, 4800 frames at 48000 Hz gives 4800*1100/48000 = 110 ms.
			long tout = 100;
			if (r->rate) {
				long t = (long)(r->buffer_size * 1100 / r->rate);
				tout = t > tout ? t : tout;
			}
			long left;
			if (!wait_stream(f, (long)msecs_to_jiffies((unsigned)tout), &left))
				return -ENODEV;
			if (left < 0) {
				result = -ERESTARTSYS;
				break;
			}
			// A timeout while still draining stops the stream into SETUP and gives -EIO.
			if (left == 0 && r->status->state == SNDRV_PCM_STATE_DRAINING) {
				dev_dbg(s->pcm->card->dev, "playback drain timeout (DMA or IRQ trouble?)\n");
				stop_locked(s, SNDRV_PCM_STATE_SETUP);
				result = -EIO;
				break;
			}
		}
	}
	snd_pcm_stream_unlock_irq(s);
	return result;
}

// Moves frames between the buffer and user memory through the driver's
// copy, or directly.
int transfer(snd_pcm_substream *s, snd_pcm_uframes_t hwoff, char __user *buf, snd_pcm_uframes_t frames)
{
	snd_pcm_runtime *r = s->runtime;
	unsigned long pos = (unsigned long)frames_to_bytes(r, (snd_pcm_sframes_t)hwoff);
	unsigned long bytes = (unsigned long)frames_to_bytes(r, (snd_pcm_sframes_t)frames);
	struct iov_iter iter;
	import_ubuf(is_playback(s) ? ITER_SOURCE : ITER_DEST, buf, bytes, &iter);
	if (s->ops->copy)
		return s->ops->copy(s, -1, pos, &iter, bytes);
	if (!r->dma_area)
		return -EFAULT;
	size_t done = is_playback(s) ? copy_from_iter(r->dma_area + pos, bytes, &iter)
				     : copy_to_iter(r->dma_area + pos, bytes, &iter);
	return done == bytes ? 0 : -EFAULT;
}

// Decides which states allow data transfer. Draining allows reads of the capture frames that are
// left, but no more playback writes.
int accessible(snd_pcm_substream *s)
{
	switch (s->runtime->status->state) {
	case SNDRV_PCM_STATE_PREPARED:
	case SNDRV_PCM_STATE_RUNNING:
	case SNDRV_PCM_STATE_PAUSED:
		return 0;
	case SNDRV_PCM_STATE_DRAINING:
		return is_playback(s) ? -EBADFD : 0;
	case SNDRV_PCM_STATE_XRUN:
		return -EPIPE;
	case SNDRV_PCM_STATE_SUSPENDED:
		return -ESTRPIPE;
	default:
		return -EBADFD;
	}
}

// Moves up to size frames through the ring buffer, one contiguous chunk at a time. A prepared
// capture stream starts itself when the request reaches start_threshold. When nothing is
// available, the function waits until at least avail_min frames are, capped at the request size,
// or until the deadline passes. Any frames moved are returned as a count even if an error follows.
snd_pcm_sframes_t xfer(PcmFile *f, char __user *buf, snd_pcm_uframes_t size, bool nonblock)
{
	snd_pcm_substream *s = f->substream;
	snd_pcm_runtime *r = s->runtime;
	if (r->status->state == SNDRV_PCM_STATE_OPEN)
		return -EBADFD;
	if (r->access != SNDRV_PCM_ACCESS_RW_INTERLEAVED && r->channels > 1)
		return -EINVAL;
	if (size == 0)
		return 0;
	snd_pcm_uframes_t done = 0;
	snd_pcm_stream_lock_irq(s);
	int err = accessible(s);
	if (err < 0)
		goto out;
	if (!is_playback(s) && r->status->state == SNDRV_PCM_STATE_PREPARED && size >= r->start_threshold) {
		err = pcm_start(s, SNDRV_PCM_STATE_RUNNING);
		if (err < 0)
			goto out;
	}
	if (r->status->state == SNDRV_PCM_STATE_RUNNING)
		update_hw_ptr(s, false);
	while (size > 0) {
		snd_pcm_uframes_t av = avail(s);
		if (!av) {
			if (!is_playback(s) && r->status->state == SNDRV_PCM_STATE_DRAINING) {
				stop_locked(s, SNDRV_PCM_STATE_SETUP);
				break;
			}
			if (nonblock) {
				err = -EAGAIN;
				break;
			}
			// For example, avail_min 1024 with a 256-frame request waits for only 256 frames.
			snd_pcm_uframes_t twake = r->control->avail_min ? r->control->avail_min : 1;
			if (twake > size)
				twake = size;
			// The deadline is two periods, but never less than 10 seconds. For example, a period
			// of 65536 frames at 8000 Hz gives 16384 ms.
			long wait_ms = 10000;
			if (r->rate) {
				long t = (long)(r->period_size * 2 * 1000 / r->rate);
				wait_ms = t > wait_ms ? t : wait_ms;
			}
			u64 deadline = jiffies + msecs_to_jiffies((unsigned)wait_ms);
			for (;;) {
				av = avail(s);
				if (av >= twake)
					break;
				long left = (long)(deadline - jiffies);
				// A passed deadline, or a wait that found the card gone, forces left to 0. If not
				// enough frames arrived, the check below then reports -EIO.
				if (left <= 0 || !wait_stream(f, left, &left)) {
					if (f->shell->gone)
						return done ? (snd_pcm_sframes_t)done : -ENODEV;
					left = 0;
				}
				if (left < 0) {
					err = -ERESTARTSYS;
					goto out;
				}
				switch (r->status->state) {
				case SNDRV_PCM_STATE_SUSPENDED:
					err = -ESTRPIPE;
					goto out;
				case SNDRV_PCM_STATE_XRUN:
					err = -EPIPE;
					goto out;
				case SNDRV_PCM_STATE_DRAINING:
					if (is_playback(s)) {
						err = -EPIPE;
						goto out;
					}
					// Draining capture has nothing more coming. Leaving with av 0 makes the next
					// pass stop the stream into SETUP.
					av = 0;
					goto waited;
				case SNDRV_PCM_STATE_OPEN:
				case SNDRV_PCM_STATE_SETUP:
				case SNDRV_PCM_STATE_DISCONNECTED:
					err = -EBADFD;
					goto out;
				default:
					break;
				}
				if (left == 0 && avail(s) < twake) {
					dev_dbg(s->pcm->card->dev, "%s timeout (DMA or IRQ trouble?)\n",
						is_playback(s) ? "playback write error" : "capture read error");
					err = -EIO;
					goto out;
				}
			}
		// av is 0 here only in the draining capture case. Restarting the loop lets its top stop
		// the stream.
		waited:
			if (!av)
				continue;
		}
		// A chunk is bounded by what is available, by what was asked and by the room before the
		// buffer wraps. For example, with a 4096-frame buffer, appl_ptr 4000, avail 500 and a
		// 1000-frame request, 96 frames move now and the next pass starts at offset 0.
		snd_pcm_uframes_t frames = size > av ? av : size;
		snd_pcm_uframes_t appl_ptr = r->control->appl_ptr;
		snd_pcm_uframes_t appl_ofs = appl_ptr % r->buffer_size;
		snd_pcm_uframes_t cont = r->buffer_size - appl_ofs;
		if (frames > cont)
			frames = cont;
		// The lock is released for the user copy, which may fault and sleep.
		snd_pcm_stream_unlock_irq(s);
		std::shared_ptr<CardShell> shell = f->shell;
		err = transfer(s, appl_ofs, buf + frames_to_bytes(r, (snd_pcm_sframes_t)done), frames);
		// If the card was disconnected during the copy, the runtime may be freed, so the function
		// returns without taking the lock again.
		if (shell->gone)
			return done ? (snd_pcm_sframes_t)done : -ENODEV;
		snd_pcm_stream_lock_irq(s);
		if (err < 0)
			break;
		// The state may have changed while unlocked, so it is checked again before the pointer
		// moves.
		err = accessible(s);
		if (err < 0)
			break;
		appl_ptr += frames;
		if (appl_ptr >= r->boundary)
			appl_ptr -= r->boundary;
		err = apply_appl_ptr(s, appl_ptr);
		if (err < 0)
			break;
		done += frames;
		size -= frames;
		// Playback starts by itself once the queued frames reach start_threshold, which defaults
		// to 1.
		if (is_playback(s) && r->status->state == SNDRV_PCM_STATE_PREPARED &&
		    r->buffer_size - snd_pcm_playback_avail(r) >= r->start_threshold) {
			err = pcm_start(s, SNDRV_PCM_STATE_RUNNING);
			if (err < 0)
				break;
		}
	}
out:
	snd_pcm_stream_unlock_irq(s);
	return done > 0 ? (snd_pcm_sframes_t)done : err;
}

// The result field in the user's struct gets the frame count or the error, and the ioctl itself
// returns 0 on success.
int ioctl_xferi(PcmFile *f, struct file *file, void __user *arg)
{
	snd_xferi x;
	if (copy_from_user(&x, arg, sizeof(x)))
		return -EFAULT;
	snd_pcm_sframes_t result = xfer(f, (char __user *)x.buf, x.frames, file->f_flags & O_NONBLOCK);
	if (put_user(result, &((snd_xferi __user *)arg)->result))
		return -EFAULT;
	return result < 0 ? (int)result : 0;
}

int ioctl_info(snd_pcm_substream *s, void __user *arg)
{
	snd_pcm_info info = {};
	snd_pcm *pcm = s->pcm;
	info.card = pcm->card->number;
	info.device = (unsigned)pcm->device;
	info.stream = s->stream;
	info.subdevice = (unsigned)s->number;
	std::snprintf((char *)info.id, sizeof(info.id), "%s", pcm->id);
	std::snprintf((char *)info.name, sizeof(info.name), "%s", pcm->name);
	info.dev_class = pcm->dev_class;
	info.dev_subclass = pcm->dev_subclass;
	info.subdevices_count = s->pstr->substream_count;
	info.subdevices_avail = s->pstr->substream_count - s->pstr->substream_opened;
	std::snprintf((char *)info.subname, sizeof(info.subname), "%s", s->name);
	return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

// After disconnect every command, known or not, gives -ENODEV. TSTAMP, TTSTAMP and USER_PVERSION
// are accepted and ignored. Unknown commands give -ENOTTY.
long pcm_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *f = static_cast<PcmFile *>(file->private_data);
	if (f->shell->gone)
		return -ENODEV;
	snd_pcm_substream *s = f->substream;
	void __user *argp = (void __user *)arg;
	switch (cmd) {
	case SNDRV_PCM_IOCTL_PVERSION:
		return put_user(SNDRV_PCM_VERSION, (int __user *)argp);
	case SNDRV_PCM_IOCTL_INFO:
		return ioctl_info(s, argp);
	case SNDRV_PCM_IOCTL_TSTAMP:
	case SNDRV_PCM_IOCTL_TTSTAMP:
	case SNDRV_PCM_IOCTL_USER_PVERSION:
		return 0;
	case SNDRV_PCM_IOCTL_HW_REFINE:
		return with_user_params(s, argp, hw_refine);
	case SNDRV_PCM_IOCTL_HW_PARAMS:
		return with_user_params(s, argp, hw_params);
	case SNDRV_PCM_IOCTL_HW_FREE:
		return ioctl_hw_free(s);
	case SNDRV_PCM_IOCTL_SW_PARAMS:
		return ioctl_sw_params(s, argp);
	case SNDRV_PCM_IOCTL_STATUS:
		return ioctl_status(s, argp);
	case SNDRV_PCM_IOCTL_HWSYNC: {
		snd_pcm_stream_lock_irq(s);
		int ret = hwsync(s);
		snd_pcm_stream_unlock_irq(s);
		return ret;
	}
	case SNDRV_PCM_IOCTL_SYNC_PTR:
		return ioctl_sync_ptr(s, argp);
	case SNDRV_PCM_IOCTL_PREPARE:
		return ioctl_prepare(s);
	case SNDRV_PCM_IOCTL_START: {
		snd_pcm_stream_lock_irq(s);
		int ret = pcm_start(s, SNDRV_PCM_STATE_RUNNING);
		snd_pcm_stream_unlock_irq(s);
		return ret;
	}
	case SNDRV_PCM_IOCTL_DROP:
		return ioctl_drop(s);
	case SNDRV_PCM_IOCTL_DRAIN:
		return ioctl_drain(f);
	case SNDRV_PCM_IOCTL_PAUSE:
		if (!(s->runtime->info & SNDRV_PCM_INFO_PAUSE))
			return -ENOSYS;
		return -ENOSYS;
	case SNDRV_PCM_IOCTL_WRITEI_FRAMES:
		if (!is_playback(s))
			return -EINVAL;
		return ioctl_xferi(f, file, argp);
	case SNDRV_PCM_IOCTL_READI_FRAMES:
		if (is_playback(s))
			return -EINVAL;
		return ioctl_xferi(f, file, argp);
	}
	return -ENOTTY;
}

// Plain read and write are not supported: they give -EINVAL, or -ENODEV after disconnect. Data
// moves through the WRITEI and READI ioctls.
ssize_t pcm_rw_gone(struct file *file)
{
	auto *f = static_cast<PcmFile *>(file->private_data);
	return f->shell->gone ? -ENODEV : -EINVAL;
}

ssize_t pcm_read(struct file *file, char __user *, size_t, loff_t *) { return pcm_rw_gone(file); }
ssize_t pcm_write(struct file *file, const char __user *, size_t, loff_t *) { return pcm_rw_gone(file); }

// Only the data buffer can be mapped, and only after hw_params, with MMAP in info and an mmap
// access type. The range check rounds dma_bytes up to whole pages: 10000 bytes with 4096-byte
// pages allow 12288, so 8192 bytes at offset 4096 fit and 8192 at 8192 do not. The check subtracts
// rather than adding offset and size, so the sum cannot overflow.
int pcm_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *f = static_cast<PcmFile *>(file->private_data);
	if (f->shell->gone)
		return -ENODEV;
	snd_pcm_substream *s = f->substream;
	snd_pcm_runtime *r = s->runtime;
	unsigned long offset = vma->vm_pgoff << PAGE_SHIFT;
	if (offset == SNDRV_PCM_MMAP_OFFSET_STATUS_NEW || offset == SNDRV_PCM_MMAP_OFFSET_CONTROL_NEW ||
	    offset == SNDRV_PCM_MMAP_OFFSET_STATUS_OLD || offset == SNDRV_PCM_MMAP_OFFSET_CONTROL_OLD)
		return -ENXIO; /* status and control go through SYNC_PTR */
	if (r->status->state == SNDRV_PCM_STATE_OPEN)
		return -EBADFD;
	if (!(r->info & SNDRV_PCM_INFO_MMAP))
		return -ENXIO;
	if (r->access == SNDRV_PCM_ACCESS_RW_INTERLEAVED || r->access == SNDRV_PCM_ACCESS_RW_NONINTERLEAVED)
		return -EINVAL;
	unsigned long size = vma->vm_end - vma->vm_start;
	size_t dma_bytes = (r->dma_bytes + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	if (size > dma_bytes || offset > dma_bytes - size)
		return -EINVAL;
	if (s->ops->mmap)
		return s->ops->mmap(s, vma);
	return snd_pcm_lib_default_mmap(s, vma);
}

} // namespace

const struct file_operations snd_pcm_f_ops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = pcm_read,
	.write = pcm_write,
	.unlocked_ioctl = pcm_ioctl,
	.mmap = pcm_mmap,
	.open = pcm_open,
	.release = pcm_release,
};

// The caller holds open_mutex. A stream that has been set up is stopped, and once the driver is
// open it gets hw_free if parameters were set, then close. Sleepers on r->sleep are woken before
// runtime_free frees the runtime.
void release_substream(snd_pcm_substream *s)
{
	snd_pcm_runtime *r = s->runtime;
	if (!r)
		return;
	snd_pcm_stream_lock_irq(s);
	if (r->status->state != SNDRV_PCM_STATE_OPEN)
		stop_locked(s, SNDRV_PCM_STATE_SETUP);
	snd_pcm_stream_unlock_irq(s);
	if (s->hw_opened) {
		if (r->status->state != SNDRV_PCM_STATE_OPEN)
			do_hw_free(s);
		s->ops->close(s);
		s->hw_opened = 0;
	}
	wake_up(&r->sleep);
	runtime_free(s);
}

// For each direction that has substreams, the function maps the minor, creates the pcmC-D node and
// adds info, hw_params and status proc files for every substream. Their paths are appended to the
// CardState lists, which disconnect removes.
int pcm_dev_register(snd_pcm *pcm)
{
	snd_card *card = pcm->card;
	CardState &st = state(card);
	for (int stream = 0; stream < 2; stream++) {
		snd_pcm_str *pstr = &pcm->streams[stream];
		if (!pstr->substream_count)
			continue;
		char c = stream == SNDRV_PCM_STREAM_PLAYBACK ? 'p' : 'c';
		unsigned minor = pcm_minor(card->number, pcm->device, stream);
		area().minors[minor] = {card,
					stream == SNDRV_PCM_STREAM_PLAYBACK ? MinorType::Playback : MinorType::Capture,
					pcm};
		std::string node = fmt("snd/pcmC%dD%d%c", card->number, pcm->device, c);
		int ret = vesk::fs::devtmpfs_create_node(node, MKDEV(SOUND_MAJOR, minor), 0666);
		if (ret)
			return ret;
		st.nodes.push_back(node);
		for (snd_pcm_substream *s = pstr->substream; s; s = s->next) {
			std::string dir = fmt("asound/card%d/pcm%d%c/sub%d", card->number, pcm->device, c, s->number);
			vesk::proc::create(dir + "/info", [s] { return proc_info(s); });
			vesk::proc::create(dir + "/hw_params", [s] { return proc_hw_params(s); });
			vesk::proc::create(dir + "/status", [s] { return proc_status(s); });
			st.procs.push_back(dir + "/info");
			st.procs.push_back(dir + "/hw_params");
			st.procs.push_back(dir + "/status");
		}
	}
	return 0;
}

// Releases every open substream under open_mutex. Files still open see gone and skip their own
// release.
void pcm_dev_disconnect(snd_pcm *pcm)
{
	mutex_lock(&pcm->open_mutex);
	for (int stream = 0; stream < 2; stream++)
		for (snd_pcm_substream *s = pcm->streams[stream].substream; s; s = s->next)
			if (s->runtime) {
				release_substream(s);
			}
	mutex_unlock(&pcm->open_mutex);
}

// Calls the PCM's private_free first, then frees each substream's preallocated buffer and memory.
// Open runtimes must already be released, which snd_card_free ensures by disconnecting first.
void pcm_free(snd_pcm *pcm)
{
	if (pcm->private_free)
		pcm->private_free(pcm);
	for (int stream = 0; stream < 2; stream++) {
		snd_pcm_substream *s = pcm->streams[stream].substream;
		while (s) {
			snd_pcm_substream *next = s->next;
			preallocate_free(s);
			kfree(s);
			s = next;
		}
	}
	kfree(pcm);
}

// Indexes the names by the state's enum value; anything out of range gives "?".
const char *state_name(snd_pcm_state_t state)
{
	static const char *const names[] = {"OPEN",     "SETUP",  "PREPARED",  "RUNNING",     "XRUN",
					    "DRAINING", "PAUSED", "SUSPENDED", "DISCONNECTED"};
	unsigned i = (unsigned)(__force int)state;
	return i < ARRAY_SIZE(names) ? names[i] : "?";
}

const char *access_name(snd_pcm_access_t access)
{
	static const char *const names[] = {"MMAP_INTERLEAVED", "MMAP_NONINTERLEAVED", "MMAP_COMPLEX",
					    "RW_INTERLEAVED", "RW_NONINTERLEAVED"};
	unsigned i = (unsigned)(__force int)access;
	return i < ARRAY_SIZE(names) ? names[i] : "?";
}

} // namespace vesk::sound

using namespace vesk::sound;

// Builds each direction's substream list in order 0 to count-1, named "subdevice #i". A zero count
// leaves that direction empty, with no node. If an allocation fails, pcm_free frees everything
// built so far before the PCM joins the card's list. On a registered card, nodes are created at
// once. If that fails, the PCM stays in the card's list and *rpcm stays null.
int snd_pcm_new(struct snd_card *card, const char *id, int device, int playback_count, int capture_count,
		struct snd_pcm **rpcm)
{
	if (rpcm)
		*rpcm = nullptr;
	auto *pcm = (snd_pcm *)kzalloc(sizeof(snd_pcm), GFP_KERNEL);
	if (!pcm)
		return -ENOMEM;
	pcm->card = card;
	pcm->device = device;
	mutex_init(&pcm->open_mutex);
	if (id)
		std::snprintf(pcm->id, sizeof(pcm->id), "%s", id);
	const int counts[2] = {playback_count, capture_count};
	for (int stream = 0; stream < 2; stream++) {
		snd_pcm_str *pstr = &pcm->streams[stream];
		pstr->stream = stream;
		pstr->pcm = pcm;
		pstr->substream_count = (unsigned)counts[stream];
		snd_pcm_substream **link = &pstr->substream;
		for (int i = 0; i < counts[stream]; i++) {
			auto *s = (snd_pcm_substream *)kzalloc(sizeof(snd_pcm_substream), GFP_KERNEL);
			if (!s) {
				pcm_free(pcm);
				return -ENOMEM;
			}
			s->pcm = pcm;
			s->pstr = pstr;
			s->number = i;
			s->stream = stream;
			std::snprintf(s->name, sizeof(s->name), "subdevice #%i", i);
			spin_lock_init(&s->lock);
			mutex_init(&s->mutex);
			*link = s;
			link = &s->next;
		}
	}
	state(card).pcms.push_back(pcm);
	if (card->registered) {
		int ret = pcm_dev_register(pcm);
		if (ret)
			return ret;
	}
	if (rpcm)
		*rpcm = pcm;
	return 0;
}

// direction indexes streams directly, and every substream of that direction gets the same ops.
void snd_pcm_set_ops(struct snd_pcm *pcm, int direction, const struct snd_pcm_ops *ops)
{
	for (snd_pcm_substream *s = pcm->streams[direction].substream; s; s = s->next)
		s->ops = ops;
}

// Copies at most the iterator's remaining count. A failed user copy returns 0 without advancing,
// so transfer sees a short copy. Kernel iterators use memcpy.
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	if (bytes > i->count)
		bytes = i->count;
	if (i->user) {
		if (copy_to_user(i->base, addr, bytes))
			return 0;
	} else {
		std::memcpy(i->base, addr, bytes);
	}
	iov_iter_advance(i, bytes);
	return bytes;
}

// Same clamping and failure rule as copy_to_iter, in the opposite direction.
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (bytes > i->count)
		bytes = i->count;
	if (i->user) {
		if (copy_from_user(addr, i->base, bytes))
			return 0;
	} else {
		std::memcpy(addr, i->base, bytes);
	}
	iov_iter_advance(i, bytes);
	return bytes;
}
