// The ASoC registry: components and cards, the PCM runtimes of a bound
// card and the DAPM graph between its widgets.
#pragma once

#include "sound_internal.h"

#include <vector>

namespace vesk::sound {

struct DapmPath {
	snd_soc_dapm_widget *source;
	snd_soc_dapm_widget *sink;
	bool connect = true;
};

struct WidgetState {
	std::vector<DapmPath *> sources; // paths into the widget
	std::vector<DapmPath *> sinks;   // paths out of it
};

struct ComponentState {
	std::vector<snd_soc_dai *> dais;
	bool devm = false;
};

struct CardSocState {
	std::vector<snd_soc_pcm_runtime *> rtds;
	std::vector<snd_soc_component *> components; // probed for this card, in probe order
	std::vector<snd_soc_dapm_context *> contexts; // the card's first
	std::vector<snd_soc_dapm_widget *> widgets;   // in creation order
	std::vector<DapmPath *> paths;
	std::vector<snd_pcm_ops *> pcm_ops;
	struct mutex pcm_mutex; // PCM operations and DAPM changes of the card
	bool unbound_waiting = false; // lost a component; binds again when it returns
};

struct SocArea : Area {
	std::vector<snd_soc_component *> components; // registration order
	std::vector<snd_soc_card *> cards;           // registered
	snd_soc_component *dummy = nullptr;
	struct platform_device *dummy_pdev = nullptr;
	struct mutex client_mutex;
	bool mutex_ready = false;
	// Components still registered when the machine goes (the dummy codec).
	void shutdown() override;
};

SocArea &soc_area();
inline CardSocState &soc_state(snd_soc_card *card) { return *static_cast<CardSocState *>(card->vesk); }
inline ComponentState &comp_state(snd_soc_component *c) { return *static_cast<ComponentState *>(c->vesk); }
inline WidgetState &widget_state(snd_soc_dapm_widget *w) { return *static_cast<WidgetState *>(w->vesk); }

// soc_pcm.cpp: the PCM of one link.
int soc_new_pcm(snd_soc_pcm_runtime *rtd);

// soc_dapm.cpp
void dapm_init_context(snd_soc_dapm_context *dapm, snd_soc_card *card, snd_soc_component *component,
		       struct device *dev);
int dapm_new_dai_widgets(snd_soc_dapm_context *dapm, snd_soc_dai *dai);
void dapm_link_dai_widgets(snd_soc_card *card);
void dapm_connect_dai_link_widgets(snd_soc_card *card);
void dapm_new_widgets(snd_soc_card *card);
int dapm_power_widgets(snd_soc_card *card);
void dapm_stream_event(snd_soc_pcm_runtime *rtd, int stream, int event);
void dapm_stream_stop(snd_soc_pcm_runtime *rtd, int stream);
void dapm_shutdown(snd_soc_card *card);
void dapm_free_card(snd_soc_card *card);
int dapm_set_bias_level(snd_soc_dapm_context *dapm, snd_soc_bias_level level);

// soc_core.cpp
int soc_ret(struct device *dev, const char *func, const char *name, int ret);

} // namespace vesk::sound
