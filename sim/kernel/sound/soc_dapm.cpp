// DAPM: widgets and routes, power of every widget on a complete path from
// an active source to an active sink, register bits and events in the
// kernel's sequence, and bias levels stepped one at a time per context.
#include <sound/soc.h>
#include <linux/pm_runtime.h>
#include <linux/slab.h>

#include "soc_internal.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace vesk::sound {

namespace {

// Supply widgets never count as part of a signal path when endpoints are searched, and in
// power_widgets they are powered only through what they feed, so this set decides which widgets
// take that second pass.
bool is_supply(const snd_soc_dapm_widget *w)
{
	switch (w->id) {
	case snd_soc_dapm_supply:
	case snd_soc_dapm_regulator_supply:
	case snd_soc_dapm_clock_supply:
		return true;
	default:
		return false;
	}
}

// Power-up rank, lower first: pre, then regulator and clock supplies, then plain supplies and DAI
// links, and so on up to kcontrol; any type not listed gets 15 and runs after all the others.
int up_seq(snd_soc_dapm_type t)
{
	switch (t) {
	case snd_soc_dapm_pre: return 1;
	case snd_soc_dapm_regulator_supply:
	case snd_soc_dapm_clock_supply: return 2;
	case snd_soc_dapm_supply:
	case snd_soc_dapm_dai_link: return 3;
	case snd_soc_dapm_micbias:
	case snd_soc_dapm_vmid: return 4;
	case snd_soc_dapm_dai_in:
	case snd_soc_dapm_dai_out:
	case snd_soc_dapm_aif_in:
	case snd_soc_dapm_aif_out: return 5;
	case snd_soc_dapm_mic:
	case snd_soc_dapm_siggen:
	case snd_soc_dapm_input:
	case snd_soc_dapm_output: return 6;
	case snd_soc_dapm_mux: return 7;
	case snd_soc_dapm_dac: return 8;
	case snd_soc_dapm_switch:
	case snd_soc_dapm_mixer: return 9;
	case snd_soc_dapm_pga: return 10;
	case snd_soc_dapm_adc: return 11;
	case snd_soc_dapm_out_drv:
	case snd_soc_dapm_hp:
	case snd_soc_dapm_line:
	case snd_soc_dapm_sink: return 12;
	case snd_soc_dapm_spk: return 13;
	case snd_soc_dapm_kcontrol: return 14;
	default: return 15;
	}
}

// Power-down rank, roughly the reverse of up_seq: ADCs and speakers go off early, DAI and AIF
// widgets late, and supplies last, with clock and regulator supplies after plain supplies.
int down_seq(snd_soc_dapm_type t)
{
	switch (t) {
	case snd_soc_dapm_pre: return 1;
	case snd_soc_dapm_kcontrol: return 2;
	case snd_soc_dapm_adc:
	case snd_soc_dapm_spk: return 3;
	case snd_soc_dapm_hp:
	case snd_soc_dapm_line:
	case snd_soc_dapm_out_drv:
	case snd_soc_dapm_sink: return 4;
	case snd_soc_dapm_pga: return 5;
	case snd_soc_dapm_switch:
	case snd_soc_dapm_mixer: return 6;
	case snd_soc_dapm_dac: return 7;
	case snd_soc_dapm_mic:
	case snd_soc_dapm_siggen:
	case snd_soc_dapm_input:
	case snd_soc_dapm_output: return 8;
	case snd_soc_dapm_micbias:
	case snd_soc_dapm_vmid: return 9;
	case snd_soc_dapm_mux: return 10;
	case snd_soc_dapm_aif_in:
	case snd_soc_dapm_aif_out:
	case snd_soc_dapm_dai_in:
	case snd_soc_dapm_dai_out: return 11;
	case snd_soc_dapm_dai_link: return 12;
	case snd_soc_dapm_supply: return 13;
	case snd_soc_dapm_clock_supply:
	case snd_soc_dapm_regulator_supply: return 14;
	default: return 15;
	}
}

// Searches every widget of the card by name. A widget in the same context wins; otherwise the
// first match from another context is returned, and a context without a card finds nothing.
snd_soc_dapm_widget *find_widget(snd_soc_dapm_context *dapm, const char *name)
{
	snd_soc_dapm_widget *other = nullptr;
	if (!dapm->card)
		return nullptr;
	for (snd_soc_dapm_widget *w : soc_state(dapm->card).widgets) {
		if (std::strcmp(w->name, name))
			continue;
		if (w->dapm == dapm)
			return w;
		// Only the first match from another context is kept, so later duplicates never replace it.
		if (!other)
			other = w;
	}
	return other;
}

// Paths start connected. The card's list owns each path and both widgets hold it in their lists,
// so it is freed once, from the card list, in dapm_free_card.
void add_path(snd_soc_card *card, snd_soc_dapm_widget *source, snd_soc_dapm_widget *sink)
{
	auto *p = new DapmPath{source, sink, true};
	soc_state(card).paths.push_back(p);
	widget_state(source).sinks.push_back(p);
	widget_state(sink).sources.push_back(p);
}

// Inputs and outputs are endpoints unless the card routes a pin to them.
void update_flags(snd_soc_dapm_widget *w)
{
	// Only input, output and line widgets are reclassified here; every other id keeps the is_ep it
	// got in new_widget or from a stream event.
	switch (w->id) {
	case snd_soc_dapm_input: {
		// On a fully routed card an input is never an endpoint by itself and counts only through
		// whatever reaches it.
		if (w->dapm->card && w->dapm->card->fully_routed) {
			w->is_ep = 0;
			return;
		}
		unsigned char ep = SND_SOC_DAPM_EP_SOURCE;
		for (DapmPath *p : widget_state(w).sources) {
			auto id = p->source->id;
			// A mic, micbias, line or output feeding this input means the signal starts further
			// upstream, so the input stops being a source endpoint; for example, a mic routed to
			// an input leaves the input's is_ep at 0.
			if (id == snd_soc_dapm_micbias || id == snd_soc_dapm_mic || id == snd_soc_dapm_line ||
			    id == snd_soc_dapm_output)
				ep = 0;
		}
		w->is_ep = ep;
		break;
	}
	case snd_soc_dapm_output: {
		if (w->dapm->card && w->dapm->card->fully_routed) {
			w->is_ep = 0;
			return;
		}
		unsigned char ep = SND_SOC_DAPM_EP_SINK;
		for (DapmPath *p : widget_state(w).sinks) {
			auto id = p->sink->id;
			// In the same way, an output that drives a speaker, headphone, line or input is not
			// itself a sink endpoint.
			if (id == snd_soc_dapm_spk || id == snd_soc_dapm_hp || id == snd_soc_dapm_line ||
			    id == snd_soc_dapm_input)
				ep = 0;
		}
		w->is_ep = ep;
		break;
	}
	case snd_soc_dapm_line: {
		// A line is a sink endpoint when something feeds it and a source endpoint when it feeds
		// something, so it can be both or neither.
		unsigned char ep = 0;
		if (!widget_state(w).sources.empty())
			ep |= SND_SOC_DAPM_EP_SINK;
		if (!widget_state(w).sinks.empty())
			ep |= SND_SOC_DAPM_EP_SOURCE;
		w->is_ep = ep;
		break;
	}
	default:
		break;
	}
}

// Is an active endpoint of the given kind reachable from w (sources for
// SOURCE, sinks for SINK) through connected, non-supply paths?
bool connected_ep(snd_soc_dapm_widget *w, unsigned char ep, std::map<snd_soc_dapm_widget *, int> &cache)
{
	// Each widget is resolved once per direction in a pass, because power_widgets builds fresh
	// cache maps on every call.
	auto it = cache.find(w);
	if (it != cache.end())
		return it->second > 0;
	cache[w] = 0; // breaks cycles
	bool con = false;
	// A disconnected endpoint does not end the search: its own paths are still followed, so
	// something beyond it may still connect.
	if ((w->is_ep & ep) && w->connected) {
		con = true;
	} else {
		auto &paths = ep == SND_SOC_DAPM_EP_SOURCE ? widget_state(w).sources : widget_state(w).sinks;
		for (DapmPath *p : paths) {
			if (!p->connect)
				continue;
			snd_soc_dapm_widget *next = ep == SND_SOC_DAPM_EP_SOURCE ? p->source : p->sink;
			// Supplies carry no signal, so a path through one never makes a route.
			if (is_supply(next))
				continue;
			if (connected_ep(next, ep, cache)) {
				con = true;
				break;
			}
		}
	}
	// The final answer overwrites the provisional 0, and any widget that reached this one during
	// its own search saw 0, so a cycle alone never counts as a path to an endpoint.
	cache[w] = con ? 1 : 0;
	return con;
}

void update_bits(snd_soc_dapm_widget *w, bool power)
{
	// Widgets with a negative reg, such as the SND_SOC_NOPM given to DAI widgets here, or without
	// a component have no register; only their power flag and events change.
	if (w->reg < 0 || !w->dapm->component)
		return;
	// Example: mask 0x1, shift 4 and on_val 1 give mask 0x10 and value 0x10 when powering, and
	// 0x00 when off_val is 0.
	unsigned mask = w->mask << w->shift;
	unsigned val = (power ? w->on_val : w->off_val) << w->shift;
	snd_soc_component_update_bits(w->dapm->component, (unsigned)w->reg, mask, val);
}

void run_event(snd_soc_dapm_widget *w, int event)
{
	// A handler runs only when the widget has one and event_flags includes this event; a negative
	// return is only logged, and the power change goes on.
	if (!w->event || !(w->event_flags & event))
		return;
	int ret = w->event(w, nullptr, event);
	if (ret < 0)
		dev_err(w->dapm->dev, "ASoC: %s: pre event failed: %d\n", w->name, ret);
}

// Per widget the order is pre event, register write, power flag, then post event, so a post
// handler sees the new state.
void apply_power(snd_soc_dapm_widget *w, bool power)
{
	run_event(w, power ? SND_SOC_DAPM_PRE_PMU : SND_SOC_DAPM_PRE_PMD);
	update_bits(w, power);
	w->power = power;
	run_event(w, power ? SND_SOC_DAPM_POST_PMU : SND_SOC_DAPM_POST_PMD);
}

void pre_sequence(snd_soc_dapm_context *d)
{
	// Leaving OFF takes a runtime PM reference for a component's device, then goes to STANDBY
	// first, so bias steps one level at a time.
	if (d->bias_level == SND_SOC_BIAS_OFF && d->target_bias_level != SND_SOC_BIAS_OFF) {
		if (d->component)
			pm_runtime_get_sync(d->dev);
		int ret = dapm_set_bias_level(d, SND_SOC_BIAS_STANDBY);
		if (ret != 0)
			dev_err(d->dev, "ASoC: Failed to turn on bias: %d\n", ret);
	}
	// Any move into or out of ON passes through PREPARE before widgets change; the final step
	// comes in post_sequence.
	if ((d->target_bias_level == SND_SOC_BIAS_ON && d->bias_level != SND_SOC_BIAS_ON) ||
	    (d->target_bias_level != SND_SOC_BIAS_ON && d->bias_level == SND_SOC_BIAS_ON)) {
		int ret = dapm_set_bias_level(d, SND_SOC_BIAS_PREPARE);
		if (ret != 0)
			dev_err(d->dev, "ASoC: Failed to prepare bias: %d\n", ret);
	}
}

void post_sequence(snd_soc_dapm_context *d)
{
	// After widgets change, PREPARE steps to STANDBY, then STANDBY to OFF, each only if the step
	// before left bias_level there; a failed step leaves the level as it was, and the later checks
	// then fail.
	if (d->bias_level == SND_SOC_BIAS_PREPARE &&
	    (d->target_bias_level == SND_SOC_BIAS_STANDBY || d->target_bias_level == SND_SOC_BIAS_OFF)) {
		int ret = dapm_set_bias_level(d, SND_SOC_BIAS_STANDBY);
		if (ret)
			dev_err(d->dev, "ASoC: Failed to apply standby bias: %d\n", ret);
	}
	if (d->bias_level == SND_SOC_BIAS_STANDBY && d->target_bias_level == SND_SOC_BIAS_OFF) {
		// The runtime PM reference taken in pre_sequence is dropped only when turning off
		// succeeds.
		int ret = dapm_set_bias_level(d, SND_SOC_BIAS_OFF);
		if (ret)
			dev_err(d->dev, "ASoC: Failed to turn off bias: %d\n", ret);
		else if (d->component)
			pm_runtime_put(d->dev);
	}
	// When ON is the target, PREPARE goes to ON as the last step.
	if (d->bias_level == SND_SOC_BIAS_PREPARE && d->target_bias_level == SND_SOC_BIAS_ON) {
		int ret = dapm_set_bias_level(d, SND_SOC_BIAS_ON);
		if (ret)
			dev_err(d->dev, "ASoC: Failed to apply active bias: %d\n", ret);
	}
}

// Set only around the call in dapm_shutdown; while it is true every widget is computed as off and
// no supply is brought up.
bool shutting_down;

int power_widgets(snd_soc_card *card)
{
	CardSocState &st = soc_state(card);
	// Desired power per widget for this pass is computed before any widget changes; the two caches
	// keep reachability toward sources and toward sinks apart.
	std::map<snd_soc_dapm_widget *, bool> power;
	std::map<snd_soc_dapm_widget *, int> in_cache, out_cache;
	for (snd_soc_dapm_widget *w : st.widgets) {
		if (is_supply(w))
			continue;
		bool on;
		switch (w->id) {
		// vmid and siggen are always wanted on, except during shutdown.
		case snd_soc_dapm_vmid:
		case snd_soc_dapm_siggen:
			on = true;
			break;
		default:
			// A widget is on only if it lies between an active source endpoint and an active sink
			// endpoint, for example a DAC fed by a started playback DAI and feeding a connected
			// speaker.
			on = connected_ep(w, SND_SOC_DAPM_EP_SOURCE, in_cache) &&
			     connected_ep(w, SND_SOC_DAPM_EP_SINK, out_cache);
		}
		power[w] = on && !shutting_down;
	}
	// Supplies follow what they feed, through chains of supplies too.
	for (snd_soc_dapm_widget *w : st.widgets)
		if (is_supply(w))
			power[w] = false;
	// Repeats until no supply changes, because a supply may feed only another supply; a clock
	// placed before the supply it feeds in the list turns on only in the second round.
	for (bool changed = true; changed && !shutting_down;) {
		changed = false;
		for (snd_soc_dapm_widget *w : st.widgets) {
			if (!is_supply(w) || power[w])
				continue;
			// A supply turns on when any connected path from it leads to a widget already marked
			// on.
			for (DapmPath *p : widget_state(w).sinks)
				if (p->connect && power[p->sink]) {
					power[w] = true;
					changed = true;
					break;
				}
		}
	}
	// Each context starts at its idle level: OFF if idle_bias_off, else STANDBY.
	for (snd_soc_dapm_context *d : st.contexts)
		d->target_bias_level = d->idle_bias_off ? SND_SOC_BIAS_OFF : SND_SOC_BIAS_STANDBY;
	for (snd_soc_dapm_widget *w : st.widgets) {
		if (!power[w])
			continue;
		snd_soc_dapm_context *d = w->dapm;
		switch (w->id) {
		case snd_soc_dapm_siggen:
		case snd_soc_dapm_vmid:
			break;
		case snd_soc_dapm_supply:
		case snd_soc_dapm_regulator_supply:
		case snd_soc_dapm_clock_supply:
		case snd_soc_dapm_micbias:
			// Supplies and micbias need only STANDBY, and never lower a context that another
			// widget has already raised to ON.
			if (d->target_bias_level < SND_SOC_BIAS_STANDBY)
				d->target_bias_level = SND_SOC_BIAS_STANDBY;
			break;
		default:
			// Any other powered widget, such as a DAC or PGA, needs its context at ON.
			d->target_bias_level = SND_SOC_BIAS_ON;
		}
	}
	// The highest target over all contexts is given to every context that keeps bias when idle;
	// for example, one codec at ON makes another idle_bias_on codec ON too, while idle_bias_off
	// contexts keep their own targets.
	snd_soc_bias_level bias = SND_SOC_BIAS_OFF;
	for (snd_soc_dapm_context *d : st.contexts)
		bias = std::max(bias, d->target_bias_level);
	for (snd_soc_dapm_context *d : st.contexts)
		if (!d->idle_bias_off)
			d->target_bias_level = bias;

	// Bias rises in every context before any widget changes.
	for (snd_soc_dapm_context *d : st.contexts)
		pre_sequence(d);
	std::vector<snd_soc_dapm_widget *> down, up;
	for (snd_soc_dapm_widget *w : st.widgets) {
		// Only widgets whose current power differs from the computed value are touched.
		if ((bool)w->power == power[w])
			continue;
		(power[w] ? up : down).push_back(w);
	}
	// stable_sort keeps the card's widget order among widgets of the same rank.
	std::stable_sort(down.begin(), down.end(), [](auto *a, auto *b) { return down_seq(a->id) < down_seq(b->id); });
	std::stable_sort(up.begin(), up.end(), [](auto *a, auto *b) { return up_seq(a->id) < up_seq(b->id); });
	// All power-downs run before any power-ups.
	for (snd_soc_dapm_widget *w : down)
		apply_power(w, false);
	for (snd_soc_dapm_widget *w : up)
		apply_power(w, true);
	// Bias steps down in the reverse order of context registration, with the card's own context
	// handled after all the others.
	for (auto it = st.contexts.rbegin(); it != st.contexts.rend(); ++it)
		if (*it != &card->dapm)
			post_sequence(*it);
	post_sequence(&card->dapm);
	return 0;
}

} // namespace

