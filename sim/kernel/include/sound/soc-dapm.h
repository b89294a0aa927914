/*
 * Declares the dynamic audio power management model: each widget has a type, an optional register
 * bit that switches it on or off, and an optional event callback. Each route names a sink, an
 * optional control and a source. Widget tables and route tables are added to a DAPM context, and
 * the macros here build widget initialisers for the common types. Pins are enabled, disabled and
 * queried by name, and a sync applies the changes. Each context keeps both its current and its
 * target bias level.
 */
#pragma once
/* DAPM: widgets, the routes between them and the power of complete paths. */
#include <sound/control.h>
#include <sound/soc-dai.h>

struct snd_soc_component;
struct snd_soc_card;

/* A reg of -1 means no register controls the widget's power, which is how the INPUT, OUTPUT, MIC,
   HP, SPK and LINE macros set it. */
#define SND_SOC_NOPM (-1)

/* The levels rise with power, so they can be compared directly, for example level >=
   SND_SOC_BIAS_PREPARE. */
enum snd_soc_bias_level {
	SND_SOC_BIAS_OFF = 0,
	SND_SOC_BIAS_STANDBY = 1,
	SND_SOC_BIAS_PREPARE = 2,
	SND_SOC_BIAS_ON = 3,
};

enum snd_soc_dapm_type {
	snd_soc_dapm_input = 0,
	snd_soc_dapm_output,
	snd_soc_dapm_mux,
	snd_soc_dapm_mixer,
	snd_soc_dapm_pga,
	snd_soc_dapm_out_drv,
	snd_soc_dapm_adc,
	snd_soc_dapm_dac,
	snd_soc_dapm_micbias,
	snd_soc_dapm_mic,
	snd_soc_dapm_hp,
	snd_soc_dapm_spk,
	snd_soc_dapm_line,
	snd_soc_dapm_switch,
	snd_soc_dapm_vmid,
	snd_soc_dapm_pre,
	snd_soc_dapm_post,
	snd_soc_dapm_supply,
	snd_soc_dapm_regulator_supply,
	snd_soc_dapm_clock_supply,
	snd_soc_dapm_aif_in,
	snd_soc_dapm_aif_out,
	snd_soc_dapm_siggen,
	snd_soc_dapm_sink,
	snd_soc_dapm_dai_in,
	snd_soc_dapm_dai_out,
	snd_soc_dapm_dai_link,
	snd_soc_dapm_kcontrol,
	/* The last entry equals the number of widget types, so it can be used as an array size. */
	snd_soc_dapm_type_count,
};

/* Event flags. */
#define SND_SOC_DAPM_PRE_PMU 0x1
/* The flags are separate bits, so they can be combined: PRE_PMU | POST_PMD is 0x1 | 0x8 = 0x9. */
#define SND_SOC_DAPM_POST_PMU 0x2
#define SND_SOC_DAPM_PRE_PMD 0x4
#define SND_SOC_DAPM_POST_PMD 0x8

#define SND_SOC_DAPM_STREAM_NOP 0x0
#define SND_SOC_DAPM_STREAM_START 0x1
#define SND_SOC_DAPM_STREAM_STOP 0x2

/* These two bits fit the 2-bit is_ep field, where a widget that is both a source and a sink holds
   3. */
#define SND_SOC_DAPM_EP_SOURCE 0x1
#define SND_SOC_DAPM_EP_SINK 0x2

struct snd_soc_dapm_widget;

struct snd_soc_dapm_context {
	enum snd_soc_bias_level bias_level;
	bool idle_bias_off;
	bool suspend_bias_off;
	struct device *dev;
	struct snd_soc_component *component;
	struct snd_soc_card *card;
	/* Kept apart from bias_level, so the level being moved to can differ from the level currently
	   in effect. */
	enum snd_soc_bias_level target_bias_level;
};

