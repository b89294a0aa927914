/*
 * Declares ALSA PCM devices. An snd_pcm holds a playback and a capture stream, each a linked chain
 * of substreams. An open substream gets an snd_pcm_runtime holding its chosen hardware and
 * software parameters, its DMA buffer, and status and control records for the hardware and
 * application pointers. The driver supplies snd_pcm_ops per direction and reports progress with
 * snd_pcm_period_elapsed(), and constraint helpers narrow the parameter space. Inline helpers
 * convert between bytes, samples and frames and count available frames, with pointers running
 * modulo the runtime's boundary.
 */
#pragma once
/* PCM devices: substreams, their runtime, hardware constraints and the period notification. */
#include <sound/core.h>
#include <sound/memalloc.h>
#include <linux/spinlock.h>
#include <linux/uio.h>
#include <linux/wait.h>

struct snd_pcm_substream;
struct vm_area_struct;

#define SNDRV_PCM_DEVICES 8

/* Rate bits of a hardware description. */
#define SNDRV_PCM_RATE_5512 (1U << 0)
#define SNDRV_PCM_RATE_8000 (1U << 1)
#define SNDRV_PCM_RATE_11025 (1U << 2)
#define SNDRV_PCM_RATE_16000 (1U << 3)
#define SNDRV_PCM_RATE_22050 (1U << 4)
#define SNDRV_PCM_RATE_32000 (1U << 5)
#define SNDRV_PCM_RATE_44100 (1U << 6)
#define SNDRV_PCM_RATE_48000 (1U << 7)
#define SNDRV_PCM_RATE_64000 (1U << 8)
#define SNDRV_PCM_RATE_88200 (1U << 9)
#define SNDRV_PCM_RATE_96000 (1U << 10)
#define SNDRV_PCM_RATE_176400 (1U << 11)
#define SNDRV_PCM_RATE_192000 (1U << 12)
#define SNDRV_PCM_RATE_352800 (1U << 13)
#define SNDRV_PCM_RATE_384000 (1U << 14)
/* CONTINUOUS stands for any rate between rate_min and rate_max; KNOT flags rates outside the bit
   list. */
#define SNDRV_PCM_RATE_CONTINUOUS (1U << 30)
#define SNDRV_PCM_RATE_KNOT (1U << 31)
#define SNDRV_PCM_RATE_8000_48000 0xffU
/* Bits 1 to 12: every listed rate from 8000 to 192000, 64000 included. */
#define SNDRV_PCM_RATE_8000_192000 0x1ffeU

/* A format numbered n sets bit n of the 64-bit formats mask in snd_pcm_hardware. */
#define _SNDRV_PCM_FMTBIT(fmt) (1ULL << (__force int)SNDRV_PCM_FORMAT_##fmt)
#define SNDRV_PCM_FMTBIT_S8 _SNDRV_PCM_FMTBIT(S8)
#define SNDRV_PCM_FMTBIT_U8 _SNDRV_PCM_FMTBIT(U8)
#define SNDRV_PCM_FMTBIT_S16_LE _SNDRV_PCM_FMTBIT(S16_LE)
#define SNDRV_PCM_FMTBIT_S24_LE _SNDRV_PCM_FMTBIT(S24_LE)
#define SNDRV_PCM_FMTBIT_S32_LE _SNDRV_PCM_FMTBIT(S32_LE)
#define SNDRV_PCM_FMTBIT_S24_3LE _SNDRV_PCM_FMTBIT(S24_3LE)
#define SNDRV_PCM_FMTBIT_FLOAT_LE _SNDRV_PCM_FMTBIT(FLOAT_LE)

/* Values of cmd for the trigger op. */
#define SNDRV_PCM_TRIGGER_STOP 0
#define SNDRV_PCM_TRIGGER_START 1
#define SNDRV_PCM_TRIGGER_PAUSE_PUSH 3
#define SNDRV_PCM_TRIGGER_PAUSE_RELEASE 4
#define SNDRV_PCM_TRIGGER_SUSPEND 5
#define SNDRV_PCM_TRIGGER_RESUME 6
#define SNDRV_PCM_TRIGGER_DRAIN 7

/* Values of cmd for the ioctl op; snd_pcm_lib_ioctl() is the stock handler for them. */
#define SNDRV_PCM_IOCTL1_RESET 0
#define SNDRV_PCM_IOCTL1_CHANNEL_INFO 2
#define SNDRV_PCM_IOCTL1_FIFO_SIZE 4

/* What the driver's hardware supports; rates holds SNDRV_PCM_RATE_ bits and formats holds
   SNDRV_PCM_FMTBIT_ bits. */
