/*
 * Describes audio components: a driver gives static tables of controls, DAPM widgets and routes,
 * plus callbacks for register access, clocks, bias and PCM operations. An instance ties one device
 * to its card, its driver, an optional register map and its own embedded DAPM context.
 * Registration creates the component together with an array of DAI drivers. Register reads, writes
 * and bit updates go through the declared accessors. The inline helpers convert between a
 * component, its DAPM context and a kcontrol.
 */
#pragma once
/* ASoC components: a device's DAIs, widgets, controls and PCM operations. */
#include <sound/soc-dapm.h>

struct snd_soc_pcm_runtime;
struct regmap;

struct snd_soc_component_driver {
	const char *name;
	/* Each table pointer is paired with the count that follows it, which gives the number of
	   entries in that table. */
	const struct snd_kcontrol_new *controls;
	unsigned int num_controls;
	const struct snd_soc_dapm_widget *dapm_widgets;
	unsigned int num_dapm_widgets;
	const struct snd_soc_dapm_route *dapm_routes;
	unsigned int num_dapm_routes;

	int (*probe)(struct snd_soc_component *component);
	void (*remove)(struct snd_soc_component *component);

	/* register access when there is no register map */
	unsigned int (*read)(struct snd_soc_component *component, unsigned int reg);
	int (*write)(struct snd_soc_component *component, unsigned int reg, unsigned int val);

	int (*set_sysclk)(struct snd_soc_component *component, int clk_id, int source, unsigned int freq, int dir);
	int (*set_pll)(struct snd_soc_component *component, int pll_id, int source, unsigned int freq_in,
		       unsigned int freq_out);
	int (*set_bias_level)(struct snd_soc_component *component, enum snd_soc_bias_level level);

	/* The PCM callbacks follow a substream's life, going open, hw_params, prepare, then trigger,
	   with hw_free and close undoing the earlier steps. */
	int (*pcm_construct)(struct snd_soc_component *component, struct snd_soc_pcm_runtime *rtd);
	void (*pcm_destruct)(struct snd_soc_component *component, struct snd_pcm *pcm);
	int (*open)(struct snd_soc_component *component, struct snd_pcm_substream *substream);
	int (*close)(struct snd_soc_component *component, struct snd_pcm_substream *substream);
	int (*ioctl)(struct snd_soc_component *component, struct snd_pcm_substream *substream, unsigned int cmd,
		     void *arg);
	int (*hw_params)(struct snd_soc_component *component, struct snd_pcm_substream *substream,
			 struct snd_pcm_hw_params *params);
	int (*hw_free)(struct snd_soc_component *component, struct snd_pcm_substream *substream);
	int (*prepare)(struct snd_soc_component *component, struct snd_pcm_substream *substream);
	int (*trigger)(struct snd_soc_component *component, struct snd_pcm_substream *substream, int cmd);
	int (*sync_stop)(struct snd_soc_component *component, struct snd_pcm_substream *substream);
	/* Returns the current position in frames within the substream's buffer. */
	snd_pcm_uframes_t (*pointer)(struct snd_soc_component *component, struct snd_pcm_substream *substream);
	int (*copy)(struct snd_soc_component *component, struct snd_pcm_substream *substream, int channel,
		    unsigned long pos, struct iov_iter *iter, unsigned long bytes);
	int (*mmap)(struct snd_soc_component *component, struct snd_pcm_substream *substream,
		    struct vm_area_struct *vma);
	int (*ack)(struct snd_soc_component *component, struct snd_pcm_substream *substream);

	/* One-bit policy flags that stay fixed for every instance made from this driver. */
	unsigned int idle_bias_on : 1;
	unsigned int suspend_bias_off : 1;
	unsigned int use_pmdown_time : 1;
	unsigned int endianness : 1;
	unsigned int legacy_dai_naming : 1;
};

struct snd_soc_component {
	const char *name;
	int id;
	const char *name_prefix;
	struct device *dev;
	struct snd_soc_card *card;
	const struct snd_soc_component_driver *driver;
	struct regmap *regmap;
	/* The context is embedded, so its address stays valid exactly as long as the component exists. */
	struct snd_soc_dapm_context dapm;
	int num_dai;
	unsigned int active;
	bool probed;
	void *vesk;
};

/* Driver data is kept on the component's device, not on the component itself, so it is the value
   last set on that device. */
static inline void *snd_soc_component_get_drvdata(struct snd_soc_component *c) { return dev_get_drvdata(c->dev); }
static inline struct snd_soc_dapm_context *snd_soc_component_get_dapm(struct snd_soc_component *c)
{
	return &c->dapm;
}
static inline struct snd_soc_component *snd_soc_dapm_to_component(struct snd_soc_dapm_context *dapm)
{
	/* Relies on the context's component back pointer, which pairs with the context embedded in a
	   component. */
	return dapm->component;
}

/* dai_drv points to num_dai DAI drivers that are registered with the component. */
int snd_soc_register_component(struct device *dev, const struct snd_soc_component_driver *component_driver,
			       struct snd_soc_dai_driver *dai_drv, int num_dai);
void snd_soc_unregister_component(struct device *dev);
void snd_soc_unregister_component_by_driver(struct device *dev, const struct snd_soc_component_driver *drv);
/* Device-managed variant: the component is unregistered automatically when the device is unbound. */
int devm_snd_soc_register_component(struct device *dev, const struct snd_soc_component_driver *component_driver,
				    struct snd_soc_dai_driver *dai_drv, int num_dai);

void snd_soc_component_init_regmap(struct snd_soc_component *component, struct regmap *regmap);
unsigned int snd_soc_component_read(struct snd_soc_component *component, unsigned int reg);
int snd_soc_component_write(struct snd_soc_component *component, unsigned int reg, unsigned int val);
/* 1 when the value changed, 0 when not, -errno on failure. */
int snd_soc_component_update_bits(struct snd_soc_component *component, unsigned int reg, unsigned int mask,
				  unsigned int val);
int snd_soc_component_set_sysclk(struct snd_soc_component *component, int clk_id, int source, unsigned int freq,
				 int dir);
int snd_soc_component_set_pll(struct snd_soc_component *component, int pll_id, int source, unsigned int freq_in,
			      unsigned int freq_out);
int snd_soc_add_component_controls(struct snd_soc_component *component, const struct snd_kcontrol_new *controls,
				   unsigned int num_controls);
static inline struct snd_soc_component *snd_soc_kcontrol_component(struct snd_kcontrol *kcontrol)
{
	/* Valid only for controls whose private_data holds a component pointer; the cast itself checks
	   nothing. */
	return (struct snd_soc_component *)kcontrol->private_data;
}