struct snd_soc_dapm_widget {
	enum snd_soc_dapm_type id;
	const char *name;
	const char *sname; /* stream name of AIF widgets */
	/* The widget's power bit is described by reg, shift and mask, with on_val and off_val as the
	   values written when it is on or off. */
	int reg;
	unsigned char shift;
	unsigned int mask;
	unsigned int on_val;
	unsigned int off_val;
	int (*event)(struct snd_soc_dapm_widget *w, struct snd_kcontrol *kcontrol, int event);
	unsigned short event_flags;
	const struct snd_kcontrol_new *kcontrol_news;
	int num_kcontrols;
	/* state */
	struct snd_soc_dapm_context *dapm;
	void *priv;
	unsigned char power : 1;
	unsigned char active : 1;
	unsigned char connected : 1;
	unsigned char new_power : 1;
	unsigned char is_ep : 2;
	unsigned char ignore_suspend : 1;
	void *vesk;
};

struct snd_soc_dapm_route {
	const char *sink;
	/* The control name is for routes that pass through a mixer or mux control. */
	const char *control;
	const char *source;
	int (*connected)(struct snd_soc_dapm_widget *source, struct snd_soc_dapm_widget *sink);
};

#define SND_SOC_DAPM_INPUT(wname) {.id = snd_soc_dapm_input, .name = wname, .sname = NULL, .reg = SND_SOC_NOPM}
#define SND_SOC_DAPM_OUTPUT(wname) {.id = snd_soc_dapm_output, .name = wname, .sname = NULL, .reg = SND_SOC_NOPM}
/* Mic events fire before power-up and after power-down, while the HP, SPK and LINE macros fire
   after power-up and before power-down. */
#define SND_SOC_DAPM_MIC(wname, wevent)                                                                      \
	{.id = snd_soc_dapm_mic, .name = wname, .sname = NULL, .reg = SND_SOC_NOPM, .shift = 0, .mask = 0,   \
	 .on_val = 0, .off_val = 0, .event = wevent, .event_flags = SND_SOC_DAPM_PRE_PMU | SND_SOC_DAPM_POST_PMD}
#define SND_SOC_DAPM_HP(wname, wevent)                                                                       \
	{.id = snd_soc_dapm_hp, .name = wname, .sname = NULL, .reg = SND_SOC_NOPM, .shift = 0, .mask = 0,    \
	 .on_val = 0, .off_val = 0, .event = wevent, .event_flags = SND_SOC_DAPM_POST_PMU | SND_SOC_DAPM_PRE_PMD}
#define SND_SOC_DAPM_SPK(wname, wevent)                                                                      \
	{.id = snd_soc_dapm_spk, .name = wname, .sname = NULL, .reg = SND_SOC_NOPM, .shift = 0, .mask = 0,   \
	 .on_val = 0, .off_val = 0, .event = wevent, .event_flags = SND_SOC_DAPM_POST_PMU | SND_SOC_DAPM_PRE_PMD}
#define SND_SOC_DAPM_LINE(wname, wevent)                                                                     \
	{.id = snd_soc_dapm_line, .name = wname, .sname = NULL, .reg = SND_SOC_NOPM, .shift = 0, .mask = 0,  \
	 .on_val = 0, .off_val = 0, .event = wevent, .event_flags = SND_SOC_DAPM_POST_PMU | SND_SOC_DAPM_PRE_PMD}
/* Has no braces so it can be placed inside other initialisers; winvert = 1 gives on_val 0 and
   off_val 1, and winvert = 0 gives the reverse. */
#define SND_SOC_DAPM_REG_(wid, wname, wsname, wreg, wshift, winvert)                                         \
	.id = wid, .name = wname, .sname = wsname, .reg = wreg, .shift = wshift, .mask = 1,                  \
	.on_val = (winvert) ? 0u : 1u, .off_val = (winvert) ? 1u : 0u
#define SND_SOC_DAPM_PGA(wname, wreg, wshift, winvert, wcontrols, wncontrols)                               \
	{SND_SOC_DAPM_REG_(snd_soc_dapm_pga, wname, NULL, wreg, wshift, winvert), .event = NULL,             \
	 .event_flags = 0, .kcontrol_news = wcontrols, .num_kcontrols = wncontrols}