struct snd_pcm_hardware {
	unsigned int info;
	u64 formats;
	u32 subformats;
	unsigned int rates;
	unsigned int rate_min;
	unsigned int rate_max;
	unsigned int channels_min;
	unsigned int channels_max;
	size_t buffer_bytes_max;
	size_t period_bytes_min;
	size_t period_bytes_max;
	unsigned int periods_min;
	unsigned int periods_max;
	size_t fifo_size;
};

struct snd_pcm_ops {
	int (*open)(struct snd_pcm_substream *substream);
	int (*close)(struct snd_pcm_substream *substream);
	int (*ioctl)(struct snd_pcm_substream *substream, unsigned int cmd, void *arg);
	int (*hw_params)(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params);
	int (*hw_free)(struct snd_pcm_substream *substream);
	int (*prepare)(struct snd_pcm_substream *substream);
	int (*trigger)(struct snd_pcm_substream *substream, int cmd);
	int (*sync_stop)(struct snd_pcm_substream *substream);
	snd_pcm_uframes_t (*pointer)(struct snd_pcm_substream *substream);
	int (*copy)(struct snd_pcm_substream *substream, int channel, unsigned long pos, struct iov_iter *iter,
		    unsigned long bytes);
	int (*mmap)(struct snd_pcm_substream *substream, struct vm_area_struct *vma);
	int (*ack)(struct snd_pcm_substream *substream);
};

struct snd_pcm_hw_rule;
typedef int (*snd_pcm_hw_rule_func_t)(struct snd_pcm_hw_params *params, struct snd_pcm_hw_rule *rule);

/* A constraint rule: func narrows parameter var using the parameters listed in deps, of which
   there can be at most five. */
struct snd_pcm_hw_rule {
	unsigned int cond;
	int var;
	int deps[5];
	snd_pcm_hw_rule_func_t func;
	void *private_data;
};

/* masks and intervals are indexed by a parameter number minus the first mask or first interval
   parameter. */
struct snd_pcm_hw_constraints {
	struct snd_mask masks[SNDRV_PCM_HW_PARAM_LAST_MASK - SNDRV_PCM_HW_PARAM_FIRST_MASK + 1];
	struct snd_interval intervals[SNDRV_PCM_HW_PARAM_LAST_INTERVAL - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL + 1];
	unsigned int rules_num;
	unsigned int rules_all;
	struct snd_pcm_hw_rule *rules;
};

struct snd_pcm_runtime {
	/* status */
	struct snd_pcm_substream *trigger_master;
	u64 trigger_tstamp_ns;
	int overrange;
	snd_pcm_uframes_t avail_max;
	snd_pcm_uframes_t hw_ptr_base;
	snd_pcm_uframes_t hw_ptr_interrupt;
	unsigned long hw_ptr_jiffies;
	snd_pcm_sframes_t delay;

	/* hardware parameters */
	snd_pcm_access_t access;
	snd_pcm_format_t format;
	snd_pcm_subformat_t subformat;
	unsigned int rate;
	unsigned int channels;
	/* period_size and buffer_size are counted in frames; snd_pcm_lib_period_bytes() and
	   snd_pcm_lib_buffer_bytes() turn them into bytes. */
	snd_pcm_uframes_t period_size;
	unsigned int periods;
	snd_pcm_uframes_t buffer_size;
	snd_pcm_uframes_t min_align;
	size_t byte_align;
	/* Bits per frame, which is sample_bits × channels; the byte and frame conversions divide by
	   it, so it must be set before they run. */
	unsigned int frame_bits;
	unsigned int sample_bits;
	unsigned int info;
	unsigned int rate_num;
	unsigned int rate_den;
	unsigned int no_period_wakeup : 1;

	/* software parameters */
	int tstamp_mode;
	unsigned int period_step;
	snd_pcm_uframes_t start_threshold;
	snd_pcm_uframes_t stop_threshold;
	snd_pcm_uframes_t silence_threshold;
	snd_pcm_uframes_t silence_size;
	/* hw_ptr and appl_ptr wrap at this value; the avail helpers below fold their difference back
	   into range. */
	snd_pcm_uframes_t boundary;

	/* mmap'able status and control, also served through SYNC_PTR */
	struct snd_pcm_mmap_status *status;
	struct snd_pcm_mmap_control *control;

	wait_queue_head_t sleep; /* transfers and poll wait here */
	wait_queue_head_t tsleep; /* drain waits here */

	void *private_data;
	void (*private_free)(struct snd_pcm_runtime *runtime);

	struct snd_pcm_hardware hw;
	struct snd_pcm_hw_constraints hw_constraints;

