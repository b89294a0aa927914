/*
 * Holds the helpers that read and narrow the parameter block of a hardware configuration, which
 * stores its masks and its intervals in two separate arrays. A parameter id is turned into an
 * array slot by subtracting the first id of its kind. Mask helpers treat the mask as 32-bit words
 * of single-value bits. Interval helpers read bounds that may be open at either end. The params_*
 * accessors read the lowest allowed value, so they give the chosen setting only after refinement
 * has left each parameter with one value.
 */
#pragma once
/* Reading and narrowing hardware parameters: masks, intervals and their accessors. */
#include <sound/pcm.h>

static inline struct snd_mask *hw_param_mask(struct snd_pcm_hw_params *p, snd_pcm_hw_param_t var)
{
	/* The caller must pass a mask id; no range check is done here, so test with hw_is_mask first
	   when the id is not known. */
	return &p->masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}
static inline const struct snd_mask *hw_param_mask_c(const struct snd_pcm_hw_params *p, snd_pcm_hw_param_t var)
{
	return &p->masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}
static inline struct snd_interval *hw_param_interval(struct snd_pcm_hw_params *p, snd_pcm_hw_param_t var)
{
	/* Same mapping for intervals: the id minus the first interval id gives a 0-based slot. */
	return &p->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}
