// The PCM of one DAI link: the kernel's order of link, component and DAI
// callbacks for open, hw_params, prepare, trigger, hw_free and close.
#include <sound/soc.h>
#include <linux/pm_runtime.h>
#include <linux/slab.h>

#include "soc_internal.h"

#include <climits>
#include <cstdio>

namespace vesk::sound {

namespace {

snd_soc_pcm_runtime *rtd_of(snd_pcm_substream *s)
{
	return snd_soc_substream_to_rtd(s);
}

// Counts every DAI on the link. `rtd->dais` holds the CPU DAIs at indexes 0 to num_cpus-1 and the
// codec DAIs after them, which is how `init_runtime_hw` and the open error message index it.
unsigned num_dais(snd_soc_pcm_runtime *rtd)
{
	return rtd->num_cpus + rtd->num_codecs;
}

// Logs a failed link callback but stays quiet for -EPROBE_DEFER and -ENOTSUPP. It returns `ret`
// unchanged so callers can wrap the callback in it and test the result.
int link_ret(snd_soc_pcm_runtime *rtd, const char *func, int ret)
{
	if (ret < 0 && ret != -EPROBE_DEFER && ret != -ENOTSUPP)
		dev_err(rtd->dev, "ASoC: error at %s on %s: %d\n", func, rtd->dai_link->name, ret);
	return ret;
}

// Releases the runtime PM references of the first `n` components in index order. Callers pass how
// many gets succeeded, so a failed open drops exactly the references it took.
void pm_put_components(snd_soc_pcm_runtime *rtd, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		struct device *dev = rtd->components[i]->dev;
		pm_runtime_mark_last_busy(dev);
		pm_runtime_put_autosuspend(dev);
	}
}

// Narrows `runtime->hw` to what every DAI supporting this direction can do. Channels take the
// largest minimum and the smallest maximum, rate masks are intersected and format masks ANDed. For
// example, a CPU DAI with 1–8 channels and a codec with 2–2 give 2..2. A DAI with `rate_max` 0
// puts no upper limit on the rate.
void init_runtime_hw(snd_pcm_substream *s)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	snd_pcm_hardware *hw = &s->runtime->hw;
	// Saves the formats already in hw before they are overwritten. A nonzero value then limits the
	// DAI intersection; zero means no earlier limit.
	u64 formats = hw->formats;
	unsigned rates = UINT_MAX, rate_min = 0, rate_max = UINT_MAX, ch_min = 0, ch_max = UINT_MAX;
	u64 fmt = ULLONG_MAX;
	unsigned cpu_ch_min = 0, cpu_ch_max = UINT_MAX;
	for (unsigned i = 0; i < num_dais(rtd); i++) {
		snd_soc_dai *dai = rtd->dais[i];
		if (!snd_soc_dai_stream_valid(dai, s->stream))
			continue;
		const snd_soc_pcm_stream *p = snd_soc_dai_get_pcm_stream(dai, s->stream);
		ch_min = std::max(ch_min, p->channels_min);
		ch_max = std::min(ch_max, p->channels_max);
		// The CPU-only channel range is tracked apart from the shared one because it replaces the
		// shared range when the link has several codecs.
		if (i < rtd->num_cpus) {
			cpu_ch_min = std::max(cpu_ch_min, p->channels_min);
			cpu_ch_max = std::min(cpu_ch_max, p->channels_max);
		}
		rates = snd_pcm_rate_mask_intersect(rates, p->rates);
		rate_min = std::max(rate_min, p->rate_min);
		if (p->rate_max)
			rate_max = std::min(rate_max, p->rate_max);
		fmt &= p->formats;
	}
	// Several codecs on one link take their channels from the CPU side.
	if (rtd->num_codecs > 1) {
		ch_min = cpu_ch_min;
		ch_max = cpu_ch_max;
	}
	hw->channels_min = ch_min;
	hw->channels_max = ch_max;
	hw->rates = rates;
	hw->rate_min = rate_min;
	hw->rate_max = rate_max;
	hw->formats = fmt;
	if (formats)
		hw->formats &= formats;
	// `snd_pcm_limit_hw_rates` recomputes `rate_min` and `rate_max` from the rate mask, so the DAI
	// bounds are saved first and the final range is the narrower of the two. For example, a mask
	// spanning 8000–192000 with DAIs allowing 16000–48000 ends as 16000–48000.
	unsigned lo = hw->rate_min, hi = hw->rate_max;
	snd_pcm_limit_hw_rates(s->runtime);
	hw->rate_min = std::max(hw->rate_min, lo);
	hw->rate_max = std::min(hw->rate_max, hi);
}