	/* The area the hardware transfers from or to: its CPU address, bus address and size. */
	unsigned char *dma_area;
	dma_addr_t dma_addr;
	size_t dma_bytes;
	struct snd_dma_buffer *dma_buffer_p;
	bool buffer_changed;
	bool stop_operating; /* sync_stop is due */
	int mmap_count;
};

struct snd_pcm_str;
struct snd_pcm;

struct snd_pcm_substream {
	struct snd_pcm *pcm;
	struct snd_pcm_str *pstr;
	void *private_data;
	int number;
	char name[32];
	int stream;
	size_t buffer_bytes_max;
	struct snd_dma_buffer dma_buffer;
	size_t dma_max;
	const struct snd_pcm_ops *ops;
	struct snd_pcm_runtime *runtime;
	spinlock_t lock; /* the stream lock */
	struct mutex mutex; /* the non-atomic lock */
	/* Next substream of the same stream; the chain starts at snd_pcm_str.substream. */
	struct snd_pcm_substream *next;
	int ref_count;
	unsigned int hw_opened : 1;
	unsigned int managed_buffer_alloc : 1;
	void *vesk; /* the stand-in's bookkeeping */
};

struct snd_pcm_str {
	int stream;
	struct snd_pcm *pcm;
	unsigned int substream_count;
	unsigned int substream_opened;
	struct snd_pcm_substream *substream;
};

struct snd_pcm {
	struct snd_card *card;
	int device;
	unsigned int info_flags;
	unsigned short dev_class;
	unsigned short dev_subclass;
	char id[64];
	char name[80];
	/* Indexed by SNDRV_PCM_STREAM_PLAYBACK and SNDRV_PCM_STREAM_CAPTURE. */
	struct snd_pcm_str streams[2];
	struct mutex open_mutex;
	void *private_data;
	void (*private_free)(struct snd_pcm *pcm);
	bool internal;
	bool nonatomic;
	bool no_device_suspend;
};

/* playback_count and capture_count give the number of substreams made for each direction. */
int snd_pcm_new(struct snd_card *card, const char *id, int device, int playback_count, int capture_count,
		struct snd_pcm **rpcm);
void snd_pcm_set_ops(struct snd_pcm *pcm, int direction, const struct snd_pcm_ops *ops);

/* Buffers the core allocates at hw_params: size preallocated, max at most. */
int snd_pcm_set_managed_buffer_all(struct snd_pcm *pcm, int type, struct device *data, size_t size, size_t max);
void snd_pcm_set_managed_buffer(struct snd_pcm_substream *substream, int type, struct device *data,
				size_t size, size_t max);
int snd_pcm_lib_ioctl(struct snd_pcm_substream *substream, unsigned int cmd, void *arg);
int snd_pcm_lib_default_mmap(struct snd_pcm_substream *substream, struct vm_area_struct *area);

/* From the driver's interrupt (hard-IRQ safe): a period has passed. */
void snd_pcm_period_elapsed(struct snd_pcm_substream *substream);
void snd_pcm_period_elapsed_under_stream_lock(struct snd_pcm_substream *substream);
int snd_pcm_stop(struct snd_pcm_substream *substream, snd_pcm_state_t status);
int snd_pcm_stop_xrun(struct snd_pcm_substream *substream);

void snd_pcm_stream_lock(struct snd_pcm_substream *substream);
void snd_pcm_stream_unlock(struct snd_pcm_substream *substream);
void snd_pcm_stream_lock_irq(struct snd_pcm_substream *substream);
void snd_pcm_stream_unlock_irq(struct snd_pcm_substream *substream);
unsigned long _snd_pcm_stream_lock_irqsave(struct snd_pcm_substream *substream);
/* A macro, so that flags is assigned in the caller; pass the same value to
   snd_pcm_stream_unlock_irqrestore(). */
#define snd_pcm_stream_lock_irqsave(substream, flags) \
	do { (flags) = _snd_pcm_stream_lock_irqsave(substream); } while (0)
void snd_pcm_stream_unlock_irqrestore(struct snd_pcm_substream *substream, unsigned long flags);

/* Reads through runtime->status, so the substream must be open and have a runtime. */
static inline snd_pcm_state_t snd_pcm_state(struct snd_pcm_substream *s) { return s->runtime->status->state; }
/* A draining playback stream still plays out what is buffered, so it counts as running; a draining
   capture stream does not. */
static inline bool snd_pcm_running(struct snd_pcm_substream *s)
{
	snd_pcm_state_t st = s->runtime->status->state;
	return st == SNDRV_PCM_STATE_RUNNING ||
	       (st == SNDRV_PCM_STATE_DRAINING && s->stream == SNDRV_PCM_STREAM_PLAYBACK);
}
static inline void *snd_pcm_substream_chip(struct snd_pcm_substream *s) { return s->private_data; }
static inline void *snd_pcm_chip(struct snd_pcm *pcm) { return pcm->private_data; }