// Runs the card hook, then snd_soc_dapm_force_bias_level for any context other than the card's
// own, then the card's post hook. Each step runs only if the previous one returned 0, and
// bias_level is recorded only when all of them succeed.
int dapm_set_bias_level(snd_soc_dapm_context *dapm, snd_soc_bias_level level)
{
	snd_soc_card *card = dapm->card;
	int ret = 0;
	if (card && card->set_bias_level) {
		ret = card->set_bias_level(card, dapm, level);
		if (ret < 0)
			dev_err(card->dev, "ASoC: error at %s on %s: %d\n", "snd_soc_card_set_bias_level", card->name, ret);
	}
	if (ret == 0 && dapm != &card->dapm)
		ret = snd_soc_dapm_force_bias_level(dapm, level);
	if (ret == 0 && card && card->set_bias_level_post)
		ret = card->set_bias_level_post(card, dapm, level);
	if (ret == 0)
		dapm->bias_level = level;
	return ret;
}

// Contexts start at OFF, and one without a component counts as idle_bias_off. A context enters the
// card's list only once, even if it is initialised again.
void dapm_init_context(snd_soc_dapm_context *dapm, snd_soc_card *card, snd_soc_component *component,
		       struct device *dev)
{
	dapm->card = card;
	dapm->component = component;
	dapm->dev = dev;
	dapm->bias_level = SND_SOC_BIAS_OFF;
	dapm->target_bias_level = SND_SOC_BIAS_OFF;
	dapm->idle_bias_off = component ? !component->driver->idle_bias_on : true;
	dapm->suspend_bias_off = component ? component->driver->suspend_bias_off : false;
	if (card) {
		auto &ctx = soc_state(card).contexts;
		if (std::find(ctx.begin(), ctx.end(), dapm) == ctx.end())
			ctx.push_back(dapm);
	}
}