// Adds `delta` to each DAI's count for this direction and to its component's active count. A
// component is counted once per DAI, so one with two DAIs on the link moves by 2.
void activate(snd_soc_pcm_runtime *rtd, int stream, int delta)
{
	for (unsigned i = 0; i < num_dais(rtd); i++) {
		rtd->dais[i]->stream_active[stream] += delta;
		rtd->dais[i]->component->active += delta;
	}
}

// Undoes open: DAI shutdown, link shutdown, component close, DAPM stop, power.
void pcm_clean(snd_pcm_substream *s, unsigned components_opened, unsigned dais_started, bool link_started,
	       unsigned pm_got, bool activated)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	// Activation is dropped before any shutdown callback runs. On a failed open it was never
	// raised, so the caller passes false.
	if (activated)
		activate(rtd, s->stream, -1);
	// `dais_started` is the index the startup loop reached. A DAI whose startup failed gets no
	// shutdown, and DAIs without a startup op still get their shutdown op called.
	for (unsigned i = 0; i < dais_started; i++) {
		snd_soc_dai *dai = rtd->dais[i];
		if (dai->driver->ops && dai->driver->ops->shutdown)
			dai->driver->ops->shutdown(s, dai);
	}
	if (link_started && rtd->dai_link->ops && rtd->dai_link->ops->shutdown)
		rtd->dai_link->ops->shutdown(s);
	for (unsigned i = 0; i < components_opened; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->close)
			c->driver->close(c, s);
	}
	// The DAPM stream stop runs only for a full close, since a failed open never reported the
	// stream to DAPM.
	if (activated)
		dapm_stream_stop(rtd, s->stream);
	pm_put_components(rtd, pm_got);
}

// Opens in this order: a runtime PM get per component, then component open, link startup and DAI
// startup. The hardware intersection comes last. Each loop counter records how far it got, so on
// failure `pcm_clean` undoes only the steps that ran. The card's `pcm_mutex` is held throughout.
int soc_pcm_open(snd_pcm_substream *s)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	mutex_lock(&soc_state(rtd->card).pcm_mutex);
	unsigned pm_got = 0, opened = 0, started = 0;
	bool link_started = false;
	int ret = 0;
	for (; pm_got < rtd->num_components; pm_got++) {
		struct device *dev = rtd->components[pm_got]->dev;
		ret = pm_runtime_get_sync(dev);
		// -EACCES from `pm_runtime_get_sync` means runtime PM is disabled and is treated as
		// success. On any other error the usage count the get raised is dropped here, and `pm_got`
		// does not count this component.
		if (ret < 0 && ret != -EACCES) {
			pm_runtime_put_noidle(dev);
			soc_ret(dev, "snd_soc_pcm_component_pm_runtime_get", rtd->components[pm_got]->name, ret);
			goto fail;
		}
	}
	for (; opened < rtd->num_components; opened++) {
		snd_soc_component *c = rtd->components[opened];
		if (c->driver->open) {
			ret = soc_ret(c->dev, "snd_soc_component_open", c->name, c->driver->open(c, s));
			if (ret < 0)
				goto fail;
		}
	}
	if (rtd->dai_link->ops && rtd->dai_link->ops->startup) {
		ret = link_ret(rtd, "snd_soc_link_startup", rtd->dai_link->ops->startup(s));
		if (ret < 0)
			goto fail;
	}
	// Set even when the link has no startup op, because `pcm_clean` checks for the shutdown op
	// itself.
	link_started = true;
	for (; started < num_dais(rtd); started++) {
		snd_soc_dai *dai = rtd->dais[started];
		if (dai->driver->ops && dai->driver->ops->startup) {
			ret = soc_ret(dai->dev, "snd_soc_dai_startup", dai->name, dai->driver->ops->startup(s, dai));
			if (ret < 0)
				goto fail;
		}
	}
	init_runtime_hw(s);
	// Rejects an empty intersection: no common rate, no common format, a zero channel minimum, or
	// a minimum above the maximum. The message names the first CPU DAI and the first codec DAI.
	if (!s->runtime->hw.rates || !s->runtime->hw.formats || !s->runtime->hw.channels_min ||
	    s->runtime->hw.channels_min > s->runtime->hw.channels_max) {
		dev_err(rtd->dev, "ASoC: %s <-> %s No matching %s\n", rtd->dais[0]->name,
			rtd->dais[rtd->num_cpus]->name, !s->runtime->hw.rates ? "rates" : "formats or channels");
		ret = -EINVAL;
		goto fail;
	}
	// Activation happens only on full success, which is why the failure path passes `activated` as
	// false.
	activate(rtd, s->stream, 1);
	mutex_unlock(&soc_state(rtd->card).pcm_mutex);
	return 0;
