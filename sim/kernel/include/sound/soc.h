/*
 * Describes the machine side of ASoC: a card lists DAI links, and each link names its CPU, codec
 * and platform components by name, device-tree node or DAI name. A PCM runtime ties one link to
 * its DAIs and components, keeping the CPU DAIs first and the codec DAIs after them in one array
 * that the macros index. A substream's private_data points to its runtime. The declared functions
 * register cards, look up runtimes, DAIs and kcontrols, and set stream parameters, DAI formats and
 * controls.
 */
#pragma once
/* ASoC machine side: cards built from DAI links between components. */
#include <sound/control.h>
#include <sound/pcm.h>
#include <sound/pcm_params.h>
#include <sound/soc-component.h>
#include <sound/soc-dai.h>
#include <sound/soc-dapm.h>
#include <sound/soc-jack.h>
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/workqueue.h>

struct snd_soc_dai_link_component {
	const char *name;
	struct device_node *of_node;
	const char *dai_name;
};

struct snd_soc_ops {
	int (*startup)(struct snd_pcm_substream *substream);
	void (*shutdown)(struct snd_pcm_substream *substream);
	int (*hw_params)(struct snd_pcm_substream *substream, struct snd_pcm_hw_params *params);
	int (*hw_free)(struct snd_pcm_substream *substream);
	int (*prepare)(struct snd_pcm_substream *substream);
	int (*trigger)(struct snd_pcm_substream *substream, int cmd);
};

struct snd_soc_pcm_runtime;

struct snd_soc_dai_link {
	const char *name;
	const char *stream_name;
	struct snd_soc_dai_link_component *cpus;
	unsigned int num_cpus;
	struct snd_soc_dai_link_component *codecs;
	unsigned int num_codecs;
	struct snd_soc_dai_link_component *platforms;
	unsigned int num_platforms;
	int id;
	/* Uses the SND_SOC_DAIFMT_ fields, so for example 0x4101 means I2S, normal clock polarity, and
	   codec consumer of both clocks. */
	unsigned int dai_fmt;
	int (*init)(struct snd_soc_pcm_runtime *rtd);
	void (*exit)(struct snd_soc_pcm_runtime *rtd);
	const struct snd_soc_ops *ops;
	unsigned int nonatomic : 1;
	unsigned int playback_only : 1;
	unsigned int capture_only : 1;
	unsigned int ignore_suspend : 1;
	unsigned int ignore_pmdown_time : 1;
	unsigned int symmetric_rate : 1;
};

/* Passes its arguments through unchanged, so that a list containing commas reaches another macro
   as one argument. */
#define DAILINK_COMP_ARRAY(param...) param
#define SND_SOC_DAILINK_DEF(name, def...) static struct snd_soc_dai_link_component name[] = {def}
/* Defines three static arrays named with the suffixes _cpus, _codecs and _platforms; for example
   DEFS(pri, ...) creates pri_cpus, pri_codecs and pri_platforms. */