static snd_soc_dapm_widget *new_widget(snd_soc_dapm_context *dapm, const snd_soc_dapm_widget *tmpl)
{
	auto *w = (snd_soc_dapm_widget *)kzalloc(sizeof(snd_soc_dapm_widget), GFP_KERNEL);
	if (!w)
		return nullptr;
	*w = *tmpl;
	// After the template is copied, the context and the run state are reset, so a template's power
	// or active values never carry over.
	w->dapm = dapm;
	w->power = 0;
	w->active = 0;
	// New widgets start with their pin connected, so endpoints count until a pin is disabled.
	w->connected = 1;
	// Each widget owns a WidgetState holding its path lists; dapm_free_card frees it together with
	// the kzalloc'd widget.
	w->vesk = new WidgetState;
	// Mics and signal generators are fixed sources, and headphones, speakers and sinks fixed
	// sinks; inputs, outputs and lines are set in update_flags, and DAI widgets by stream events.
	switch (w->id) {
	case snd_soc_dapm_mic:
	case snd_soc_dapm_siggen:
		w->is_ep = SND_SOC_DAPM_EP_SOURCE;
		break;
	case snd_soc_dapm_hp:
	case snd_soc_dapm_spk:
	case snd_soc_dapm_sink:
		w->is_ep = SND_SOC_DAPM_EP_SINK;
		break;
	default:
		w->is_ep = 0;
	}
	// The widget has no paths yet when update_flags runs, so inputs and outputs start as endpoints
	// unless the card is fully routed.
	soc_state(dapm->card).widgets.push_back(w);
	update_flags(w);
	return w;
}