fail:
	pcm_clean(s, opened, started, link_started, pm_got, false);
	mutex_unlock(&soc_state(rtd->card).pcm_mutex);
	return ret;
}

int soc_pcm_close(snd_pcm_substream *s)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	mutex_lock(&soc_state(rtd->card).pcm_mutex);
	// A close undoes everything an open did: all components, all DAIs, the link, every PM
	// reference and the activation.
	pcm_clean(s, rtd->num_components, num_dais(rtd), true, rtd->num_components, true);
	mutex_unlock(&soc_state(rtd->card).pcm_mutex);
	return 0;
}

// Undoes hw_params in the order link, components, DAIs, limited by the counts given. A DAI's
// stored rate, channels and sample bits are cleared only when this is its last active stream, so
// another open substream sharing the DAI keeps them.
void hw_clean(snd_pcm_substream *s, bool link, unsigned components, unsigned dais)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	if (link && rtd->dai_link->ops && rtd->dai_link->ops->hw_free)
		rtd->dai_link->ops->hw_free(s);
	for (unsigned i = 0; i < components; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->hw_free)
			c->driver->hw_free(c, s);
	}
	for (unsigned i = 0; i < dais; i++) {
		snd_soc_dai *dai = rtd->dais[i];
		if (!snd_soc_dai_stream_valid(dai, s->stream))
			continue;
		if (dai->stream_active[s->stream] == 1) {
			dai->rate = 0;
			dai->channels = 0;
			dai->sample_bits = 0;
		}
		if (dai->driver->ops && dai->driver->ops->hw_free)
			dai->driver->ops->hw_free(s, dai);
	}
}