/* Formats. */
int snd_pcm_format_width(snd_pcm_format_t format);
int snd_pcm_format_physical_width(snd_pcm_format_t format);
int snd_pcm_format_signed(snd_pcm_format_t format);
const char *snd_pcm_format_name(snd_pcm_format_t format);
ssize_t snd_pcm_format_size(snd_pcm_format_t format, size_t samples);

/* With S16_LE stereo, frame_bits is 32, so 4096 bytes give 4096 × 8 / 32 = 1024 frames; any
   remainder is dropped. */
static inline ssize_t bytes_to_frames(struct snd_pcm_runtime *r, ssize_t size) { return size * 8 / r->frame_bits; }
static inline ssize_t bytes_to_samples(struct snd_pcm_runtime *r, ssize_t size) { return size * 8 / r->sample_bits; }
static inline ssize_t frames_to_bytes(struct snd_pcm_runtime *r, snd_pcm_sframes_t size) { return size * r->frame_bits / 8; }
static inline ssize_t samples_to_bytes(struct snd_pcm_runtime *r, ssize_t size) { return size * r->sample_bits / 8; }
static inline size_t snd_pcm_lib_buffer_bytes(struct snd_pcm_substream *s)
{
	return frames_to_bytes(s->runtime, s->runtime->buffer_size);
}
static inline size_t snd_pcm_lib_period_bytes(struct snd_pcm_substream *s)
{
	return frames_to_bytes(s->runtime, s->runtime->period_size);
}
/* Gives the free space the application can write. With boundary 8192 and buffer_size 1024, hw_ptr
   8100 and a wrapped appl_ptr of 50 give 8100 + 1024 − 50 = 9074, which the boundary reduces to
   882. */
static inline snd_pcm_uframes_t snd_pcm_playback_avail(struct snd_pcm_runtime *r)
{
	snd_pcm_sframes_t avail = r->status->hw_ptr + r->buffer_size - r->control->appl_ptr;
	if (avail < 0)
		avail += r->boundary;
	else if ((snd_pcm_uframes_t)avail >= r->boundary)
		avail -= r->boundary;
	return avail;
}
/* Gives the frames captured but not yet read. With boundary 8192, a wrapped hw_ptr of 30 and an
   appl_ptr of 8180 give −8150, plus 8192 = 42. */
static inline snd_pcm_uframes_t snd_pcm_capture_avail(struct snd_pcm_runtime *r)
{
	snd_pcm_sframes_t avail = r->status->hw_ptr - r->control->appl_ptr;
	if (avail < 0)
		avail += r->boundary;
	return avail;
}

/* Constraints. */
int snd_pcm_hw_constraint_mask64(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var, u64 mask);
/* Limits an interval parameter to min..max inclusive. */
int snd_pcm_hw_constraint_minmax(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var, unsigned int min,
				 unsigned int max);
/* Forces the parameter to whole numbers, for example an integer count of periods. */
int snd_pcm_hw_constraint_integer(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var);
int snd_pcm_hw_constraint_step(struct snd_pcm_runtime *runtime, unsigned int cond, snd_pcm_hw_param_t var,
			       unsigned long step);
/* Pins the parameter to val alone. */
int snd_pcm_hw_constraint_single(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var, unsigned int val);
/* count values in list; mask, when nonzero, picks by bit which of them apply. */
struct snd_pcm_hw_constraint_list {
	const unsigned int *list;
	unsigned int count;
	unsigned int mask;
};
int snd_pcm_hw_constraint_list(struct snd_pcm_runtime *runtime, unsigned int cond, snd_pcm_hw_param_t var,
			       const struct snd_pcm_hw_constraint_list *l);
/* dep and the following arguments name the parameters func reads; the rule keeps at most five of
   them. */
int snd_pcm_hw_rule_add(struct snd_pcm_runtime *runtime, unsigned int cond, int var, snd_pcm_hw_rule_func_t func,
			void *private_data, int dep, ...);

/* Maps a rate such as 44100 to its bit, SNDRV_PCM_RATE_44100; snd_pcm_rate_bit_to_rate() goes the
   other way. */
unsigned int snd_pcm_rate_to_rate_bit(unsigned int rate);
unsigned int snd_pcm_rate_bit_to_rate(unsigned int rate_bit);
/* Returns the rates that both masks allow. */
unsigned int snd_pcm_rate_mask_intersect(unsigned int rates_a, unsigned int rates_b);
int snd_pcm_limit_hw_rates(struct snd_pcm_runtime *runtime);