#define SND_SOC_DAPM_MIXER(wname, wreg, wshift, winvert, wcontrols, wncontrols)                             \
	{SND_SOC_DAPM_REG_(snd_soc_dapm_mixer, wname, NULL, wreg, wshift, winvert), .event = NULL,           \
	 .event_flags = 0, .kcontrol_news = wcontrols, .num_kcontrols = wncontrols}
#define SND_SOC_DAPM_SUPPLY(wname, wreg, wshift, winvert, wevent, wflags)                                   \
	{SND_SOC_DAPM_REG_(snd_soc_dapm_supply, wname, NULL, wreg, wshift, winvert), .event = wevent,        \
	 .event_flags = wflags}
/* wchan is accepted but never used in the expansion. */
#define SND_SOC_DAPM_AIF_IN(wname, stname, wchan, wreg, wshift, winvert)                                    \
	{SND_SOC_DAPM_REG_(snd_soc_dapm_aif_in, wname, stname, wreg, wshift, winvert)}
#define SND_SOC_DAPM_AIF_OUT(wname, stname, wchan, wreg, wshift, winvert)                                   \
	{SND_SOC_DAPM_REG_(snd_soc_dapm_aif_out, wname, stname, wreg, wshift, winvert)}
#define SND_SOC_DAPM_ADC(wname, stname, wreg, wshift, winvert)                                              \
	{SND_SOC_DAPM_REG_(snd_soc_dapm_adc, wname, stname, wreg, wshift, winvert)}
#define SND_SOC_DAPM_DAC(wname, stname, wreg, wshift, winvert)                                              \
	{SND_SOC_DAPM_REG_(snd_soc_dapm_dac, wname, stname, wreg, wshift, winvert)}

/* Pin switches on the card's pins. */
int snd_soc_dapm_info_pin_switch(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_info *uinfo);
int snd_soc_dapm_get_pin_switch(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol);
int snd_soc_dapm_put_pin_switch(struct snd_kcontrol *kcontrol, struct snd_ctl_elem_value *ucontrol);
/* The switch name is the pin name with " Switch" appended by string-literal concatenation, and
   private_value holds the address of the pin name so the handlers can find the pin. */
#define SOC_DAPM_PIN_SWITCH(xname)                                                                          \
	{.iface = SNDRV_CTL_ELEM_IFACE_MIXER, .name = xname " Switch", .info = snd_soc_dapm_info_pin_switch, \
	 .get = snd_soc_dapm_get_pin_switch, .put = snd_soc_dapm_put_pin_switch,                            \
	 .private_value = (unsigned long)xname}

int snd_soc_dapm_new_controls(struct snd_soc_dapm_context *dapm, const struct snd_soc_dapm_widget *widget,
			      unsigned int num);
int snd_soc_dapm_add_routes(struct snd_soc_dapm_context *dapm, const struct snd_soc_dapm_route *route, int num);
int snd_soc_dapm_enable_pin(struct snd_soc_dapm_context *dapm, const char *pin);
int snd_soc_dapm_disable_pin(struct snd_soc_dapm_context *dapm, const char *pin);
int snd_soc_dapm_get_pin_status(struct snd_soc_dapm_context *dapm, const char *pin);
int snd_soc_dapm_sync(struct snd_soc_dapm_context *dapm);
int snd_soc_dapm_force_bias_level(struct snd_soc_dapm_context *dapm, enum snd_soc_bias_level level);
static inline enum snd_soc_bias_level snd_soc_dapm_get_bias_level(struct snd_soc_dapm_context *dapm)
{
	/* Returns the level currently in effect, not target_bias_level. */
	return dapm->bias_level;
}
/* The widget of this name in the card, preferring the context's own; NULL if none. */
struct snd_soc_dapm_widget *snd_soc_dapm_find_widget(struct snd_soc_dapm_context *dapm, const char *name);
