// ASoC core: components and their DAIs, cards bound once every component
// of their links exists, and unbound when one of them goes.
#include <sound/soc.h>
#include <linux/platform_device.h>
#include <linux/regmap.h>
#include <linux/slab.h>

#include "soc_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace vesk::sound {

// Returns the shared ASoC area and initialises its client mutex the first time it is reached.
// Every register, unregister and lookup path below goes through here, so the mutex exists before
// its first lock.
SocArea &soc_area()
{
	SocArea &a = Kernel::get().area<SocArea>();
	if (!a.mutex_ready) {
		mutex_init(&a.client_mutex);
		a.mutex_ready = true;
	}
	return a;
}

// Passes ret through unchanged and logs only real failures. Deferral and "not supported" are
// outcomes callers act on, so they stay silent. For example, -EPROBE_DEFER returns quietly, while
// -EINVAL is logged and then returned.
int soc_ret(struct device *dev, const char *func, const char *name, int ret)
{
	if (ret < 0 && ret != -EPROBE_DEFER && ret != -ENOTSUPP)
		dev_err(dev, "ASoC: error at %s on %s: %d\n", func, name, ret);
	return ret;
}

namespace {

// DAI of the dummy codec. Both directions accept every format, any continuous rate from 5512 to
// 768000 Hz and 1 to 384 channels, so a link using it is not narrowed by it.
struct snd_soc_dai_driver dummy_dai = {
	.name = "snd-soc-dummy-dai",
	.capture = {.stream_name = "Capture", .formats = ~0ULL, .rates = SNDRV_PCM_RATE_CONTINUOUS,
		    .rate_min = 5512, .rate_max = 768000, .channels_min = 1, .channels_max = 384},
	.playback = {.stream_name = "Playback", .formats = ~0ULL, .rates = SNDRV_PCM_RATE_CONTINUOUS,
		     .rate_min = 5512, .rate_max = 768000, .channels_min = 1, .channels_max = 384},
};

const struct snd_soc_component_driver dummy_codec = {
	.name = "snd-soc-dummy",
};

// Registers the dummy platform device and its component at most once. a.dummy is set only after
// component registration succeeds, so a failed attempt is retried on the next card registration,
// reusing the device if it already exists. The component just added by snd_soc_register_component
// is the last entry of the area list.
void ensure_dummy()
{
	SocArea &a = soc_area();
	if (a.dummy)
		return;
	if (!a.dummy_pdev) {
		a.dummy_pdev = platform_device_register_simple("snd-soc-dummy", -1, nullptr, 0);
		if (IS_ERR_OR_NULL(a.dummy_pdev)) {
			a.dummy_pdev = nullptr;
			return;
		}
	}
	if (snd_soc_register_component(&a.dummy_pdev->dev, &dummy_codec, &dummy_dai, 1) == 0)
		a.dummy = a.components.back();
}

// Every criterion the link component gives (device node, name) must agree. A link component that
// gives neither criterion matches nothing.
bool matches(const snd_soc_dai_link_component *dlc, snd_soc_component *c)
{
	if (dlc->of_node && c->dev->of_node != dlc->of_node)
		return false;
	if (dlc->name && std::strcmp(c->name, dlc->name))
		return false;
	return dlc->of_node || dlc->name;
}

// Returns the first DAI, in registration order, that fits the link component. A null dai_name
// takes the first DAI of the first fitting component that has any.
snd_soc_dai *find_dai(const snd_soc_dai_link_component *dlc)
{
	for (snd_soc_component *c : soc_area().components) {
		// A link component with no node and no name skips the component filter here instead of
		// failing as it would in matches(), so every component is searched.
		if ((dlc->of_node || dlc->name) && !matches(dlc, c))
			continue;
		// A link names a DAI by its own name or by its driver's.
		for (snd_soc_dai *dai : comp_state(c).dais)
			if (!dlc->dai_name || !std::strcmp(dai->name, dlc->dai_name) ||
			    (dai->driver->name && !std::strcmp(dai->driver->name, dlc->dai_name)))
				return dai;
	}
	return nullptr;
}

// First registered component matching the link component; null when none matches or when the link
// component gives no criteria.
snd_soc_component *find_component(const snd_soc_dai_link_component *dlc)
{
	for (snd_soc_component *c : soc_area().components)
		if (matches(dlc, c))
			return c;
	return nullptr;
}

// Keeps each component once per runtime, so a CPU and a codec DAI of the same component add it
// only once. Capacity comes from add_pcm_runtime's allocation.
void rtd_add_component(snd_soc_pcm_runtime *rtd, snd_soc_component *c)
{
	for (unsigned i = 0; i < rtd->num_components; i++)
		if (rtd->components[i] == c)
			return;
	rtd->components[rtd->num_components++] = c;
}

// Deferred close work. It runs under the card's pcm mutex and sends the playback stop event only
// while pop_wait is set, clearing it first so one wait yields one stop.
void close_delayed_work(struct work_struct *work)
{
	auto *rtd = container_of(to_delayed_work(work), snd_soc_pcm_runtime, delayed_work);
	mutex_lock(&soc_state(rtd->card).pcm_mutex);
	if (rtd->pop_wait) {
		rtd->pop_wait = 0;
		dapm_stream_event(rtd, SNDRV_PCM_STREAM_PLAYBACK, SND_SOC_DAPM_STREAM_STOP);
	}
	mutex_unlock(&soc_state(rtd->card).pcm_mutex);
}

// kfree accepts null, so this also frees a runtime whose arrays were never allocated or were only
// partly filled.
void free_rtd(snd_soc_pcm_runtime *rtd)
{
	kfree(rtd->dais);
	kfree(rtd->components);
	kfree(rtd);
}

// Finds every DAI and component of a link; -EPROBE_DEFER while one is missing.
int add_pcm_runtime(snd_soc_card *card, snd_soc_dai_link *link, unsigned num)
{
	// Placeholder for links that list no codecs, so every runtime has at least one codec DAI and
	// num_codecs becomes 1.
	static snd_soc_dai_link_component dummy = COMP_DUMMY();
	snd_soc_dai_link_component *codecs = link->num_codecs ? link->codecs : &dummy;
	unsigned num_codecs = link->num_codecs ? link->num_codecs : 1;
	auto *rtd = (snd_soc_pcm_runtime *)kzalloc(sizeof(snd_soc_pcm_runtime), GFP_KERNEL);
	if (!rtd)
		return -ENOMEM;
	// CPU DAIs come first, then codec DAIs: CPU i sits at index i and codec i at num_cpus + i.
	rtd->dais = (snd_soc_dai **)kcalloc(link->num_cpus + num_codecs, sizeof(snd_soc_dai *), GFP_KERNEL);
	// A platform may match several components of one device.
	rtd->components = (snd_soc_component **)kcalloc(link->num_cpus + num_codecs + soc_area().components.size(),
							 sizeof(snd_soc_component *), GFP_KERNEL);
	if (!rtd->dais || !rtd->components) {
		free_rtd(rtd);
		return -ENOMEM;
	}
	rtd->dev = card->dev;
	rtd->card = card;
	rtd->dai_link = link;
	rtd->num = num;
	rtd->num_cpus = link->num_cpus;
	rtd->num_codecs = num_codecs;
	rtd->pmdown_time = (unsigned)card->pmdown_time;
	INIT_DELAYED_WORK(&rtd->delayed_work, close_delayed_work);
	// Any missing DAI frees the half-built runtime and defers. Runtimes already pushed for earlier
	// links are left for bind_card's cleanup_card to free.
	for (unsigned i = 0; i < link->num_cpus; i++) {
		snd_soc_dai *dai = find_dai(&link->cpus[i]);
		if (!dai) {
			dev_info(card->dev, "ASoC: CPU DAI %s not registered\n",
				 link->cpus[i].dai_name ? link->cpus[i].dai_name : "(null)");
			free_rtd(rtd);
			return -EPROBE_DEFER;
		}
		rtd->dais[i] = dai;
		rtd_add_component(rtd, dai->component);
	}
	for (unsigned i = 0; i < num_codecs; i++) {
		snd_soc_dai *dai = find_dai(&codecs[i]);
		if (!dai) {
			dev_info(card->dev, "ASoC: CODEC DAI %s not registered\n",
				 codecs[i].dai_name ? codecs[i].dai_name : "(null)");
			free_rtd(rtd);
			return -EPROBE_DEFER;
		}
		rtd->dais[link->num_cpus + i] = dai;
		rtd_add_component(rtd, dai->component);
	}
	// find_component only checks that a platform exists. Every matching component is then added,
	// not just the first.
	for (unsigned i = 0; i < link->num_platforms; i++) {
		snd_soc_component *c = find_component(&link->platforms[i]);
		if (!c) {
			free_rtd(rtd);
			return -EPROBE_DEFER;
		}
		for (snd_soc_component *comp : soc_area().components)
			if (matches(&link->platforms[i], comp))
				rtd_add_component(rtd, comp);
	}
	// Only a fully resolved runtime joins the card list.
	soc_state(card).rtds.push_back(rtd);
	return 0;
}

// Binds a component to one card. Repeating the call for the same card returns 0 without probing
// again, and a component bound to another card is refused with -ENODEV. The order is DAPM context
// and widgets, DAI widgets, driver probe, then controls and routes, so routes come after the
// widgets they may name.
int probe_component(snd_soc_card *card, snd_soc_component *c)
{
	CardSocState &st = soc_state(card);
	// The dummy serves every card and is bound to none.
	if (c == soc_area().dummy)
		return 0;
	if (c->card) {
		if (c->card != card) {
			dev_err(c->dev, "Trying to bind component \"%s\" to card \"%s\" but is already bound to card \"%s\"\n",
				c->name, card->name, c->card->name);
			return -ENODEV;
		}
		if (std::find(st.components.begin(), st.components.end(), c) != st.components.end())
			return 0;
	}
	// The component is bound and listed before any failing step. This way cleanup_card's reverse
	// walk still clears c->card after a partial probe.
	c->card = card;
	dapm_init_context(&c->dapm, card, c, c->dev);
	st.components.push_back(c);
	int ret = snd_soc_dapm_new_controls(&c->dapm, c->driver->dapm_widgets, c->driver->num_dapm_widgets);
	if (ret < 0)
		return ret;
	for (snd_soc_dai *dai : comp_state(c).dais) {
		ret = dapm_new_dai_widgets(&c->dapm, dai);
		if (ret < 0)
			return ret;
	}
	if (c->driver->probe) {
		ret = soc_ret(c->dev, "snd_soc_component_probe", c->name, c->driver->probe(c));
		if (ret < 0)
			return ret;
	}
	// Set only after the driver probe returned success, so cleanup calls remove only for
	// components whose probe ran.
	c->probed = true;
	ret = snd_soc_add_component_controls(c, c->driver->controls, c->driver->num_controls);
	if (ret < 0)
		return ret;
	return snd_soc_dapm_add_routes(&c->dapm, c->driver->dapm_routes, (int)c->driver->num_dapm_routes);
}

// Undoes bind_card and works on a partial bind too, which is why every failure path there calls
// it. Delayed close work is flushed before the runtimes it references are freed. Link exit runs
// only for runtimes that got a PCM, and components are removed in reverse of the order they were
// probed.
void cleanup_card(snd_soc_card *card)
{
	CardSocState &st = soc_state(card);
	for (snd_soc_pcm_runtime *rtd : st.rtds)
		flush_delayed_work(&rtd->delayed_work);
	if (card->snd_card)
		snd_card_disconnect_sync(card->snd_card);
	dapm_shutdown(card);
	for (snd_soc_pcm_runtime *rtd : st.rtds)
		if (rtd->dai_link->exit && rtd->pcm)
			rtd->dai_link->exit(rtd);
	for (auto it = st.components.rbegin(); it != st.components.rend(); ++it) {
		snd_soc_component *c = *it;
		if (c->probed && c->driver->remove)
			c->driver->remove(c);
		c->probed = false;
		c->card = nullptr;
	}
	st.components.clear();
	dapm_free_card(card);
	for (snd_soc_pcm_runtime *rtd : st.rtds)
		free_rtd(rtd);
	st.rtds.clear();
	// card->remove runs only for a card that finished binding, because instantiated is set only at
	// the very end of bind_card.
	if (card->instantiated && card->remove)
		card->remove(card);
	if (card->snd_card) {
		snd_card_free(card->snd_card);
		card->snd_card = nullptr;
	}
	// The card state owns its PCM ops objects, and they are deleted here along with the card.
	for (snd_pcm_ops *ops : st.pcm_ops)
		delete ops;
	st.pcm_ops.clear();
	card->instantiated = false;
}

// Binds a card in stages: it resolves every link into a runtime (deferring on any gap), creates
// the sound card, runs card widgets and probe, probes components, probes DAIs, then does per-link
// init, format and PCM. After that come DAI widget linking, controls, routes, late probe and
// registration. ret carries the first error forward so later stages are skipped, and any failure
// ends in cleanup_card.
int bind_card(snd_soc_card *card)
{
	CardSocState &st = soc_state(card);
	for (int i = 0; i < card->num_links; i++) {
		int ret = add_pcm_runtime(card, &card->dai_link[i], (unsigned)i);
		if (ret < 0) {
			cleanup_card(card);
			return ret;
		}
	}
	int ret = snd_card_new(card->dev, SNDRV_DEFAULT_IDX1, card->name, card->owner, 0, &card->snd_card);
	if (ret < 0) {
		dev_err(card->dev, "ASoC: can't create sound card for card %s: %d\n", card->name, ret);
		cleanup_card(card);
		return ret;
	}
	dapm_init_context(&card->dapm, card, nullptr, card->dev);
	card->dapm.idle_bias_off = true;
	ret = snd_soc_dapm_new_controls(&card->dapm, card->dapm_widgets, (unsigned)card->num_dapm_widgets);
	if (ret >= 0 && card->probe)
		ret = card->probe(card);
	// Components are probed in runtime order. One shared by several links is probed once, thanks
	// to probe_component's duplicate check.
	for (snd_soc_pcm_runtime *rtd : st.rtds) {
		for (unsigned i = 0; ret >= 0 && i < rtd->num_components; i++)
			ret = probe_component(card, rtd->components[i]);
	}
	for (snd_soc_pcm_runtime *rtd : st.rtds) {
		if (ret < 0)
			break;
		for (unsigned i = 0; ret >= 0 && i < rtd->num_cpus + rtd->num_codecs; i++) {
			snd_soc_dai *dai = rtd->dais[i];
			// probed is set whether or not the driver has a probe callback, so a DAI shared by
			// several links is probed at most once.
			if (!dai->probed && dai->driver->ops && dai->driver->ops->probe)
				ret = soc_ret(dai->dev, "snd_soc_pcm_dai_probe", dai->name, dai->driver->ops->probe(dai));
			dai->probed = true;
		}
	}
	for (snd_soc_pcm_runtime *rtd : st.rtds) {
		if (ret < 0)
			break;
		if (rtd->dai_link->init) {
			ret = rtd->dai_link->init(rtd);
			if (ret < 0) {
				dev_err(card->dev, "ASoC: error at snd_soc_link_init on %s: %d\n", rtd->dai_link->name, ret);
				break;
			}
		}
		// The link format goes to codec DAIs as given and to CPU DAIs with the clock roles
		// flipped.
		if (rtd->dai_link->dai_fmt) {
			ret = snd_soc_runtime_set_dai_fmt(rtd, rtd->dai_link->dai_fmt);
			if (ret < 0)
				break;
		}
		ret = soc_new_pcm(rtd);
	}
	if (ret >= 0) {
		// DAI widgets are linked and connected only after every runtime has its PCM.
		dapm_link_dai_widgets(card);
		dapm_connect_dai_link_widgets(card);
		ret = snd_soc_add_card_controls(card, card->controls, card->num_controls);
	}
	if (ret >= 0)
		ret = snd_soc_dapm_add_routes(&card->dapm, card->dapm_routes, card->num_dapm_routes);
	if (ret >= 0 && card->late_probe)
		ret = card->late_probe(card);
	if (ret < 0) {
		cleanup_card(card);
		return ret;
	}
	dapm_new_widgets(card);
	snd_card *sc = card->snd_card;
	std::snprintf(sc->shortname, sizeof(sc->shortname), "%s", card->name);
	std::snprintf(sc->longname, sizeof(sc->longname), "%s", card->long_name ? card->long_name : card->name);
	std::snprintf(sc->driver, sizeof(sc->driver), "%s", card->driver_name ? card->driver_name : card->name);
	// The driver id keeps only letters and digits, so "my-card 2" becomes "my_card_2".
	for (char *p = sc->driver; *p; p++)
		if (!std::isalnum((unsigned char)*p))
			*p = '_';
	ret = snd_card_register(sc);
	if (ret < 0) {
		dev_err(card->dev, "ASoC: failed to register soundcard %d\n", ret);
		cleanup_card(card);
		return ret;
	}
	// instantiated marks a complete bind. unbind_card, cleanup_card and component_unregister key
	// off it.
	card->instantiated = true;
	dapm_power_widgets(card);
	return 0;
}

// Does nothing for a card that never finished binding, so cleanup_card does not run twice on it.
void unbind_card(snd_soc_card *card)
{
	if (!card->instantiated)
		return;
	cleanup_card(card);
}

// Before the component is freed, every instantiated card whose runtimes list it is torn down and
// marked unbound_waiting. snd_soc_register_component then tries to rebind those cards when a
// component arrives. A card that uses the component but is not instantiated is neither unbound nor
// marked.
void component_unregister(snd_soc_component *c)
{
	SocArea &a = soc_area();
	for (snd_soc_card *card : a.cards) {
		CardSocState &st = soc_state(card);
		bool uses = false;
		for (snd_soc_pcm_runtime *rtd : st.rtds)
			for (unsigned i = 0; i < rtd->num_components; i++)
				uses |= rtd->components[i] == c;
		if (uses && card->instantiated) {
			unbind_card(card);
			st.unbound_waiting = true;
		}
	}
	// The component leaves the area list before its DAIs are freed, so later lookups cannot return
	// a freed DAI.
	a.components.erase(std::remove(a.components.begin(), a.components.end(), c), a.components.end());
	if (a.dummy == c)
		a.dummy = nullptr;
	for (snd_soc_dai *dai : comp_state(c).dais)
		kfree(dai);
	delete &comp_state(c);
	kfree(c);
}

// devm release action that unregisters every component of the device passed as data.
void devm_component_release(void *data)
{
	snd_soc_unregister_component((struct device *)data);
}

// devm release action that unregisters the card passed as data.
void devm_card_release(void *data)
{
	snd_soc_unregister_card((snd_soc_card *)data);
}

} // namespace