int dapm_new_dai_widgets(snd_soc_dapm_context *dapm, snd_soc_dai *dai)
{
	// Each direction with a stream name gets one widget named after the stream, with no register,
	// and priv points back at the DAI.
	const snd_soc_pcm_stream *pb = &dai->driver->playback, *cp = &dai->driver->capture;
	if (pb->stream_name) {
		snd_soc_dapm_widget t = {};
		t.id = snd_soc_dapm_dai_in;
		t.name = pb->stream_name;
		t.sname = pb->stream_name;
		t.reg = SND_SOC_NOPM;
		t.priv = dai;
		dai->playback_widget = new_widget(dapm, &t);
		if (!dai->playback_widget)
			return -ENOMEM;
	}
	if (cp->stream_name) {
		snd_soc_dapm_widget t = {};
		t.id = snd_soc_dapm_dai_out;
		t.name = cp->stream_name;
		t.sname = cp->stream_name;
		t.reg = SND_SOC_NOPM;
		t.priv = dai;
		dai->capture_widget = new_widget(dapm, &t);
		if (!dai->capture_widget)
			return -ENOMEM;
	}
	return 0;
}

void dapm_link_dai_widgets(snd_soc_card *card)
{
	// Iterates a copy of the card's widget list.
	auto widgets = soc_state(card).widgets;
	for (snd_soc_dapm_widget *dw : widgets) {
		if (dw->id != snd_soc_dapm_dai_in && dw->id != snd_soc_dapm_dai_out)
			continue;
		// A DAI widget links to each non-DAI widget of its context whose sname contains the DAI's
		// stream name. Playback DAI widgets feed it and capture ones are fed by it; for example, a
		// DAC with sname "Playback" is fed by a dai_in named "Playback".
		for (snd_soc_dapm_widget *w : widgets) {
			if (w == dw || w->dapm != dw->dapm || w->id == snd_soc_dapm_dai_in || w->id == snd_soc_dapm_dai_out)
				continue;
			if (!w->sname || !std::strstr(w->sname, dw->sname))
				continue;
			if (dw->id == snd_soc_dapm_dai_in)
				add_path(card, dw, w);
			else
				add_path(card, w, dw);
		}
	}
}