#define SND_SOC_DAILINK_DEFS(name, cpu, codec, platform...)                                                \
	SND_SOC_DAILINK_DEF(name##_cpus, cpu);                                                              \
	SND_SOC_DAILINK_DEF(name##_codecs, codec);                                                          \
	SND_SOC_DAILINK_DEF(name##_platforms, platform)
/* Fills the link's pointers and counts from those three arrays, with ARRAY_SIZE giving each count,
   so REG(pri) sets num_cpus to the number of entries in pri_cpus. */
#define SND_SOC_DAILINK_REG(name)                                                                           \
	.cpus = name##_cpus, .num_cpus = ARRAY_SIZE(name##_cpus), .codecs = name##_codecs,                  \
	.num_codecs = ARRAY_SIZE(name##_codecs), .platforms = name##_platforms,                             \
	.num_platforms = ARRAY_SIZE(name##_platforms)
/* Makes one zeroed entry, which ARRAY_SIZE still counts, so a list holding only COMP_EMPTY() gives
   a count of 1. */
#define COMP_EMPTY() {}
/* Names only a DAI, leaving both the component name and the node NULL. */
#define COMP_CPU(_dai) {.name = NULL, .of_node = NULL, .dai_name = _dai}
#define COMP_CODEC(_name, _dai) {.name = _name, .of_node = NULL, .dai_name = _dai}
#define COMP_PLATFORM(_name) {.name = _name}
#define COMP_DUMMY() {.name = "snd-soc-dummy", .of_node = NULL, .dai_name = "snd-soc-dummy-dai"}

struct snd_soc_card {
	const char *name;
	const char *long_name;
	const char *driver_name;
	struct device *dev;
	struct snd_card *snd_card;
	struct module *owner;
	int (*probe)(struct snd_soc_card *card);
	int (*late_probe)(struct snd_soc_card *card);
	void (*remove)(struct snd_soc_card *card);
	int (*set_bias_level)(struct snd_soc_card *card, struct snd_soc_dapm_context *dapm,
			      enum snd_soc_bias_level level);
	int (*set_bias_level_post)(struct snd_soc_card *card, struct snd_soc_dapm_context *dapm,
				   enum snd_soc_bias_level level);
	int pmdown_time;
	struct snd_soc_dai_link *dai_link;
	int num_links;
	const struct snd_kcontrol_new *controls;
	int num_controls;
	const struct snd_soc_dapm_widget *dapm_widgets;
	int num_dapm_widgets;
	const struct snd_soc_dapm_route *dapm_routes;
	int num_dapm_routes;
	bool fully_routed;
	bool instantiated;
	struct snd_soc_dapm_context dapm;
	void *drvdata;
	void *vesk;
};

struct snd_soc_pcm_runtime {
	struct device *dev;
	struct snd_soc_card *card;
	struct snd_soc_dai_link *dai_link;
	struct snd_pcm *pcm;
	unsigned int num;
	/* CPU DAIs fill slots 0 to num_cpus - 1, and codec DAIs follow them. */
	struct snd_soc_dai **dais;
	unsigned int num_cpus;
	unsigned int num_codecs;
	struct snd_soc_component **components;
	unsigned int num_components;
	unsigned int pmdown_time;
	unsigned int pop_wait : 1;
	struct delayed_work delayed_work;
};

#define snd_soc_rtd_to_cpu(rtd, n) ((rtd)->dais[n])
/* Codec n sits after every CPU DAI: with num_cpus = 1, codec 0 is dais[1]. */
#define snd_soc_rtd_to_codec(rtd, n) ((rtd)->dais[(n) + (rtd)->num_cpus])
#define asoc_rtd_to_cpu snd_soc_rtd_to_cpu
#define asoc_rtd_to_codec snd_soc_rtd_to_codec
/* The condition also assigns dai, so the loop stops early at the first NULL entry as well as at
   the count. */
#define for_each_rtd_codec_dais(rtd, i, dai) \
	for ((i) = 0; ((i) < (rtd)->num_codecs) && ((dai) = snd_soc_rtd_to_codec(rtd, i)); (i)++)
#define for_each_rtd_cpu_dais(rtd, i, dai) \
	for ((i) = 0; ((i) < (rtd)->num_cpus) && ((dai) = snd_soc_rtd_to_cpu(rtd, i)); (i)++)
static inline struct snd_soc_pcm_runtime *snd_soc_substream_to_rtd(const struct snd_pcm_substream *substream)
{
	/* Valid only for substreams whose private_data was set to an ASoC runtime; the cast checks
	   nothing. */
	return (struct snd_soc_pcm_runtime *)substream->private_data;
}
#define asoc_substream_to_rtd snd_soc_substream_to_rtd

int snd_soc_register_card(struct snd_soc_card *card);
void snd_soc_unregister_card(struct snd_soc_card *card);
int devm_snd_soc_register_card(struct device *dev, struct snd_soc_card *card);
/* Card driver data lives in the card itself, unlike component and DAI data, which live on their
   devices. */
static inline void snd_soc_card_set_drvdata(struct snd_soc_card *card, void *data) { card->drvdata = data; }
static inline void *snd_soc_card_get_drvdata(struct snd_soc_card *card) { return card->drvdata; }
struct snd_soc_pcm_runtime *snd_soc_get_pcm_runtime(struct snd_soc_card *card, struct snd_soc_dai_link *dai_link);
/* The registered DAI a link component names, or NULL. */
struct snd_soc_dai *snd_soc_find_dai_with_mutex(const struct snd_soc_dai_link_component *dlc);
struct snd_kcontrol *snd_soc_card_get_kcontrol(struct snd_soc_card *card, const char *name);

int snd_soc_set_runtime_hwparams(struct snd_pcm_substream *substream, const struct snd_pcm_hardware *hw);
unsigned int snd_soc_daifmt_clock_provider_flipped(unsigned int dai_fmt);
int snd_soc_runtime_set_dai_fmt(struct snd_soc_pcm_runtime *rtd, unsigned int dai_fmt);
int snd_soc_add_card_controls(struct snd_soc_card *card, const struct snd_kcontrol_new *controls, int num_controls);