// Applies parameters in the order link, codec DAIs, CPU DAIs, components. After each DAI's
// hw_params succeeds, its rate, channel count and physical sample width are stored; for example
// S24_LE records 32 sample bits. `link_done`, `dais_done` and `comps_done` tell `hw_clean` what to
// undo on failure.
int soc_pcm_hw_params(snd_pcm_substream *s, snd_pcm_hw_params *params)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	mutex_lock(&soc_state(rtd->card).pcm_mutex);
	int ret = 0;
	bool link_done = false;
	unsigned dais_done = 0, comps_done = 0;
	if (rtd->dai_link->ops && rtd->dai_link->ops->hw_params) {
		ret = link_ret(rtd, "snd_soc_link_hw_params", rtd->dai_link->ops->hw_params(s, params));
		if (ret < 0)
			goto fail;
	}
	link_done = true;
	// Codecs first, then the CPU side, then the components.
	for (unsigned i = 0; i < rtd->num_codecs; i++) {
		snd_soc_dai *dai = snd_soc_rtd_to_codec(rtd, i);
		if (!snd_soc_dai_stream_valid(dai, s->stream))
			continue;
		if (dai->driver->ops && dai->driver->ops->hw_params) {
			ret = soc_ret(dai->dev, "snd_soc_dai_hw_params", dai->name,
				      dai->driver->ops->hw_params(s, params, dai));
			if (ret < 0)
				goto fail;
		}
		dai->rate = params_rate(params);
		dai->channels = params_channels(params);
		dai->sample_bits = (unsigned)snd_pcm_format_physical_width(params_format(params));
	}
	for (unsigned i = 0; i < rtd->num_cpus; i++) {
		snd_soc_dai *dai = snd_soc_rtd_to_cpu(rtd, i);
		if (!snd_soc_dai_stream_valid(dai, s->stream))
			continue;
		if (dai->driver->ops && dai->driver->ops->hw_params) {
			ret = soc_ret(dai->dev, "snd_soc_dai_hw_params", dai->name,
				      dai->driver->ops->hw_params(s, params, dai));
			if (ret < 0) {
				dais_done = rtd->num_codecs;
				goto fail;
			}
		}
		dai->rate = params_rate(params);
		dai->channels = params_channels(params);
		dai->sample_bits = (unsigned)snd_pcm_format_physical_width(params_format(params));
	}
	dais_done = num_dais(rtd);
	for (; comps_done < rtd->num_components; comps_done++) {
		snd_soc_component *c = rtd->components[comps_done];
		if (c->driver->hw_params) {
			ret = soc_ret(c->dev, "snd_soc_component_hw_params", c->name, c->driver->hw_params(c, s, params));
			if (ret < 0)
				goto fail;
		}
	}
	mutex_unlock(&soc_state(rtd->card).pcm_mutex);
	return 0;
fail:
	hw_clean(s, link_done, comps_done, dais_done);
	mutex_unlock(&soc_state(rtd->card).pcm_mutex);
	return ret;
}

// Mutes every DAI that supports the direction before releasing the hardware, then undoes all of
// hw_params.
int soc_pcm_hw_free(snd_pcm_substream *s)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	mutex_lock(&soc_state(rtd->card).pcm_mutex);
	for (unsigned i = 0; i < num_dais(rtd); i++)
		if (snd_soc_dai_stream_valid(rtd->dais[i], s->stream))
			snd_soc_dai_digital_mute(rtd->dais[i], 1, s->stream);
	hw_clean(s, true, rtd->num_components, num_dais(rtd));
	mutex_unlock(&soc_state(rtd->card).pcm_mutex);
	return 0;
}

// Prepares the link, then the components, then the DAIs, and stops at the first failure without
// undoing earlier steps. Only after all of them succeed does it send the DAPM start event and then
// unmute the DAIs.
int soc_pcm_prepare(snd_pcm_substream *s)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	mutex_lock(&soc_state(rtd->card).pcm_mutex);
	int ret = 0;
	if (rtd->dai_link->ops && rtd->dai_link->ops->prepare) {
		ret = link_ret(rtd, "snd_soc_link_prepare", rtd->dai_link->ops->prepare(s));
		if (ret < 0)
			goto out;
	}
	for (unsigned i = 0; i < rtd->num_components; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->prepare) {
			ret = soc_ret(c->dev, "snd_soc_component_prepare", c->name, c->driver->prepare(c, s));
			if (ret < 0)
				goto out;
		}
	}
	for (unsigned i = 0; i < num_dais(rtd); i++) {
		snd_soc_dai *dai = rtd->dais[i];
		if (dai->driver->ops && dai->driver->ops->prepare) {
			ret = soc_ret(dai->dev, "snd_soc_dai_prepare", dai->name, dai->driver->ops->prepare(s, dai));
			if (ret < 0)
				goto out;
		}
	}
	// For playback, a pending `rtd->delayed_work` is cancelled and `pop_wait` cleared before the
	// DAPM start event.
	if (s->stream == SNDRV_PCM_STREAM_PLAYBACK && rtd->pop_wait) {
		rtd->pop_wait = 0;
		cancel_delayed_work(&rtd->delayed_work);
	}
	dapm_stream_event(rtd, s->stream, SND_SOC_DAPM_STREAM_START);
	for (unsigned i = 0; i < num_dais(rtd); i++)
		if (snd_soc_dai_stream_valid(rtd->dais[i], s->stream))
			snd_soc_dai_digital_mute(rtd->dais[i], 0, s->stream);