// For every CPU and codec pair of each runtime, playback runs from CPU to codec and capture from
// codec to CPU, unless the link is capture-only or playback-only.
void dapm_connect_dai_link_widgets(snd_soc_card *card)
{
	for (snd_soc_pcm_runtime *rtd : soc_state(card).rtds) {
		for (unsigned c = 0; c < rtd->num_codecs; c++) {
			snd_soc_dai *codec = snd_soc_rtd_to_codec(rtd, c);
			for (unsigned p = 0; p < rtd->num_cpus; p++) {
				snd_soc_dai *cpu = snd_soc_rtd_to_cpu(rtd, p);
				if (cpu->playback_widget && codec->playback_widget && !rtd->dai_link->capture_only)
					add_path(card, cpu->playback_widget, codec->playback_widget);
				if (cpu->capture_widget && codec->capture_widget && !rtd->dai_link->playback_only)
					add_path(card, codec->capture_widget, cpu->capture_widget);
			}
		}
	}
}

// Seeds each register-backed widget's power from hardware: on only when the field equals on_val;
// for example, shift 2, mask 0x3, on_val 1 and register value 0x04 give power 1.
void dapm_new_widgets(snd_soc_card *card)
{
	for (snd_soc_dapm_widget *w : soc_state(card).widgets) {
		if (w->reg < 0 || !w->dapm->component)
			continue;
		unsigned val = snd_soc_component_read(w->dapm->component, (unsigned)w->reg);
		w->power = ((val >> w->shift) & w->mask) == w->on_val;
	}
}

