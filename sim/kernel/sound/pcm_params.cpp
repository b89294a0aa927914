// Hardware parameters: masks and intervals, the core's rules between
// frames, bytes and time, the driver's constraints, refine and choose.
#include <sound/pcm_params.h>
#include <linux/slab.h>

#include "sound_internal.h"

#include <climits>
#include <cstdarg>

namespace {

// width counts significant bits, phys the stored bits per sample, and is_signed is 1, 0, or -1 for
// float.
struct FormatInfo {
	int width;
	int phys;
	int is_signed;
	const char *name;
};

// Unlisted formats get -EINVAL in every numeric field, so callers that skip values at or below 0
// ignore them.
FormatInfo format_info(snd_pcm_format_t format)
{
	switch ((__force int)format) {
	case (__force int)SNDRV_PCM_FORMAT_S8: return {8, 8, 1, "S8"};
	case (__force int)SNDRV_PCM_FORMAT_U8: return {8, 8, 0, "U8"};
	case (__force int)SNDRV_PCM_FORMAT_S16_LE: return {16, 16, 1, "S16_LE"};
	case (__force int)SNDRV_PCM_FORMAT_S16_BE: return {16, 16, 1, "S16_BE"};
	case (__force int)SNDRV_PCM_FORMAT_U16_LE: return {16, 16, 0, "U16_LE"};
	case (__force int)SNDRV_PCM_FORMAT_S24_LE: return {24, 32, 1, "S24_LE"};
	case (__force int)SNDRV_PCM_FORMAT_S24_BE: return {24, 32, 1, "S24_BE"};
	case (__force int)SNDRV_PCM_FORMAT_S32_LE: return {32, 32, 1, "S32_LE"};
	case (__force int)SNDRV_PCM_FORMAT_S32_BE: return {32, 32, 1, "S32_BE"};
	case (__force int)SNDRV_PCM_FORMAT_U32_LE: return {32, 32, 0, "U32_LE"};
	case (__force int)SNDRV_PCM_FORMAT_FLOAT_LE: return {32, 32, -1, "FLOAT_LE"};
	case (__force int)SNDRV_PCM_FORMAT_S24_3LE: return {24, 24, 1, "S24_3LE"};
	case (__force int)SNDRV_PCM_FORMAT_S20_3LE: return {20, 24, 1, "S20_3LE"};
	}
	return {-EINVAL, -EINVAL, -EINVAL, "Unknown"};
}

// Entry i corresponds to rate bit i. The rate-bit conversions, rule_rate and
// snd_pcm_limit_hw_rates all index this table, and snd_pcm_limit_hw_rates relies on its ascending
// order.
const unsigned int rates[] = {5512,  8000,  11025, 16000,  22050,  32000,  44100, 48000,
			      64000, 88200, 96000, 176400, 192000, 352800, 384000};

// Saturates instead of wrapping: 100000 * 100000 gives UINT_MAX.
unsigned int mul(unsigned int a, unsigned int b)
{
	if (a == 0)
		return 0;
	if (UINT_MAX / a < b)
		return UINT_MAX;
	return a * b;
}

// A zero divisor yields UINT_MAX with remainder 0, that is, an unbounded result.
unsigned int div32(unsigned int a, unsigned int b, unsigned int *r)
{
	if (b == 0) {
		*r = 0;
		return UINT_MAX;
	}
	*r = a % b;
	return a / b;
}

// The product is taken in 64 bits, so 1024 * 1000000 / 48000 gives 21333 with remainder 16000.
// Results at or above UINT_MAX clamp with the remainder cleared.
unsigned int muldiv32(unsigned int a, unsigned int b, unsigned int c, unsigned int *r)
{
	u64 n = (u64)a * b;
	if (c == 0) {
		*r = 0;
		return UINT_MAX;
	}
	*r = (unsigned int)(n % c);
	n /= c;
	if (n >= UINT_MAX) {
		*r = 0;
		return UINT_MAX;
	}
	return (unsigned int)n;
}

// Empty when the ends cross, or when a single point is excluded by an open end.
bool checkempty(const snd_interval *i)
{
	return i->min > i->max || (i->min == i->max && (i->openmin || i->openmax));
}

void interval_none(snd_interval *i)
{
	i->empty = 1;
}

// Bounds var by the product of its two dependencies. Example: SAMPLE_BITS [16,32] times CHANNELS
// [2,2] limits FRAME_BITS to [32,64].
int rule_mul(snd_pcm_hw_params *params, snd_pcm_hw_rule *rule)
{
	snd_interval t;
	snd_interval_mul(hw_param_interval(params, rule->deps[0]), hw_param_interval(params, rule->deps[1]), &t);
	return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

int rule_div(snd_pcm_hw_params *params, snd_pcm_hw_rule *rule)
{
	snd_interval t;
	snd_interval_div(hw_param_interval(params, rule->deps[0]), hw_param_interval(params, rule->deps[1]), &t);
	return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

// The constant k travels in private_data as an integer, not as a pointer; the bound is deps0 *
// deps1 / k.
int rule_muldivk(snd_pcm_hw_params *params, snd_pcm_hw_rule *rule)
{
	snd_interval t;
	snd_interval_muldivk(hw_param_interval(params, rule->deps[0]), hw_param_interval(params, rule->deps[1]),
			     (unsigned)(uintptr_t)rule->private_data, &t);
	return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

// The bound is deps0 * k / deps1, with k taken from private_data as an integer.
int rule_mulkdiv(snd_pcm_hw_params *params, snd_pcm_hw_rule *rule)
{
	snd_interval t;
	snd_interval_mulkdiv(hw_param_interval(params, rule->deps[0]), (unsigned)(uintptr_t)rule->private_data,
			     hw_param_interval(params, rule->deps[1]), &t);
	return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

// Keeps only the formats whose physical width lies in SAMPLE_BITS. With SAMPLE_BITS [16,16],
// S16_LE stays and S24_LE (32 bits stored) goes. Unknown widths are dropped.
int rule_format(snd_pcm_hw_params *params, snd_pcm_hw_rule *)
{
	snd_mask m;
	snd_mask *mask = hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT);
	const snd_interval *i = hw_param_interval(params, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
	snd_mask_none(&m);
	for (unsigned k = 0; k <= (unsigned)(__force int)SNDRV_PCM_FORMAT_LAST; k++) {
		if (!snd_mask_test(mask, k))
			continue;
		int bits = snd_pcm_format_physical_width((__force snd_pcm_format_t)k);
		if (bits <= 0)
			continue;
		if (snd_interval_test(i, (unsigned)bits))
			snd_mask_set(&m, k);
	}
	return snd_mask_refine(mask, &m);
}

int rule_sample_bits(snd_pcm_hw_params *params, snd_pcm_hw_rule *rule)
{
	// Starts as an inverted range. If no remaining format has a known width, it stays inverted and
	// the refine fails with -EINVAL.
	snd_interval t = {};
	t.min = UINT_MAX;
	t.max = 0;
	const snd_mask *mask = hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT);
	for (unsigned k = 0; k <= (unsigned)(__force int)SNDRV_PCM_FORMAT_LAST; k++) {
		if (!snd_mask_test(mask, k))
			continue;
		int bits = snd_pcm_format_physical_width((__force snd_pcm_format_t)k);
		if (bits <= 0)
			continue;
		if (t.min > (unsigned)bits)
			t.min = bits;
		if (t.max < (unsigned)bits)
			t.max = bits;
	}
	t.integer = 1;
	return snd_interval_refine(hw_param_interval(params, rule->var), &t);
}

// Only the smallest and largest standard rates allowed by hw->rates and lying in RATE are kept.
// Rates in gaps between them stay inside the interval.
int rule_rate(snd_pcm_hw_params *params, snd_pcm_hw_rule *rule)
{
	auto *hw = (const snd_pcm_hardware *)rule->private_data;
	return snd_interval_list(hw_param_interval(params, SNDRV_PCM_HW_PARAM_RATE), ARRAY_SIZE(rates), rates,
				 hw->rates);
}

// A mask of 0 allows every list entry.
int rule_list(snd_pcm_hw_params *params, snd_pcm_hw_rule *rule)
{
	auto *l = (const struct snd_pcm_hw_constraint_list *)rule->private_data;
	return snd_interval_list(hw_param_interval(params, rule->var), l->count, l->list, l->mask);
}

int rule_step(snd_pcm_hw_params *params, snd_pcm_hw_rule *rule)
{
	return snd_interval_step(hw_param_interval(params, rule->var), (unsigned)(uintptr_t)rule->private_data);
}

// Adds an unconditional (cond 0) rule with up to three dependencies; unused slots pass -1.
int add_rule(snd_pcm_runtime *runtime, int var, snd_pcm_hw_rule_func_t func, void *priv, int d0, int d1 = -1,
	     int d2 = -1)
{
	return snd_pcm_hw_rule_add(runtime, 0, var, func, priv, d0, d1, d2, -1);
}

// var must be a mask parameter; the index is relative to the first one. constr_interval does the
// same for interval parameters.
snd_mask *constr_mask(snd_pcm_runtime *r, int var)
{
	return &r->hw_constraints.masks[var - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}

snd_interval *constr_interval(snd_pcm_runtime *r, int var)
{
	return &r->hw_constraints.intervals[var - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

// Narrows one parameter to its first (or last) value and refines the rest.
int param_pick(snd_pcm_substream *substream, snd_pcm_hw_params *params, int var, bool last)
{
	// Returns 1 if the parameter was narrowed, 0 if it already had one value, or a negative error.
	int changed;
	if (hw_is_mask(var)) {
		snd_mask *m = hw_param_mask(params, var);
		if (snd_mask_empty(m))
			return -EINVAL;
		// A mask keeps just its lowest or highest bit; it counts as changed only if more than one
		// bit was set.
		unsigned v = last ? snd_mask_max(m) : snd_mask_min(m);
		changed = !snd_mask_single(m);
		snd_mask_none(m);
		snd_mask_set(m, v);
	} else {
		snd_interval *i = hw_param_interval(params, var);
		if (i->empty)
			return -EINVAL;
		if (snd_interval_single(i)) {
			changed = 0;
		} else if (last) {
			// Choosing the last value: an open max steps one below it. (10,20) becomes min 19, max
			// 20 open, which snd_interval_single treats as one value.
			unsigned int first_min = i->min;
			i->min = i->max;
			if (i->openmax)
				i->min--;
			i->openmin = i->openmin && i->min <= first_min;
			changed = 1;
		} else {
			// Choosing the first value mirrors this: an open min gives max = min + 1, so (10,20)
			// becomes (10,11), the single value 11.
			unsigned int last_max = i->max;
			i->max = i->min;
			if (i->openmin)
				i->max++;
			i->openmax = i->openmax && i->max >= last_max;
			changed = 1;
		}
	}
	// Marking the var in rmask and rerunning hw_refine makes every dependent parameter follow the
	// choice. An empty result returns that error.
	if (changed) {
		params->cmask |= 1U << var;
		params->rmask |= 1U << var;
		int err = vesk::sound::hw_refine(substream, params);
		if (err < 0)
			return err;
	}
	return changed;
}

} // namespace

/* Masks. */
bool snd_mask_empty(const struct snd_mask *m)
{
	// A mask is empty when every word is zero.
	for (auto b : m->bits)
		if (b)
			return false;
	return true;
}

unsigned int snd_mask_min(const struct snd_mask *m)
{
	// Returns 0 for an empty mask, which cannot be told apart from bit 0. param_pick tests for
	// empty first.
	for (unsigned i = 0; i < SNDRV_MASK_MAX; i++)
		if (snd_mask_test(m, i))
			return i;
	return 0;
}

unsigned int snd_mask_max(const struct snd_mask *m)
{
	for (int i = SNDRV_MASK_MAX - 1; i >= 0; i--)
		if (snd_mask_test(m, (unsigned)i))
			return (unsigned)i;
	return 0;
}

bool snd_mask_single(const struct snd_mask *m)
{
	int n = 0;
	// Counts set bits, so an empty mask is not single.
	for (unsigned i = 0; i < SNDRV_MASK_MAX; i++)
		n += snd_mask_test(m, i);
	return n == 1;
}

// Intersects in place. Returns -EINVAL if nothing survives (the mask is left empty), 1 if any bit
// was dropped, else 0.
int snd_mask_refine(struct snd_mask *m, const struct snd_mask *v)
{
	snd_mask old = *m;
	for (unsigned k = 0; k < ARRAY_SIZE(m->bits); k++)
		m->bits[k] &= v->bits[k];
	if (snd_mask_empty(m))
		return -EINVAL;
	for (unsigned k = 0; k < ARRAY_SIZE(m->bits); k++)
		if (old.bits[k] != m->bits[k])
			return 1;
	return 0;
}

/* Intervals. */
void snd_interval_any(struct snd_interval *i)
{
	// The unrestricted interval: [0, UINT_MAX], closed, not integer, not empty.
	i->min = 0;
	i->openmin = 0;
	i->max = UINT_MAX;
	i->openmax = 0;
	i->integer = 0;
	i->empty = 0;
}

bool snd_interval_single(const struct snd_interval *i)
{
	// One value, or two adjacent values with one end open: (4,5] holds only 5.
	return i->min == i->max || (i->min + 1 == i->max && (i->openmin || i->openmax));
}

bool snd_interval_test(const struct snd_interval *i, unsigned int val)
{
	// Membership that respects open ends: 5 is outside (5,10] but inside [5,10].
	return !(i->min > val || (i->min == val && i->openmin) || i->max < val || (i->max == val && i->openmax));
}

// Intersects i with v in place. The larger min wins and brings its openness; equal mins with v
// open make i open, and the max side mirrors this. Returns 1 if anything narrowed, 0 if not,
// -EINVAL if the result is empty.
int snd_interval_refine(struct snd_interval *i, const struct snd_interval *v)
{
	int changed = 0;
	if (i->empty)
		return -EINVAL;
	if (i->min < v->min) {
		i->min = v->min;
		i->openmin = v->openmin;
		changed = 1;
	} else if (i->min == v->min && !i->openmin && v->openmin) {
		i->openmin = 1;
		changed = 1;
	}
	if (i->max > v->max) {
		i->max = v->max;
		i->openmax = v->openmax;
		changed = 1;
	} else if (i->max == v->max && !i->openmax && v->openmax) {
		i->openmax = 1;
		changed = 1;
	}
	if (!i->integer && v->integer) {
		i->integer = 1;
		changed = 1;
	}
	// Integer intervals never keep open ends: (3,8) becomes [4,7]. A closed single point becomes
	// integer by itself.
	if (i->integer) {
		if (i->openmin) {
			i->min++;
			i->openmin = 0;
		}
		if (i->openmax) {
			i->max--;
			i->openmax = 0;
		}
	} else if (!i->openmin && !i->openmax && i->min == i->max) {
		i->integer = 1;
	}
	// An empty result is flagged, so later refines of this interval fail at once.
	if (checkempty(i)) {
		interval_none(i);
		return -EINVAL;
	}
	return changed;
}

int snd_interval_setinteger(struct snd_interval *i)
{
	if (i->integer)
		return 0;
	// Fails only for a single point open at both ends. Open ends are closed later by
	// snd_interval_refine.
	if (i->openmin && i->openmax && i->min == i->max)
		return -EINVAL;
	i->integer = 1;
	return 1;
}

// Narrows i to the smallest and largest list entries that lie in i and whose bit k is allowed.
// Example: i [40000,100000] and the standard rates give [44100,96000]. If no entry matches, the
// inverted range empties i and -EINVAL is returned.
int snd_interval_list(struct snd_interval *i, unsigned int count, const unsigned int *list, unsigned int mask)
{
	if (!count) {
		i->empty = 1;
		return -EINVAL;
	}
	snd_interval range;
	snd_interval_any(&range);
	range.min = UINT_MAX;
	range.max = 0;
	for (unsigned k = 0; k < count; k++) {
		if (mask && !(mask & (1U << k)))
			continue;
		if (!snd_interval_test(i, list[k]))
			continue;
		range.min = list[k] < range.min ? list[k] : range.min;
		range.max = list[k] > range.max ? list[k] : range.max;
	}
	return snd_interval_refine(i, &range);
}

// Rounds the min up and the max down to multiples of step. With step 4, [5,18] becomes [8,16].
int snd_interval_step(struct snd_interval *i, unsigned int step)
{
	int changed = 0;
	unsigned n = i->min % step;
	if (n != 0 || i->openmin) {
		i->min += step - n;
		i->openmin = 0;
		changed = 1;
	}
	n = i->max % step;
	if (n != 0 || i->openmax) {
		i->max -= n;
		i->openmax = 0;
		changed = 1;
	}
	if (checkempty(i)) {
		i->empty = 1;
		return -EINVAL;
	}
	return changed;
}

// Multiplies the ends with saturation. An end is open if either input's end is, and the result is
// integer only if both inputs are.
void snd_interval_mul(const struct snd_interval *a, const struct snd_interval *b, struct snd_interval *c)
{
	if (a->empty || b->empty) {
		interval_none(c);
		return;
	}
	c->empty = 0;
	c->min = mul(a->min, b->min);
	c->openmin = a->openmin || b->openmin;
	c->max = mul(a->max, b->max);
	c->openmax = a->openmax || b->openmax;
	c->integer = a->integer && b->integer;
}

// min is a.min / b.max, open on any remainder. max is a.max / b.min, rounded up and open on any
// remainder, or unbounded when b.min is 0. Example: [64,64] / [16,32] gives [2,4].
void snd_interval_div(const struct snd_interval *a, const struct snd_interval *b, struct snd_interval *c)
{
	unsigned int r;
	if (a->empty || b->empty) {
		interval_none(c);
		return;
	}
	c->empty = 0;
	c->min = div32(a->min, b->max, &r);
	c->openmin = r || a->openmin || b->openmax;
	if (b->min > 0) {
		c->max = div32(a->max, b->min, &r);
		if (r) {
			c->max++;
			c->openmax = 1;
		} else {
			c->openmax = a->openmax || b->openmin;
		}
	} else {
		c->max = UINT_MAX;
		c->openmax = 0;
	}
	c->integer = 0;
}

// Divides by a constant, so both ends pair like ends: min from a.min * b.min / k, max from a.max *
// b.max / k, rounded up and made open on a remainder.
void snd_interval_muldivk(const struct snd_interval *a, const struct snd_interval *b, unsigned int k,
			  struct snd_interval *c)
{
	unsigned int r;
	if (a->empty || b->empty) {
		interval_none(c);
		return;
	}
	c->empty = 0;
	c->min = muldiv32(a->min, b->min, k, &r);
	c->openmin = r || a->openmin || b->openmin;
	c->max = muldiv32(a->max, b->max, k, &r);
	if (r) {
		c->max++;
		c->openmax = 1;
	} else {
		c->openmax = a->openmax || b->openmax;
	}
	c->integer = 0;
}

// The divisor's ends cross over: min uses b.max and max uses b.min. Example: 1024 frames * 1000000
// / 48000 Hz gives min 21333 open and max 21334 open, the single value 21334 by
// snd_interval_single.
void snd_interval_mulkdiv(const struct snd_interval *a, unsigned int k, const struct snd_interval *b,
			  struct snd_interval *c)
{
	unsigned int r;
	if (a->empty || b->empty) {
		interval_none(c);
		return;
	}
	c->empty = 0;
	c->min = muldiv32(a->min, k, b->max, &r);
	c->openmin = r || a->openmin || b->openmax;
	if (b->min > 0) {
		c->max = muldiv32(a->max, k, b->min, &r);
		if (r) {
			c->max++;
			c->openmax = 1;
		} else {
			c->openmax = a->openmax || b->openmin;
		}
	} else {
		c->max = UINT_MAX;
		c->openmax = 0;
	}
	c->integer = 0;
}

/* Formats. */
int snd_pcm_format_width(snd_pcm_format_t format) { return format_info(format).width; }
int snd_pcm_format_physical_width(snd_pcm_format_t format) { return format_info(format).phys; }
int snd_pcm_format_signed(snd_pcm_format_t format) { return format_info(format).is_signed; }
const char *snd_pcm_format_name(snd_pcm_format_t format) { return format_info(format).name; }
// Bytes for a sample count: 3 samples of S24_3LE (24 bits stored) give 9 bytes. An unknown format
// gives -EINVAL.
ssize_t snd_pcm_format_size(snd_pcm_format_t format, size_t samples)
{
	int phys = snd_pcm_format_physical_width(format);
	return phys < 0 ? -EINVAL : (ssize_t)(samples * phys / 8);
}

// Maps rates[i] to bit i; a rate not in the table maps to SNDRV_PCM_RATE_KNOT.
unsigned int snd_pcm_rate_to_rate_bit(unsigned int rate)
{
	for (unsigned i = 0; i < ARRAY_SIZE(rates); i++)
		if (rates[i] == rate)
			return 1U << i;
	return SNDRV_PCM_RATE_KNOT;
}

// Returns 0 for any value that is not exactly one table bit.
unsigned int snd_pcm_rate_bit_to_rate(unsigned int rate_bit)
{
	for (unsigned i = 0; i < ARRAY_SIZE(rates); i++)
		if ((1U << i) == rate_bit)
			return rates[i];
	return 0;
}

// A continuous side accepts every rate, so the other side's mask passes through unchanged.
unsigned int snd_pcm_rate_mask_intersect(unsigned int a, unsigned int b)
{
	if (a & SNDRV_PCM_RATE_CONTINUOUS)
		return b;
	if (b & SNDRV_PCM_RATE_CONTINUOUS)
		return a;
	return a & b;
}

// Sets rate_min and rate_max from the lowest and highest set table bits. KNOT, CONTINUOUS, or no
// bits at all leave the driver's values untouched.
int snd_pcm_limit_hw_rates(struct snd_pcm_runtime *runtime)
{
	unsigned int r = runtime->hw.rates;
	if (r & (SNDRV_PCM_RATE_CONTINUOUS | SNDRV_PCM_RATE_KNOT))
		return 0;
	for (unsigned i = 0; i < ARRAY_SIZE(rates); i++)
		if (r & (1U << i)) {
			runtime->hw.rate_min = rates[i];
			break;
		}
	for (int i = (int)ARRAY_SIZE(rates) - 1; i >= 0; i--)
		if (r & (1U << i)) {
			runtime->hw.rate_max = rates[i];
			break;
		}
	return 0;
}

/* Constraints. */
int snd_pcm_hw_rule_add(struct snd_pcm_runtime *runtime, unsigned int cond, int var, snd_pcm_hw_rule_func_t func,
			void *private_data, int dep, ...)
{
	snd_pcm_hw_constraints *c = &runtime->hw_constraints;
	// Grows by 16 slots. If krealloc fails, the old array and count stay valid and -ENOMEM is
	// returned.
	if (c->rules_num >= c->rules_all) {
		unsigned n = c->rules_all + 16;
		auto *rules = (snd_pcm_hw_rule *)krealloc(c->rules, n * sizeof(snd_pcm_hw_rule), GFP_KERNEL);
		if (!rules)
			return -ENOMEM;
		c->rules = rules;
		c->rules_all = n;
	}
	snd_pcm_hw_rule *r = &c->rules[c->rules_num];
	r->cond = cond;
	r->var = var;
	r->func = func;
	r->private_data = private_data;
	va_list args;
	va_start(args, dep);
	unsigned k = 0;
	// Copies dependencies until the first negative one. The last slot is always reserved for the
	// -1 terminator, so extra dependencies are ignored.
	for (; dep >= 0 && k < ARRAY_SIZE(r->deps) - 1; k++) {
		r->deps[k] = dep;
		dep = va_arg(args, int);
	}
	va_end(args);
	r->deps[k] = -1;
	c->rules_num++;
	return 0;
}

// ANDs into the stored constraint, so repeated calls intersect. The high 32 bits go to word 1 and
// any further words are cleared.
int snd_pcm_hw_constraint_mask64(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var, u64 mask)
{
	snd_mask *m = constr_mask(runtime, var);
	m->bits[0] &= (u32)mask;
	m->bits[1] &= (u32)(mask >> 32);
	for (unsigned k = 2; k < ARRAY_SIZE(m->bits); k++)
		m->bits[k] = 0;
	return snd_mask_empty(m) ? -EINVAL : 0;
}

int snd_pcm_hw_constraint_minmax(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var, unsigned int min,
				 unsigned int max)
{
	snd_interval t = {};
	t.min = min;
	t.max = max;
	// A positive "changed" result is reported as success (0).
	int ret = snd_interval_refine(constr_interval(runtime, var), &t);
	return ret < 0 ? ret : 0;
}

int snd_pcm_hw_constraint_integer(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var)
{
	return snd_interval_setinteger(constr_interval(runtime, var));
}

int snd_pcm_hw_constraint_single(struct snd_pcm_runtime *runtime, snd_pcm_hw_param_t var, unsigned int val)
{
	return snd_pcm_hw_constraint_minmax(runtime, var, val, val);
}

// Step and list constraints become rules, so they are applied on every refine pass rather than
// stored once.
int snd_pcm_hw_constraint_step(struct snd_pcm_runtime *runtime, unsigned int cond, snd_pcm_hw_param_t var,
			       unsigned long step)
{
	return snd_pcm_hw_rule_add(runtime, cond, var, rule_step, (void *)(uintptr_t)step, var, -1);
}

int snd_pcm_hw_constraint_list(struct snd_pcm_runtime *runtime, unsigned int cond, snd_pcm_hw_param_t var,
			       const struct snd_pcm_hw_constraint_list *l)
{
	return snd_pcm_hw_rule_add(runtime, cond, var, rule_list, (void *)l, var, -1);
}

namespace vesk::sound {

// Must run before hw_constraints_complete, which intersects with these unrestricted defaults.
// Counts such as channels and sizes are marked integer. The rules then link each parameter to the
// others in every direction, so narrowing any one narrows the rest.
void hw_constraints_init(snd_pcm_substream *substream)
{
	snd_pcm_runtime *r = substream->runtime;
	for (int k = SNDRV_PCM_HW_PARAM_FIRST_MASK; k <= SNDRV_PCM_HW_PARAM_LAST_MASK; k++)
		snd_mask_any(constr_mask(r, k));
	for (int k = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; k++)
		snd_interval_any(constr_interval(r, k));
	snd_interval_setinteger(constr_interval(r, SNDRV_PCM_HW_PARAM_CHANNELS));
	snd_interval_setinteger(constr_interval(r, SNDRV_PCM_HW_PARAM_BUFFER_SIZE));
	snd_interval_setinteger(constr_interval(r, SNDRV_PCM_HW_PARAM_BUFFER_BYTES));
	snd_interval_setinteger(constr_interval(r, SNDRV_PCM_HW_PARAM_SAMPLE_BITS));
	snd_interval_setinteger(constr_interval(r, SNDRV_PCM_HW_PARAM_FRAME_BITS));

	// Packs a constant into private_data: 8 converts bits to bytes, 1000000 converts seconds to
	// microseconds.
	auto k = [](unsigned v) { return (void *)(uintptr_t)v; };
	add_rule(r, SNDRV_PCM_HW_PARAM_FORMAT, rule_format, nullptr, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
	add_rule(r, SNDRV_PCM_HW_PARAM_SAMPLE_BITS, rule_sample_bits, nullptr, SNDRV_PCM_HW_PARAM_FORMAT,
		 SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
	add_rule(r, SNDRV_PCM_HW_PARAM_SAMPLE_BITS, rule_div, nullptr, SNDRV_PCM_HW_PARAM_FRAME_BITS,
		 SNDRV_PCM_HW_PARAM_CHANNELS);
	add_rule(r, SNDRV_PCM_HW_PARAM_FRAME_BITS, rule_mul, nullptr, SNDRV_PCM_HW_PARAM_SAMPLE_BITS,
		 SNDRV_PCM_HW_PARAM_CHANNELS);
	add_rule(r, SNDRV_PCM_HW_PARAM_FRAME_BITS, rule_mulkdiv, k(8), SNDRV_PCM_HW_PARAM_PERIOD_BYTES,
		 SNDRV_PCM_HW_PARAM_PERIOD_SIZE);
	add_rule(r, SNDRV_PCM_HW_PARAM_FRAME_BITS, rule_mulkdiv, k(8), SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
		 SNDRV_PCM_HW_PARAM_BUFFER_SIZE);
	add_rule(r, SNDRV_PCM_HW_PARAM_CHANNELS, rule_div, nullptr, SNDRV_PCM_HW_PARAM_FRAME_BITS,
		 SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
	// RATE = PERIOD_SIZE * 1000000 / PERIOD_TIME; 1024 frames over 21333 us is about 48000 Hz.
	add_rule(r, SNDRV_PCM_HW_PARAM_RATE, rule_mulkdiv, k(1000000), SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
		 SNDRV_PCM_HW_PARAM_PERIOD_TIME);
	add_rule(r, SNDRV_PCM_HW_PARAM_RATE, rule_mulkdiv, k(1000000), SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
		 SNDRV_PCM_HW_PARAM_BUFFER_TIME);
	add_rule(r, SNDRV_PCM_HW_PARAM_PERIODS, rule_div, nullptr, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
		 SNDRV_PCM_HW_PARAM_PERIOD_SIZE);
	add_rule(r, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, rule_div, nullptr, SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
		 SNDRV_PCM_HW_PARAM_PERIODS);
	add_rule(r, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, rule_mulkdiv, k(8), SNDRV_PCM_HW_PARAM_PERIOD_BYTES,
		 SNDRV_PCM_HW_PARAM_FRAME_BITS);
	add_rule(r, SNDRV_PCM_HW_PARAM_PERIOD_SIZE, rule_muldivk, k(1000000), SNDRV_PCM_HW_PARAM_PERIOD_TIME,
		 SNDRV_PCM_HW_PARAM_RATE);
	add_rule(r, SNDRV_PCM_HW_PARAM_BUFFER_SIZE, rule_mul, nullptr, SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
		 SNDRV_PCM_HW_PARAM_PERIODS);
	add_rule(r, SNDRV_PCM_HW_PARAM_BUFFER_SIZE, rule_mulkdiv, k(8), SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
		 SNDRV_PCM_HW_PARAM_FRAME_BITS);
	add_rule(r, SNDRV_PCM_HW_PARAM_BUFFER_SIZE, rule_muldivk, k(1000000), SNDRV_PCM_HW_PARAM_BUFFER_TIME,
		 SNDRV_PCM_HW_PARAM_RATE);
	add_rule(r, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, rule_muldivk, k(8), SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
		 SNDRV_PCM_HW_PARAM_FRAME_BITS);
	add_rule(r, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, rule_muldivk, k(8), SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
		 SNDRV_PCM_HW_PARAM_FRAME_BITS);
	add_rule(r, SNDRV_PCM_HW_PARAM_PERIOD_TIME, rule_mulkdiv, k(1000000), SNDRV_PCM_HW_PARAM_PERIOD_SIZE,
		 SNDRV_PCM_HW_PARAM_RATE);
	add_rule(r, SNDRV_PCM_HW_PARAM_BUFFER_TIME, rule_mulkdiv, k(1000000), SNDRV_PCM_HW_PARAM_BUFFER_SIZE,
		 SNDRV_PCM_HW_PARAM_RATE);
}

// Turns the driver's hardware description into stored constraints. Each step runs only if all
// earlier ones succeeded, so the first error is returned.
int hw_constraints_complete(snd_pcm_substream *substream)
{
	snd_pcm_runtime *r = substream->runtime;
	snd_pcm_hardware *hw = &r->hw;
	u64 access = 0;
	// Mmap access needs both the MMAP flag and a layout flag; read/write access needs only the
	// layout flag.
	if (hw->info & SNDRV_PCM_INFO_MMAP) {
		if (hw->info & SNDRV_PCM_INFO_INTERLEAVED)
			access |= 1ULL << (__force int)SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
		if (hw->info & SNDRV_PCM_INFO_NONINTERLEAVED)
			access |= 1ULL << (__force int)SNDRV_PCM_ACCESS_MMAP_NONINTERLEAVED;
	}
	if (hw->info & SNDRV_PCM_INFO_INTERLEAVED)
		access |= 1ULL << (__force int)SNDRV_PCM_ACCESS_RW_INTERLEAVED;
	if (hw->info & SNDRV_PCM_INFO_NONINTERLEAVED)
		access |= 1ULL << (__force int)SNDRV_PCM_ACCESS_RW_NONINTERLEAVED;
	int err = snd_pcm_hw_constraint_mask64(r, SNDRV_PCM_HW_PARAM_ACCESS, access);
	if (!err)
		err = snd_pcm_hw_constraint_mask64(r, SNDRV_PCM_HW_PARAM_FORMAT, hw->formats);
	if (!err)
		err = snd_pcm_hw_constraint_mask64(r, SNDRV_PCM_HW_PARAM_SUBFORMAT,
						   1ULL << (__force int)SNDRV_PCM_SUBFORMAT_STD);
	if (!err)
		err = snd_pcm_hw_constraint_minmax(r, SNDRV_PCM_HW_PARAM_CHANNELS, hw->channels_min, hw->channels_max);
	if (!err)
		err = snd_pcm_hw_constraint_minmax(r, SNDRV_PCM_HW_PARAM_RATE, hw->rate_min, hw->rate_max);
	if (!err)
		err = snd_pcm_hw_constraint_minmax(r, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, (unsigned)hw->period_bytes_min,
						   (unsigned)hw->period_bytes_max);
	if (!err)
		err = snd_pcm_hw_constraint_minmax(r, SNDRV_PCM_HW_PARAM_PERIODS, hw->periods_min, hw->periods_max);
	// The smallest buffer is the smallest period times the fewest periods.
	if (!err)
		err = snd_pcm_hw_constraint_minmax(r, SNDRV_PCM_HW_PARAM_BUFFER_BYTES,
						   (unsigned)(hw->period_bytes_min * hw->periods_min),
						   (unsigned)hw->buffer_bytes_max);
	if (!err && substream->managed_buffer_alloc && substream->dma_max)
		err = snd_pcm_hw_constraint_minmax(r, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, 0, (unsigned)substream->dma_max);
	// The rate rule is added only for plain table bits; KNOT or CONTINUOUS rates rely on the
	// min/max range alone.
	if (!err && !(hw->rates & (SNDRV_PCM_RATE_KNOT | SNDRV_PCM_RATE_CONTINUOUS)))
		err = add_rule(r, SNDRV_PCM_HW_PARAM_RATE, rule_rate, hw, SNDRV_PCM_HW_PARAM_RATE);
	return err;
}

// Resets the counts as well as the pointer, so snd_pcm_hw_rule_add can grow a fresh array.
void hw_constraints_free(snd_pcm_runtime *runtime)
{
	kfree(runtime->hw_constraints.rules);
	runtime->hw_constraints.rules = nullptr;
	runtime->hw_constraints.rules_num = runtime->hw_constraints.rules_all = 0;
}

// Clears derived fields, refines the parameters flagged in rmask against the stored constraints,
// then reruns every rule until a pass changes nothing. A negative result aborts and may leave
// params partly narrowed. When rmask is 0, only the derived fields are refilled.
int hw_refine(snd_pcm_substream *substream, snd_pcm_hw_params *params)
{
	snd_pcm_runtime *r = substream->runtime;
	params->info = 0;
	params->fifo_size = 0;
	if (params->rmask & (1U << SNDRV_PCM_HW_PARAM_SAMPLE_BITS))
		params->msbits = 0;
	if (params->rmask & (1U << SNDRV_PCM_HW_PARAM_RATE)) {
		params->rate_num = 0;
		params->rate_den = 0;
	}
	if (params->rmask) {
		for (int k = SNDRV_PCM_HW_PARAM_FIRST_MASK; k <= SNDRV_PCM_HW_PARAM_LAST_MASK; k++) {
			if (!(params->rmask & (1U << k)))
				continue;
			int changed = snd_mask_refine(hw_param_mask(params, k), constr_mask(r, k));
			if (changed < 0)
				return changed;
			if (changed)
				params->cmask |= 1U << k;
		}
		for (int k = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; k <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; k++) {
			if (!(params->rmask & (1U << k)))
				continue;
			int changed = snd_interval_refine(hw_param_interval(params, k), constr_interval(r, k));
			if (changed < 0)
				return changed;
			if (changed)
				params->cmask |= 1U << k;
		}
		// The rules until nothing moves; a bounded number of passes, as the
		// kernel's stamps bound its own.
		for (int pass = 0; pass < 64; pass++) {
			bool again = false;
			for (unsigned i = 0; i < r->hw_constraints.rules_num; i++) {
				snd_pcm_hw_rule *rule = &r->hw_constraints.rules[i];
				if (rule->cond && !(rule->cond & params->flags))
					continue;
				int changed = rule->func(params, rule);
				if (changed < 0)
					return changed;
				if (changed) {
					params->cmask |= 1U << rule->var;
					again = true;
				}
			}
			if (!again)
				break;
		}
	}
	// What the setup reports beside the parameters.
	if (!params->msbits) {
		const snd_interval *i = hw_param_interval(params, SNDRV_PCM_HW_PARAM_SAMPLE_BITS);
		if (snd_interval_single(i))
			params->msbits = snd_interval_value(i);
	}
	if (params->msbits) {
		const snd_mask *m = hw_param_mask(params, SNDRV_PCM_HW_PARAM_FORMAT);
		if (snd_mask_single(m)) {
			// msbits never exceeds the format's significant width: S24_LE stores 32 bits, so
			// msbits drops to 24.
			int width = snd_pcm_format_width((__force snd_pcm_format_t)snd_mask_min(m));
			if (width > 0 && (unsigned)width < params->msbits)
				params->msbits = width;
		}
	}
	if (!params->rate_den) {
		const snd_interval *i = hw_param_interval(params, SNDRV_PCM_HW_PARAM_RATE);
		if (snd_interval_single(i)) {
			params->rate_num = snd_interval_value(i);
			params->rate_den = 1;
		}
	}
	// Driver info is reported without FIFO_IN_FRAMES and DRAIN_TRIGGER.
	if (!params->info)
		params->info = r->hw.info & ~(unsigned)(SNDRV_PCM_INFO_FIFO_IN_FRAMES | SNDRV_PCM_INFO_DRAIN_TRIGGER);
	params->rmask = 0;
	return 0;
}

int hw_params_choose(snd_pcm_substream *substream, snd_pcm_hw_params *params)
{
	// Fixed order: each choice is refined before the next, so later parameters are picked from
	// what earlier ones left. Every parameter takes its first value except BUFFER_SIZE, which
	// takes its largest.
	static const int vars[] = {SNDRV_PCM_HW_PARAM_ACCESS,      SNDRV_PCM_HW_PARAM_FORMAT,
				   SNDRV_PCM_HW_PARAM_SUBFORMAT,   SNDRV_PCM_HW_PARAM_CHANNELS,
				   SNDRV_PCM_HW_PARAM_RATE,        SNDRV_PCM_HW_PARAM_PERIOD_TIME,
				   SNDRV_PCM_HW_PARAM_BUFFER_SIZE, SNDRV_PCM_HW_PARAM_TICK_TIME};
	for (int var : vars) {
		int changed = param_pick(substream, params, var, var == SNDRV_PCM_HW_PARAM_BUFFER_SIZE);
		if (changed < 0)
			return changed;
	}
	return 0;
}

} // namespace vesk::sound