out:
	mutex_unlock(&soc_state(rtd->card).pcm_mutex);
	return ret;
}

// Each trigger step returns 0 when it has nothing to call. The component and DAI steps stop at the
// first failing callback and return its error.
int trigger_link(snd_pcm_substream *s, int cmd)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	if (rtd->dai_link->ops && rtd->dai_link->ops->trigger)
		return link_ret(rtd, "snd_soc_link_trigger", rtd->dai_link->ops->trigger(s, cmd));
	return 0;
}

int trigger_components(snd_pcm_substream *s, int cmd)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	for (unsigned i = 0; i < rtd->num_components; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->trigger) {
			int ret = soc_ret(c->dev, "snd_soc_component_trigger", c->name, c->driver->trigger(c, s, cmd));
			if (ret < 0)
				return ret;
		}
	}
	return 0;
}

int trigger_dais(snd_pcm_substream *s, int cmd)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	for (unsigned i = 0; i < num_dais(rtd); i++) {
		snd_soc_dai *dai = rtd->dais[i];
		if (dai->driver->ops && dai->driver->ops->trigger) {
			int ret = soc_ret(dai->dev, "snd_soc_dai_trigger", dai->name, dai->driver->ops->trigger(s, cmd, dai));
			if (ret < 0)
				return ret;
		}
	}
	return 0;
}

// Start, resume and pause-release run link, components, DAIs, stop at the first error and undo
// nothing. Every other command runs DAIs, components, link, calls every step regardless of errors,
// and returns the first error seen.
int soc_pcm_trigger(snd_pcm_substream *s, int cmd)
{
	using Step = int (*)(snd_pcm_substream *, int);
	static const Step order[] = {trigger_link, trigger_components, trigger_dais};
	int ret = 0;
	switch (cmd) {
	case SNDRV_PCM_TRIGGER_START:
	case SNDRV_PCM_TRIGGER_RESUME:
	case SNDRV_PCM_TRIGGER_PAUSE_RELEASE:
		for (Step step : order) {
			ret = step(s, cmd);
			if (ret < 0)
				break;
		}
		break;
	default:
		// Stopping goes the other way round and runs every step.
		for (int i = 2; i >= 0; i--) {
			int r = order[i](s, cmd);
			if (r < 0 && !ret)
				ret = r;
		}
		break;
	}
	return ret;
}

// Only the first component with a pointer op is asked. Without one, the position reads as frame 0.
snd_pcm_uframes_t soc_pcm_pointer(snd_pcm_substream *s)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	for (unsigned i = 0; i < rtd->num_components; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->pointer)
			return c->driver->pointer(c, s);
	}
	return 0;
}

// Dispatches to the first component with a copy op, or returns -EINVAL if none has one. This op is
// installed only when some component provides copy.
int soc_pcm_copy(snd_pcm_substream *s, int channel, unsigned long pos, struct iov_iter *iter, unsigned long bytes)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	for (unsigned i = 0; i < rtd->num_components; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->copy)
			return soc_ret(c->dev, "snd_soc_component_copy", c->name, c->driver->copy(c, s, channel, pos, iter, bytes));
	}
	return -EINVAL;
}

// Uses the first component's mmap op, or falls back to the library's default mmap when no
// component has one.
int soc_pcm_mmap(snd_pcm_substream *s, struct vm_area_struct *vma)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	for (unsigned i = 0; i < rtd->num_components; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->mmap)
			return c->driver->mmap(c, s, vma);
	}
	return snd_pcm_lib_default_mmap(s, vma);
}

// Calls the `sync_stop` of each component in order and stops at the first failure.
int soc_pcm_sync_stop(snd_pcm_substream *s)
{
	snd_soc_pcm_runtime *rtd = rtd_of(s);
	for (unsigned i = 0; i < rtd->num_components; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->sync_stop) {
			int ret = c->driver->sync_stop(c, s);
			if (ret < 0)
				return ret;
		}
	}
	return 0;
}

} // namespace