int dapm_power_widgets(snd_soc_card *card)
{
	return power_widgets(card);
}

void dapm_stream_event(snd_soc_pcm_runtime *rtd, int stream, int event)
{
	// rtd->dais covers the CPU DAIs and then the codec DAIs, so both ends of the link are marked.
	for (unsigned i = 0; i < rtd->num_cpus + rtd->num_codecs; i++) {
		snd_soc_dai *dai = rtd->dais[i];
		snd_soc_dapm_widget *w = stream == SNDRV_PCM_STREAM_PLAYBACK ? dai->playback_widget : dai->capture_widget;
		if (!w)
			continue;
		// Starting a stream makes its DAI widgets endpoints, playback ones sources and capture
		// ones sinks; stopping clears both, and power is then recomputed for the whole card.
		if (event == SND_SOC_DAPM_STREAM_START) {
			w->active = 1;
			w->is_ep = stream == SNDRV_PCM_STREAM_PLAYBACK ? SND_SOC_DAPM_EP_SOURCE : SND_SOC_DAPM_EP_SINK;
		} else if (event == SND_SOC_DAPM_STREAM_STOP) {
			w->active = 0;
			w->is_ep = 0;
		}
	}
	power_widgets(rtd->card);
}

void dapm_stream_stop(snd_soc_pcm_runtime *rtd, int stream)
{
	// The power-down delay is skipped when pmdown_time is 0, when the link ignores it, or when no
	// component of the runtime uses it.
	bool ignore = !rtd->pmdown_time || rtd->dai_link->ignore_pmdown_time;
	if (!ignore) {
		ignore = true;
		for (unsigned i = 0; i < rtd->num_components; i++)
			if (rtd->components[i]->driver->use_pmdown_time)
				ignore = false;
	}
	// Only playback is delayed: pop_wait is set and delayed work is queued for pmdown_time ms
	// without sending the stop event here; capture stops at once.
	if (stream == SNDRV_PCM_STREAM_PLAYBACK && !ignore) {
		rtd->pop_wait = 1;
		queue_delayed_work(system_power_efficient_wq, &rtd->delayed_work, msecs_to_jiffies(rtd->pmdown_time));
		return;
	}
	dapm_stream_event(rtd, stream, SND_SOC_DAPM_STREAM_STOP);
}