static inline const struct snd_interval *hw_param_interval_c(const struct snd_pcm_hw_params *p,
							     snd_pcm_hw_param_t var)
{
	return &p->intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

static inline bool hw_is_mask(int var)
{
	/* Both bounds are inclusive, and the int argument lets any id be classified, whichever kind it
	   belongs to. */
	return var >= SNDRV_PCM_HW_PARAM_FIRST_MASK && var <= SNDRV_PCM_HW_PARAM_LAST_MASK;
}
static inline bool hw_is_interval(int var)
{
	return var >= SNDRV_PCM_HW_PARAM_FIRST_INTERVAL && var <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL;
}

/* Masks. */
static inline void snd_mask_none(struct snd_mask *m)
{
	/* Clearing every word allows no value at all, which leaves the mask empty. */
	for (auto &b : m->bits)
		b = 0;
}
static inline void snd_mask_any(struct snd_mask *m)
{
	for (auto &b : m->bits)
		b = ~0U;
}
/* The word is v >> 5 and the bit is v & 31, so v = 37 sets bit 5 of word 1; v must be smaller than
   32 times the number of words, because nothing checks it. */
static inline void snd_mask_set(struct snd_mask *m, unsigned int v) { m->bits[v >> 5] |= 1U << (v & 31); }
static inline void snd_mask_reset(struct snd_mask *m, unsigned int v) { m->bits[v >> 5] &= ~(1U << (v & 31)); }
static inline bool snd_mask_test(const struct snd_mask *m, unsigned int v)
{
	/* The masked word is nonzero exactly when bit v is set, and converting it to bool gives true
	   or false. */
	return m->bits[v >> 5] & (1U << (v & 31));
}
/* The __force cast drops the sparse bitwise type so that the format number can be used as a bit
   index. */
static inline void snd_mask_set_format(struct snd_mask *m, snd_pcm_format_t f) { snd_mask_set(m, (__force unsigned)f); }
static inline bool snd_mask_test_format(const struct snd_mask *m, snd_pcm_format_t f)
{
	return snd_mask_test(m, (__force unsigned)f);
}
bool snd_mask_empty(const struct snd_mask *m);
unsigned int snd_mask_min(const struct snd_mask *m);
unsigned int snd_mask_max(const struct snd_mask *m);
bool snd_mask_single(const struct snd_mask *m);
/* 1 when narrowed, 0 when unchanged, -EINVAL when nothing is left. */
int snd_mask_refine(struct snd_mask *m, const struct snd_mask *v);

/* Intervals. */
void snd_interval_any(struct snd_interval *i);
static inline bool snd_interval_empty(const struct snd_interval *i) { return i->empty; }
bool snd_interval_single(const struct snd_interval *i);
static inline unsigned int snd_interval_min(const struct snd_interval *i) { return i->min; }
static inline unsigned int snd_interval_max(const struct snd_interval *i)
{
	/* An open max excludes max itself, so the largest allowed integer is one less: max 48000 with
	   openmax gives 48000 - 1 = 47999. */
	return i->openmax ? i->max - 1 : i->max;
}
static inline unsigned int snd_interval_value(const struct snd_interval *i)
{
	/* With only the lower end open, the one allowed integer is max; for example (47999, 48000]
	   gives 48000, and every other case gives min. */
	return (i->openmin && !i->openmax) ? i->max : i->min;
}
bool snd_interval_test(const struct snd_interval *i, unsigned int val);
int snd_interval_refine(struct snd_interval *i, const struct snd_interval *v);
int snd_interval_setinteger(struct snd_interval *i);
int snd_interval_list(struct snd_interval *i, unsigned int count, const unsigned int *list, unsigned int mask);
int snd_interval_step(struct snd_interval *i, unsigned int step);
void snd_interval_mul(const struct snd_interval *a, const struct snd_interval *b, struct snd_interval *c);
void snd_interval_div(const struct snd_interval *a, const struct snd_interval *b, struct snd_interval *c);
void snd_interval_muldivk(const struct snd_interval *a, const struct snd_interval *b, unsigned int k,
			  struct snd_interval *c);
void snd_interval_mulkdiv(const struct snd_interval *a, unsigned int k, const struct snd_interval *b,
			  struct snd_interval *c);

/* Accessors for a chosen configuration. */
static inline snd_pcm_access_t params_access(const struct snd_pcm_hw_params *p)
{
	/* Takes the lowest set bit, which is the chosen access once the mask holds a single value. */
	return (__force snd_pcm_access_t)snd_mask_min(hw_param_mask_c(p, SNDRV_PCM_HW_PARAM_ACCESS));
}
static inline snd_pcm_format_t params_format(const struct snd_pcm_hw_params *p)
{
	return (__force snd_pcm_format_t)snd_mask_min(hw_param_mask_c(p, SNDRV_PCM_HW_PARAM_FORMAT));
}
static inline snd_pcm_subformat_t params_subformat(const struct snd_pcm_hw_params *p)
{
	return (__force snd_pcm_subformat_t)snd_mask_min(hw_param_mask_c(p, SNDRV_PCM_HW_PARAM_SUBFORMAT));
}
static inline unsigned int params_channels(const struct snd_pcm_hw_params *p)
{
	/* Reads min directly, without the open-end check that snd_interval_value makes, so it gives
	   the chosen value only once the interval is a closed single value. */
	return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_CHANNELS)->min;
}
static inline unsigned int params_rate(const struct snd_pcm_hw_params *p)
{
	return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_RATE)->min;
}
static inline unsigned int params_period_size(const struct snd_pcm_hw_params *p)
{
	return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min;
}
static inline unsigned int params_period_bytes(const struct snd_pcm_hw_params *p)
{
	return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_PERIOD_BYTES)->min;
}
static inline unsigned int params_periods(const struct snd_pcm_hw_params *p)
{
	return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_PERIODS)->min;
}
static inline unsigned int params_buffer_size(const struct snd_pcm_hw_params *p)
{
	return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE)->min;
}
static inline unsigned int params_buffer_bytes(const struct snd_pcm_hw_params *p)
{
	return hw_param_interval_c(p, SNDRV_PCM_HW_PARAM_BUFFER_BYTES)->min;
}
/* Width in bits comes from the chosen format; for S24_LE the width is 24 while the physical width
   is 32. */
static inline int params_width(const struct snd_pcm_hw_params *p) { return snd_pcm_format_width(params_format(p)); }
static inline int params_physical_width(const struct snd_pcm_hw_params *p)
{
	return snd_pcm_format_physical_width(params_format(p));
}