// A direction is offered only when at least one CPU DAI and at least one codec DAI support it. The
// link's `playback_only` and `capture_only` flags can then remove a direction. The PCM is named
// "stream codec-num"; for example, stream "A", codec "B" and num 1 give "A B-1", cut to 63
// characters.
int soc_new_pcm(snd_soc_pcm_runtime *rtd)
{
	snd_soc_dai_link *link = rtd->dai_link;
	bool playback = true, capture = true;
	for (int stream = 0; stream < 2; stream++) {
		bool cpu_ok = false, codec_ok = false;
		for (unsigned i = 0; i < rtd->num_cpus; i++)
			cpu_ok |= snd_soc_dai_stream_valid(snd_soc_rtd_to_cpu(rtd, i), stream);
		for (unsigned i = 0; i < rtd->num_codecs; i++)
			codec_ok |= snd_soc_dai_stream_valid(snd_soc_rtd_to_codec(rtd, i), stream);
		(stream == SNDRV_PCM_STREAM_PLAYBACK ? playback : capture) = cpu_ok && codec_ok;
	}
	if (link->playback_only)
		capture = false;
	if (link->capture_only)
		playback = false;
	if (!playback && !capture) {
		dev_err(rtd->dev, "substream %s has no playback, no capture\n", link->stream_name);
		return -EINVAL;
	}
	char name[64];
	// A link with several codecs uses "multicodec" in the name instead of any single codec's name.
	const char *codec_name = rtd->num_codecs > 1 ? "multicodec" : snd_soc_rtd_to_codec(rtd, 0)->name;
	std::snprintf(name, sizeof(name), "%s %s-%u", link->stream_name, codec_name, rtd->num);
	snd_pcm *pcm;
	// The device number on the card is the runtime's `num`, so each link gets its own PCM device.
	int ret = snd_pcm_new(rtd->card->snd_card, name, (int)rtd->num, playback, capture, &pcm);
	if (ret < 0) {
		dev_err(rtd->card->dev, "ASoC: can't create pcm %s for dailink %s: %d\n", name, link->name, ret);
		return ret;
	}
	std::snprintf(pcm->name, sizeof(pcm->name), "%s", name);
	rtd->pcm = pcm;
	pcm->nonatomic = link->nonatomic;
	pcm->private_data = rtd;
	pcm->no_device_suspend = true;
	// One ops table is made per PCM and recorded in the card state's `pcm_ops` list.
	auto *ops = new snd_pcm_ops{};
	soc_state(rtd->card).pcm_ops.push_back(ops);
	ops->open = soc_pcm_open;
	ops->close = soc_pcm_close;
	ops->hw_params = soc_pcm_hw_params;
	ops->hw_free = soc_pcm_hw_free;
	ops->prepare = soc_pcm_prepare;
	ops->trigger = soc_pcm_trigger;
	ops->pointer = soc_pcm_pointer;
	// Copy, mmap and `sync_stop` are installed if any component provides them; the dispatchers
	// then pick the first component that does.
	for (unsigned i = 0; i < rtd->num_components; i++) {
		const snd_soc_component_driver *d = rtd->components[i]->driver;
		if (d->copy)
			ops->copy = soc_pcm_copy;
		if (d->mmap)
			ops->mmap = soc_pcm_mmap;
		if (d->sync_stop)
			ops->sync_stop = soc_pcm_sync_stop;
	}
	// Every substream of both directions shares the one ops table and points back to this runtime.
	for (int stream = 0; stream < 2; stream++)
		for (snd_pcm_substream *s = pcm->streams[stream].substream; s; s = s->next) {
			s->ops = ops;
			s->private_data = rtd;
		}
	// `pcm_construct` runs after the ops are in place. A failure returns at once and leaves the
	// created PCM attached to the runtime.
	for (unsigned i = 0; i < rtd->num_components; i++) {
		snd_soc_component *c = rtd->components[i];
		if (c->driver->pcm_construct) {
			ret = soc_ret(c->dev, "snd_soc_component_pcm_construct", c->name, c->driver->pcm_construct(c, rtd));
			if (ret < 0)
				return ret;
		}
	}
	dev_dbg(rtd->card->dev, "%s <-> %s mapping ok\n", codec_name, snd_soc_rtd_to_cpu(rtd, 0)->name);
	return 0;
}

} // namespace vesk::sound