void dapm_shutdown(snd_soc_card *card)
{
	// Does nothing for a card whose simulator state isn't set up.
	if (!card->vesk)
		return;
	shutting_down = true;
	power_widgets(card);
	shutting_down = false;
}

void dapm_free_card(snd_soc_card *card)
{
	CardSocState &st = soc_state(card);
	// Paths are freed first, then each widget's WidgetState and the widget itself; the card's own
	// context keeps its card pointer, and every other context is detached.
	for (DapmPath *p : st.paths)
		delete p;
	st.paths.clear();
	for (snd_soc_dapm_widget *w : st.widgets) {
		delete &widget_state(w);
		kfree(w);
	}
	st.widgets.clear();
	for (snd_soc_dapm_context *d : st.contexts)
		d->card = d == &card->dapm ? card : nullptr;
	st.contexts.clear();
}

} // namespace vesk::sound

using namespace vesk::sound;

int snd_soc_dapm_new_controls(struct snd_soc_dapm_context *dapm, const struct snd_soc_dapm_widget *widget,
			      unsigned int num)
{
	// Adding widgets needs a card, whose list holds them; a failing widget stops the loop, and
	// those made before it stay.
	if (num && !dapm->card)
		return -EINVAL;
	for (unsigned i = 0; i < num; i++)
		if (!new_widget(dapm, &widget[i]))
			return -ENOMEM;
	return 0;
}

// A route naming an unknown widget is skipped with a warning and makes the result -ENODEV, but
// later routes are still added. The control name is used only in the message, and every added path
// is connected.
int snd_soc_dapm_add_routes(struct snd_soc_dapm_context *dapm, const struct snd_soc_dapm_route *route, int num)
{
	int ret = 0;
	for (int i = 0; i < num; i++) {
		const snd_soc_dapm_route *r = &route[i];
		snd_soc_dapm_widget *source = find_widget(dapm, r->source);
		snd_soc_dapm_widget *sink = find_widget(dapm, r->sink);
		if (!source)
			dev_err(dapm->dev, "ASoC: no source widget found for %s\n", r->source);
		else if (!sink)
			dev_err(dapm->dev, "ASoC: no sink widget found for %s\n", r->sink);
		if (!source || !sink) {
			dev_warn(dapm->dev, "ASoC: Failed to add route %s -> %s -> %s\n", r->source,
				 r->control ? r->control : "direct", r->sink);
			ret = -ENODEV;
			continue;
		}
		add_path(dapm->card, source, sink);
		// Both ends are reclassified, since a new path can change whether an input, output or line
		// is an endpoint.
		update_flags(source);
		update_flags(sink);
	}
	return ret;
}