// Unregisters newest first until the list is empty. Each removal may unbind cards that use it.
void SocArea::shutdown()
{
	while (!components.empty())
		component_unregister(components.back());
}

} // namespace vesk::sound

using namespace vesk::sound;

// A direction counts as valid when its stream declares a nonzero minimum channel count. A zeroed
// stream description is therefore invalid.
bool snd_soc_dai_stream_valid(const struct snd_soc_dai *dai, int stream)
{
	return snd_soc_dai_get_pcm_stream(dai, stream)->channels_min > 0;
}

// Allocates the component and one DAI per driver entry, then appends it under the client mutex and
// retries every waiting card. A bind that still fails leaves the card waiting, and this still
// returns 0. Only cards in a.cards are retried, and snd_soc_register_card adds a card there only
// after it has bound.
int snd_soc_register_component(struct device *dev, const struct snd_soc_component_driver *drv,
			       struct snd_soc_dai_driver *dai_drv, int num_dai)
{
	SocArea &a = soc_area();
	auto *c = (snd_soc_component *)kzalloc(sizeof(snd_soc_component), GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	c->vesk = new ComponentState;
	c->dev = dev;
	c->driver = drv;
	c->name = dev_name(dev);
	c->num_dai = num_dai;
	dapm_init_context(&c->dapm, nullptr, c, dev);
	for (int i = 0; i < num_dai; i++) {
		auto *dai = (snd_soc_dai *)kzalloc(sizeof(snd_soc_dai), GFP_KERNEL);
		if (!dai) {
			for (snd_soc_dai *d : comp_state(c).dais)
				kfree(d);
			delete &comp_state(c);
			kfree(c);
			return -ENOMEM;
		}
		// Legacy naming: the one DAI of a component is named after its device.
		const bool legacy = num_dai == 1 && drv->legacy_dai_naming && (!dai_drv[i].id || !dai_drv[i].name);
		dai->name = dai_drv[i].name && !legacy ? dai_drv[i].name : dev_name(dev);
		// A zero driver id falls back to the entry index, so a second entry with id 0 gets id 1.
		dai->id = dai_drv[i].id ? (int)dai_drv[i].id : i;
		dai->dev = dev;
		dai->driver = &dai_drv[i];
		dai->component = c;
		comp_state(c).dais.push_back(dai);
	}
	mutex_lock(&a.client_mutex);
	a.components.push_back(c);
	// Cards that lost a component bind again once everything is back.
	for (snd_soc_card *card : a.cards) {
		CardSocState &st = soc_state(card);
		if (st.unbound_waiting && !card->instantiated && bind_card(card) == 0)
			st.unbound_waiting = false;
	}
	mutex_unlock(&a.client_mutex);
	return 0;
}

void snd_soc_unregister_component(struct device *dev)
{
	SocArea &a = soc_area();
	mutex_lock(&a.client_mutex);
	// The search restarts after each removal because component_unregister erases from the vector,
	// which invalidates the iterator. This removes every component of the device.
	for (;;) {
		auto it = std::find_if(a.components.begin(), a.components.end(),
				       [dev](snd_soc_component *c) { return c->dev == dev; });
		if (it == a.components.end())
			break;
		component_unregister(*it);
	}
	mutex_unlock(&a.client_mutex);
}

void snd_soc_unregister_component_by_driver(struct device *dev, const struct snd_soc_component_driver *drv)
{
	SocArea &a = soc_area();
	mutex_lock(&a.client_mutex);
	// Only the first component with this device and driver is removed.
	auto it = std::find_if(a.components.begin(), a.components.end(),
			       [dev, drv](snd_soc_component *c) { return c->dev == dev && c->driver == drv; });
	if (it != a.components.end())
		component_unregister(*it);
	mutex_unlock(&a.client_mutex);
}

int devm_snd_soc_register_component(struct device *dev, const struct snd_soc_component_driver *drv,
				    struct snd_soc_dai_driver *dai_drv, int num_dai)
{
	int ret = snd_soc_register_component(dev, drv, dai_drv, num_dai);
	if (ret)
		return ret;
	// If adding the action fails, devm_add_action_or_reset runs it at once, which unregisters the
	// component just registered.
	return devm_add_action_or_reset(dev, devm_component_release, dev);
}

// A card without a name or device is rejected with -EINVAL. ensure_dummy runs before the client
// mutex is taken because registering the dummy component locks it.
int snd_soc_register_card(struct snd_soc_card *card)
{
	if (!card->name || !card->dev)
		return -EINVAL;
	SocArea &a = soc_area();
	ensure_dummy();
	mutex_lock(&a.client_mutex);
	card->vesk = new CardSocState;
	mutex_init(&soc_state(card).pcm_mutex);
	card->instantiated = false;
	if (!card->pmdown_time)
		card->pmdown_time = 5000;
	// On any failure, deferral included, the card state is discarded and the card is not listed,
	// so the caller must register it again.
	int ret = bind_card(card);
	if (ret < 0) {
		delete &soc_state(card);
		card->vesk = nullptr;
	} else {
		a.cards.push_back(card);
	}
	mutex_unlock(&a.client_mutex);
	return ret;
}

// Only listed cards are acted on, so a second call or a card whose registration failed does
// nothing.
void snd_soc_unregister_card(struct snd_soc_card *card)
{
	SocArea &a = soc_area();
	mutex_lock(&a.client_mutex);
	auto it = std::find(a.cards.begin(), a.cards.end(), card);
	if (it != a.cards.end()) {
		a.cards.erase(it);
		unbind_card(card);
		delete &soc_state(card);
		card->vesk = nullptr;
	}
	mutex_unlock(&a.client_mutex);
}

int devm_snd_soc_register_card(struct device *dev, struct snd_soc_card *card)
{
	int ret = snd_soc_register_card(card);
	if (ret)
		return ret;
	return devm_add_action_or_reset(dev, devm_card_release, card);
}

struct snd_soc_pcm_runtime *snd_soc_get_pcm_runtime(struct snd_soc_card *card, struct snd_soc_dai_link *dai_link)
{
	// A null vesk means the card is not registered, so there are no runtimes to search.
	if (!card->vesk)
		return nullptr;
	for (snd_soc_pcm_runtime *rtd : soc_state(card).rtds)
		if (rtd->dai_link == dai_link)
			return rtd;
	return nullptr;
}

struct snd_soc_dai *snd_soc_find_dai_with_mutex(const struct snd_soc_dai_link_component *dlc)
{
	SocArea &a = soc_area();
	mutex_lock(&a.client_mutex);
	snd_soc_dai *dai = find_dai(dlc);
	mutex_unlock(&a.client_mutex);
	return dai;
}

struct snd_kcontrol *snd_soc_card_get_kcontrol(struct snd_soc_card *card, const char *name)
{
	// Returns null until bind_card has created the sound card.
	return card->snd_card ? snd_ctl_find_id_mixer(card->snd_card, name) : nullptr;
}

int snd_soc_add_component_controls(struct snd_soc_component *component, const struct snd_kcontrol_new *controls,
				   unsigned int num_controls)
{
	// With no sound card yet, a nonempty control list fails with -EINVAL while an empty one
	// succeeds. probe_component reaches this only after bind_card has created the sound card.
	snd_card *card = component->card ? component->card->snd_card : nullptr;
	if (!card)
		return num_controls ? -EINVAL : 0;
	for (unsigned i = 0; i < num_controls; i++) {
		int ret = snd_ctl_add(card, snd_ctl_new1(&controls[i], component));
		if (ret < 0) {
			dev_err(component->dev, "ASoC: Failed to add %s: %d\n", controls[i].name, ret);
			return ret;
		}
	}
	return 0;
}

int snd_soc_add_card_controls(struct snd_soc_card *soc_card, const struct snd_kcontrol_new *controls,
			      int num_controls)
{
	// Stops at the first failing control, and controls added before it stay on the card.
	for (int i = 0; i < num_controls; i++) {
		int ret = snd_ctl_add(soc_card->snd_card, snd_ctl_new1(&controls[i], soc_card));
		if (ret < 0) {
			dev_err(soc_card->dev, "ASoC: Failed to add %s: %d\n", controls[i].name, ret);
			return ret;
		}
	}
	return 0;
}

int snd_soc_set_runtime_hwparams(struct snd_pcm_substream *substream, const struct snd_pcm_hardware *hw)
{
	// The hardware description is copied by value into the substream runtime.
	substream->runtime->hw = *hw;
	return 0;
}

// Swaps provider and consumer for both the bit and frame clock and keeps every other format bit.
// For example, CBP_CFC becomes CBC_CFP. A clock field outside the four cases returns dai_fmt
// unchanged.
unsigned int snd_soc_daifmt_clock_provider_flipped(unsigned int dai_fmt)
{
	unsigned int inv = dai_fmt & ~SND_SOC_DAIFMT_CLOCK_PROVIDER_MASK;
	switch (dai_fmt & SND_SOC_DAIFMT_CLOCK_PROVIDER_MASK) {
	case SND_SOC_DAIFMT_CBP_CFP:
		return inv | SND_SOC_DAIFMT_CBC_CFC;
	case SND_SOC_DAIFMT_CBP_CFC:
		return inv | SND_SOC_DAIFMT_CBC_CFP;
	case SND_SOC_DAIFMT_CBC_CFP:
		return inv | SND_SOC_DAIFMT_CBP_CFC;
	case SND_SOC_DAIFMT_CBC_CFC:
		return inv | SND_SOC_DAIFMT_CBP_CFP;
	}
	return dai_fmt;
}

// The format describes the codec side, so CPU DAIs get the flipped clock roles. -ENOTSUPP from a
// DAI without set_fmt is tolerated, and the first other error stops the walk.
int snd_soc_runtime_set_dai_fmt(struct snd_soc_pcm_runtime *rtd, unsigned int dai_fmt)
{
	unsigned i;
	snd_soc_dai *dai;
	for_each_rtd_codec_dais(rtd, i, dai) {
		int ret = snd_soc_dai_set_fmt(dai, dai_fmt);
		if (ret != 0 && ret != -ENOTSUPP)
			return ret;
	}
	unsigned int cpu_fmt = snd_soc_daifmt_clock_provider_flipped(dai_fmt);
	for_each_rtd_cpu_dais(rtd, i, dai) {
		int ret = snd_soc_dai_set_fmt(dai, cpu_fmt);
		if (ret != 0 && ret != -ENOTSUPP)
			return ret;
	}
	return 0;
}

/* DAI and component calls. */
int snd_soc_dai_set_sysclk(struct snd_soc_dai *dai, int clk_id, unsigned int freq, int dir)
{
	int ret;
	// Without a DAI op, this falls back to the component's sysclk with source 0.
	if (dai->driver->ops && dai->driver->ops->set_sysclk)
		ret = dai->driver->ops->set_sysclk(dai, clk_id, freq, dir);
	else
		ret = snd_soc_component_set_sysclk(dai->component, clk_id, 0, freq, dir);
	return soc_ret(dai->dev, "snd_soc_dai_set_sysclk", dai->name, ret);
}

int snd_soc_dai_set_pll(struct snd_soc_dai *dai, int pll_id, int source, unsigned int freq_in, unsigned int freq_out)
{
	int ret;
	// Without a DAI op, this falls back to the component's set_pll.
	if (dai->driver->ops && dai->driver->ops->set_pll)
		ret = dai->driver->ops->set_pll(dai, pll_id, source, freq_in, freq_out);
	else
		ret = snd_soc_component_set_pll(dai->component, pll_id, source, freq_in, freq_out);
	return soc_ret(dai->dev, "snd_soc_dai_set_pll", dai->name, ret);
}

int snd_soc_dai_set_fmt(struct snd_soc_dai *dai, unsigned int fmt)
{
	// The -ENOTSUPP default keeps soc_ret silent and lets snd_soc_runtime_set_dai_fmt skip DAIs
	// lacking the op.
	int ret = -ENOTSUPP;
	if (dai->driver->ops && dai->driver->ops->set_fmt)
		ret = dai->driver->ops->set_fmt(dai, fmt);
	return soc_ret(dai->dev, "snd_soc_dai_set_fmt", dai->name, ret);
}

int snd_soc_dai_set_tdm_slot(struct snd_soc_dai *dai, unsigned int tx_mask, unsigned int rx_mask, int slots,
			     int slot_width)
{
	int ret = -ENOTSUPP;
	if (dai->driver->ops && dai->driver->ops->set_tdm_slot)
		ret = dai->driver->ops->set_tdm_slot(dai, tx_mask, rx_mask, slots, slot_width);
	// The masks are recorded only on success, and nothing is stored when the driver has no op.
	if (ret == 0) {
		dai->tx_mask = tx_mask;
		dai->rx_mask = rx_mask;
	}
	return soc_ret(dai->dev, "snd_soc_dai_set_tdm_slot", dai->name, ret);
}

int snd_soc_dai_set_channel_map(struct snd_soc_dai *dai, unsigned int tx_num, const unsigned int *tx_slot,
				unsigned int rx_num, const unsigned int *rx_slot)
{
	int ret = -ENOTSUPP;
	if (dai->driver->ops && dai->driver->ops->set_channel_map)
		ret = dai->driver->ops->set_channel_map(dai, tx_num, tx_slot, rx_num, rx_slot);
	return soc_ret(dai->dev, "snd_soc_dai_set_channel_map", dai->name, ret);
}

int snd_soc_dai_digital_mute(struct snd_soc_dai *dai, int mute, int direction)
{
	int ret = -ENOTSUPP;
	if (dai->driver->ops && dai->driver->ops->mute_stream)
		ret = dai->driver->ops->mute_stream(dai, mute, direction);
	return soc_ret(dai->dev, "snd_soc_dai_digital_mute", dai->name, ret);
}

int snd_soc_component_set_sysclk(struct snd_soc_component *c, int clk_id, int source, unsigned int freq, int dir)
{
	// With no driver op the result is -ENOTSUPP, which soc_ret does not log.
	int ret = -ENOTSUPP;
	if (c->driver->set_sysclk)
		ret = c->driver->set_sysclk(c, clk_id, source, freq, dir);
	return soc_ret(c->dev, "snd_soc_component_set_sysclk", c->name, ret);
}

int snd_soc_component_set_pll(struct snd_soc_component *c, int pll_id, int source, unsigned int freq_in,
			      unsigned int freq_out)
{
	// With no driver op the result is -EINVAL, which, unlike -ENOTSUPP, soc_ret logs.
	int ret = -EINVAL;
	if (c->driver->set_pll)
		ret = c->driver->set_pll(c, pll_id, source, freq_in, freq_out);
	return soc_ret(c->dev, "snd_soc_component_set_pll", c->name, ret);
}

void snd_soc_component_init_regmap(struct snd_soc_component *component, struct regmap *regmap)
{
	component->regmap = regmap;
}

unsigned int snd_soc_component_read(struct snd_soc_component *c, unsigned int reg)
{
	unsigned int val = 0;
	// A regmap takes precedence over the driver's read op. A regmap error, or having neither,
	// reads as 0, so callers cannot tell a failure from a zero register.
	if (c->regmap) {
		if (regmap_read(c->regmap, reg, &val))
			val = 0;
	} else if (c->driver->read) {
		val = c->driver->read(c, reg);
	}
	return val;
}

int snd_soc_component_write(struct snd_soc_component *c, unsigned int reg, unsigned int val)
{
	// A regmap takes precedence over the driver's write op. With neither, the write fails with
	// -EIO, which is logged.
	int ret = -EIO;
	if (c->regmap)
		ret = regmap_write(c->regmap, reg, val);
	else if (c->driver->write)
		ret = c->driver->write(c, reg, val);
	return soc_ret(c->dev, "snd_soc_component_write", c->name, ret);
}

int snd_soc_component_update_bits(struct snd_soc_component *c, unsigned int reg, unsigned int mask, unsigned int val)
{
	// Read-modify-write. Example: old 0x0F, mask 0x03 and val 0x01 give 0x0C | 0x01 = 0x0D, which
	// differs from old, so it is written and 1 is returned. An unchanged value skips the write and
	// returns 0.
	unsigned int old = snd_soc_component_read(c, reg);
	unsigned int now = (old & ~mask) | (val & mask);
	if (now == old)
		return 0;
	int ret = snd_soc_component_write(c, reg, now);
	return ret < 0 ? ret : 1;
}