struct snd_soc_dapm_widget *snd_soc_dapm_find_widget(struct snd_soc_dapm_context *dapm, const char *name)
{
	return find_widget(dapm, name);
}

// Returns 1 if the pin changed, 0 if not, and -EINVAL for an unknown pin; power is not recomputed
// here.
static int set_pin(struct snd_soc_dapm_context *dapm, const char *pin, bool status)
{
	snd_soc_dapm_widget *w = find_widget(dapm, pin);
	if (!w) {
		dev_err(dapm->dev, "ASoC: DAPM unknown pin %s\n", pin);
		return -EINVAL;
	}
	int changed = (bool)w->connected != status;
	w->connected = status;
	return changed;
}

int snd_soc_dapm_enable_pin(struct snd_soc_dapm_context *dapm, const char *pin)
{
	// The change flag is dropped, and the new state takes effect only after a sync.
	int ret = set_pin(dapm, pin, true);
	return ret < 0 ? ret : 0;
}

int snd_soc_dapm_disable_pin(struct snd_soc_dapm_context *dapm, const char *pin)
{
	// Same as enable: only an error is passed on, and power waits for a sync.
	int ret = set_pin(dapm, pin, false);
	return ret < 0 ? ret : 0;
}

// An unknown pin reads as 0.
int snd_soc_dapm_get_pin_status(struct snd_soc_dapm_context *dapm, const char *pin)
{
	snd_soc_dapm_widget *w = find_widget(dapm, pin);
	return w ? w->connected : 0;
}

int snd_soc_dapm_sync(struct snd_soc_dapm_context *dapm)
{
	// Before the card is instantiated, nothing is powered and 0 is returned.
	if (!dapm->card || !dapm->card->instantiated)
		return 0;
	return power_widgets(dapm->card);
}

int snd_soc_dapm_force_bias_level(struct snd_soc_dapm_context *dapm, enum snd_soc_bias_level level)
{
	int ret = 0;
	// A component without a set_bias_level hook only records the level.
	if (dapm->component && dapm->component->driver->set_bias_level)
		ret = soc_ret(dapm->dev, "snd_soc_component_set_bias_level", dapm->component->name,
			      dapm->component->driver->set_bias_level(dapm->component, level));
	if (ret == 0)
		dapm->bias_level = level;
	return ret;
}

// Pin switches are single booleans, 0 or 1.
int snd_soc_dapm_info_pin_switch(struct snd_kcontrol *, struct snd_ctl_elem_info *uinfo)
{
	uinfo->type = SNDRV_CTL_ELEM_TYPE_BOOLEAN;
	uinfo->count = 1;
	uinfo->value.integer.min = 0;
	uinfo->value.integer.max = 1;
	return 0;
}

int snd_soc_dapm_get_pin_switch(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol)
{
	// The control's chip is the card and its private_value the pin name; the pin is looked up from
	// the card's context, under the card's pcm_mutex.
	auto *card = (snd_soc_card *)snd_kcontrol_chip(kcontrol);
	const char *pin = (const char *)kcontrol->private_value;
	mutex_lock(&soc_state(card).pcm_mutex);
	ucontrol->value.integer.value[0] = snd_soc_dapm_get_pin_status(&card->dapm, pin);
	mutex_unlock(&soc_state(card).pcm_mutex);
	return 0;
}

int snd_soc_dapm_put_pin_switch(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol)
{
	auto *card = (snd_soc_card *)snd_kcontrol_chip(kcontrol);
	const char *pin = (const char *)kcontrol->private_value;
	mutex_lock(&soc_state(card).pcm_mutex);
	// Returns set_pin's result, so 1 reports a change, and the change is applied at once by a sync
	// under the same lock.
	int ret = set_pin(&card->dapm, pin, !!ucontrol->value.integer.value[0]);
	snd_soc_dapm_sync(&card->dapm);
	mutex_unlock(&soc_state(card).pcm_mutex);
	return ret;
}
