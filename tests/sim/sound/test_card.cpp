/*
 * Supplies the ASoC drivers behind the sound tests and records their callbacks into one
 * SoundTrace. The CPU component drives each stream direction with an hrtimer that, every period,
 * copies played bytes from the DMA buffer into the trace or fills the capture period with a
 * counting pattern, then reports the elapsed period. The codec keeps its registers in the trace
 * and powers DAPM widgets through them; the card joins CPU and codec through three links with two
 * pin switches. SoundCardTest::SetUp clears the trace and registers the three drivers, add_cpu,
 * add_codec and add_card bind them, and calls_since and calls_matching slice the call log from a
 * mark.
 */
#include "test_card.h"

#include <linux/delay.h>
#include <linux/ktime.h>

#include <algorithm>

namespace vesk::test {

namespace {

// One trace shared by the CPU, codec and card drivers; SetUp resets it and sound_trace() exposes
// it.
SoundTrace trace;

// Appends a callback's name to the ordered call log.
void note(const std::string &s)
{
	trace.calls.push_back(s);
}

// State of one stream direction, indexed by substream->stream, playback 0 and capture 1.
struct CpuStream {
	// Fires every period while the stream runs.
	struct hrtimer timer;
	// Set at start and cleared at stop; null tells the timer not to restart.
	struct snd_pcm_substream *substream;
	// Set by cpu_hw_params.
	u64 period_ns;
	// Byte offset of the next period in the DMA buffer, reported as the hardware pointer.
	unsigned pos;
	unsigned char next; // capture pattern
};

struct CpuPriv {
	CpuStream streams[2];
};

// Private data of the bound CPU device, through which the component callbacks reach their stream.
CpuPriv *cpu_priv;

// Constraints applied at open; channels and format are narrowed further by the DAIs.
const struct snd_pcm_hardware cpu_hw = {
	.info = SNDRV_PCM_INFO_INTERLEAVED | SNDRV_PCM_INFO_MMAP | SNDRV_PCM_INFO_MMAP_VALID,
	.formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S32_LE,
	.rates = SNDRV_PCM_RATE_48000,
	.rate_min = 48000,
	.rate_max = 48000,
	.channels_min = 1,
	.channels_max = 8,
	.buffer_bytes_max = 65536,
	.period_bytes_min = 256,
	.period_bytes_max = 16384,
	.periods_min = 2,
	.periods_max = 16,
};

enum hrtimer_restart cpu_period(struct hrtimer *t)
{
	// Recovers the stream from its embedded timer.
	auto *cs = container_of(t, CpuStream, timer);
	snd_pcm_substream *s = cs->substream;
	if (!s)
		return HRTIMER_NORESTART;
	snd_pcm_runtime *r = s->runtime;
	size_t period = snd_pcm_lib_period_bytes(s), buffer = snd_pcm_lib_buffer_bytes(s);
	// Playback appends one period starting at pos to played; capture writes the next bytes of the
	// counter into the buffer.
	if (s->stream == SNDRV_PCM_STREAM_PLAYBACK)
		trace.played.insert(trace.played.end(), r->dma_area + cs->pos, r->dma_area + cs->pos + period);
	else
		for (size_t i = 0; i < period; i++)
			r->dma_area[cs->pos + i] = cs->next++;
	// With 1920-byte periods in a 7680-byte buffer, pos goes 0, 1920, 3840, 5760, 0.
	cs->pos = (unsigned)((cs->pos + period) % buffer);
	// Reported after pos has advanced, so the pointer callback already shows the new period.
	snd_pcm_period_elapsed(s);
	// Reschedules one period from now.
	hrtimer_forward_now(t, ns_to_ktime(cs->period_ns));
	return HRTIMER_RESTART;
}

int cpu_construct(struct snd_soc_component *c, struct snd_soc_pcm_runtime *rtd)
{
	note("cpu pcm_construct");
	// Preallocates a managed 64 KiB buffer per substream, equal to buffer_bytes_max.
	return snd_pcm_set_managed_buffer_all(rtd->pcm, SNDRV_DMA_TYPE_DEV, c->dev, 65536, 65536);
}

int cpu_open(struct snd_soc_component *, struct snd_pcm_substream *s)
{
	note("cpu open");
	snd_soc_set_runtime_hwparams(s, &cpu_hw);
	// Steps of 64 bytes on period and buffer size, so 100 frames at 4 bytes, 400 bytes, is
	// refused.
	snd_pcm_hw_constraint_step(s->runtime, 0, SNDRV_PCM_HW_PARAM_PERIOD_BYTES, 64);
	snd_pcm_hw_constraint_step(s->runtime, 0, SNDRV_PCM_HW_PARAM_BUFFER_BYTES, 64);
	return 0;
}

int cpu_close(struct snd_soc_component *, struct snd_pcm_substream *)
{
	note("cpu close");
	return 0;
}

int cpu_hw_params(struct snd_soc_component *, struct snd_pcm_substream *s, struct snd_pcm_hw_params *p)
{
	note("cpu hw_params");
	// Period length in ns: 480 frames at 48000 Hz gives 480 * 1000000000 / 48000 = 10000000 ns.
	cpu_priv->streams[s->stream].period_ns = (u64)params_period_size(p) * 1000000000ULL / params_rate(p);
	return 0;
}

int cpu_hw_free(struct snd_soc_component *, struct snd_pcm_substream *)
{
	note("cpu hw_free");
	return 0;
}

int cpu_prepare(struct snd_soc_component *, struct snd_pcm_substream *s)
{
	note("cpu prepare");
	// The pointer starts from zero after each prepare, including the one after XRUN.
	cpu_priv->streams[s->stream].pos = 0;
	return 0;
}

int cpu_trigger(struct snd_soc_component *, struct snd_pcm_substream *s, int cmd)
{
	note("cpu trigger " + std::to_string(cmd));
	CpuStream &cs = cpu_priv->streams[s->stream];
	// SNDRV_PCM_TRIGGER_START starts the timer one period ahead; any other command stops it.
	if (cmd == SNDRV_PCM_TRIGGER_START) {
		cs.substream = s;
		hrtimer_start(&cs.timer, ns_to_ktime(cs.period_ns), HRTIMER_MODE_REL);
	} else {
		// Clearing substream first makes a timer that still fires stop instead of restarting, as
		// try_to_cancel does not wait for a running callback.
		cs.substream = nullptr;
		hrtimer_try_to_cancel(&cs.timer);
	}
	return 0;
}

snd_pcm_uframes_t cpu_pointer(struct snd_soc_component *, struct snd_pcm_substream *s)
{
	// Converts pos to frames: 3840 bytes at 4 bytes per frame is 960.
	return bytes_to_frames(s->runtime, cpu_priv->streams[s->stream].pos);
}

int cpu_dai_fmt(struct snd_soc_dai *dai, unsigned int fmt)
{
	note("cpu set_fmt");
	// Kept so tests can compare the format each link sets on the CPU side.
	trace.cpu_fmt.push_back(fmt);
	return 0;
}

int cpu_dai_hw_params(struct snd_pcm_substream *, struct snd_pcm_hw_params *, struct snd_soc_dai *dai)
{
	note("cpu dai hw_params");
	return 0;
}

int cpu_dai_trigger(struct snd_pcm_substream *, int cmd, struct snd_soc_dai *)
{
	note("cpu dai trigger " + std::to_string(cmd));
	return 0;
}

const struct snd_soc_dai_ops cpu_dai_ops = {
	.set_fmt = cpu_dai_fmt,
	.hw_params = cpu_dai_hw_params,
	.trigger = cpu_dai_trigger,
};

// Three DAIs with ids 0 to 2; the aux DAI has no ops, so its link records no DAI calls.
struct snd_soc_dai_driver cpu_dais[] = {
	{.name = "vtest-cpu-play", .id = 0, .ops = &cpu_dai_ops,
	 .playback = {.stream_name = "CPU Playback", .formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S32_LE,
		      .rates = SNDRV_PCM_RATE_48000, .channels_min = 2, .channels_max = 2}},
	{.name = "vtest-cpu-rec", .id = 1, .ops = &cpu_dai_ops,
	 .capture = {.stream_name = "CPU Capture", .formats = SNDRV_PCM_FMTBIT_S16_LE,
		     .rates = SNDRV_PCM_RATE_48000, .channels_min = 2, .channels_max = 2}},
	{.name = "vtest-cpu-aux", .id = 2,
	 .playback = {.stream_name = "CPU Aux Playback", .formats = SNDRV_PCM_FMTBIT_S32_LE,
		      .rates = SNDRV_PCM_RATE_48000, .channels_min = 2, .channels_max = 4}},
};

const struct snd_soc_component_driver cpu_component = {
	.name = "vtest-cpu",
	.pcm_construct = cpu_construct,
	.open = cpu_open,
	.close = cpu_close,
	.hw_params = cpu_hw_params,
	.hw_free = cpu_hw_free,
	.prepare = cpu_prepare,
	.trigger = cpu_trigger,
	.pointer = cpu_pointer,
};

// hrtimer_cancel waits for a running callback, so no timer touches the private data after this
// returns.
void cpu_stop_timers(void *data)
{
	auto *p = (CpuPriv *)data;
	for (auto &cs : p->streams)
		hrtimer_cancel(&cs.timer);
}

int cpu_probe(struct platform_device *pdev)
{
	auto *p = (CpuPriv *)devm_kzalloc(&pdev->dev, sizeof(CpuPriv), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (auto &cs : p->streams)
		hrtimer_setup(&cs.timer, cpu_period, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	cpu_priv = p;
	// Added after the allocation and before the component, so at unbind devm stops the timers
	// after the component is unregistered and before CpuPriv is freed; if adding fails the action
	// runs at once.
	int ret = devm_add_action_or_reset(&pdev->dev, cpu_stop_timers, p);
	if (ret)
		return ret;
	return devm_snd_soc_register_component(&pdev->dev, &cpu_component, cpu_dais, ARRAY_SIZE(cpu_dais));
}

struct platform_driver cpu_driver = {.probe = cpu_probe, .driver = {.name = "vtest-cpu"}};

/* The codec. */
unsigned codec_read(struct snd_soc_component *, unsigned int reg) { return trace.codec_regs[reg]; }
// Stores the value and logs each write as a register and value pair.
int codec_write(struct snd_soc_component *, unsigned int reg, unsigned int val)
{
	trace.codec_regs[reg] = val;
	trace.codec_writes.emplace_back(reg, val);
	return 0;
}

int codec_bias(struct snd_soc_component *, enum snd_soc_bias_level level)
{
	// level is the level being entered.
	note("codec bias " + std::to_string(level));
	return 0;
}

int codec_dai_fmt(struct snd_soc_dai *, unsigned int fmt)
{
	note("codec set_fmt");
	trace.codec_fmt.push_back(fmt);
	return 0;
}

int codec_dai_hw_params(struct snd_pcm_substream *, struct snd_pcm_hw_params *, struct snd_soc_dai *)
{
	note("codec dai hw_params");
	// Tests set fail_codec_hw_params to make this step fail.
	return trace.fail_codec_hw_params ? -EINVAL : 0;
}

int codec_dai_hw_free(struct snd_pcm_substream *, struct snd_soc_dai *)
{
	note("codec dai hw_free");
	return 0;
}

int codec_dai_trigger(struct snd_pcm_substream *, int cmd, struct snd_soc_dai *)
{
	note("codec dai trigger " + std::to_string(cmd));
	return 0;
}

const struct snd_soc_dai_ops codec_dai_ops = {
	.set_fmt = codec_dai_fmt,
	.hw_params = codec_dai_hw_params,
	.hw_free = codec_dai_hw_free,
	.trigger = codec_dai_trigger,
};

struct snd_soc_dai_driver codec_dai = {
	.name = "vtest-codec-dai",
	.ops = &codec_dai_ops,
	.capture = {.stream_name = "Codec Capture", .formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S32_LE,
		    .rates = SNDRV_PCM_RATE_8000_192000, .channels_min = 1, .channels_max = 2},
	.playback = {.stream_name = "Codec Playback", .formats = SNDRV_PCM_FMTBIT_S16_LE | SNDRV_PCM_FMTBIT_S32_LE,
		     .rates = SNDRV_PCM_RATE_8000_192000, .channels_min = 1, .channels_max = 2},
};

// Power bits: 0x10 bit 0 AIFRX and bit 1 OUTPGA, 0x11 bit 0 INPGA and bit 1 AIFTX, 0x12 bit 0
// MICBIAS; AIFRX and AIFTX bind to the DAI streams by name.
const struct snd_soc_dapm_widget codec_widgets[] = {
	SND_SOC_DAPM_AIF_IN("AIFRX", "Codec Playback", 0, 0x10, 0, 0),
	SND_SOC_DAPM_PGA("OUTPGA", 0x10, 1, 0, NULL, 0),
	SND_SOC_DAPM_OUTPUT("HPOUT"),
	SND_SOC_DAPM_INPUT("IN1"),
	SND_SOC_DAPM_PGA("INPGA", 0x11, 0, 0, NULL, 0),
	SND_SOC_DAPM_AIF_OUT("AIFTX", "Codec Capture", 0, 0x11, 1, 0),
	SND_SOC_DAPM_SUPPLY("MICBIAS", 0x12, 0, 0, NULL, 0),
};

// Sink, control, source: playback runs AIFRX to OUTPGA to HPOUT, capture IN1 to INPGA to AIFTX.
const struct snd_soc_dapm_route codec_routes[] = {
	{"OUTPGA", NULL, "AIFRX"},
	{"HPOUT", NULL, "OUTPGA"},
	{"INPGA", NULL, "IN1"},
	{"AIFTX", NULL, "INPGA"},
};

const struct snd_soc_component_driver codec_component = {
	.name = "vtest-codec",
	.dapm_widgets = codec_widgets,
	.num_dapm_widgets = ARRAY_SIZE(codec_widgets),
	.dapm_routes = codec_routes,
	.num_dapm_routes = ARRAY_SIZE(codec_routes),
	.read = codec_read,
	.write = codec_write,
	.set_bias_level = codec_bias,
};

int codec_probe(struct platform_device *pdev)
{
	return devm_snd_soc_register_component(&pdev->dev, &codec_component, &codec_dai, 1);
}

struct platform_driver codec_driver = {.probe = codec_probe, .driver = {.name = "vtest-codec"}};

/* The card. */
int card_bias(struct snd_soc_card *, struct snd_soc_dapm_context *dapm, enum snd_soc_bias_level level)
{
	// Card-level contexts have no component and are logged as "card".
	std::string ctx = dapm->component ? dapm->component->driver->name : "card";
	// dapm->bias_level still holds the old level when the hook runs, so each entry reads old>new,
	// such as vtest-codec:0>1.
	trace.bias.push_back(ctx + ":" + std::to_string(dapm->bias_level) + ">" + std::to_string(level));
	return 0;
}

int link_hw_params(struct snd_pcm_substream *, struct snd_pcm_hw_params *)
{
	note("link hw_params");
	return 0;
}

int link_trigger(struct snd_pcm_substream *, int cmd)
{
	note("link trigger " + std::to_string(cmd));
	return 0;
}

// Only the Play link uses these, so link calls in the trace come from playback.
const struct snd_soc_ops link_ops = {.hw_params = link_hw_params, .trigger = link_trigger};

SND_SOC_DAILINK_DEFS(play, DAILINK_COMP_ARRAY(COMP_CPU("vtest-cpu-play")),
		     DAILINK_COMP_ARRAY(COMP_CODEC("vtest-codec", "vtest-codec-dai")),
		     DAILINK_COMP_ARRAY(COMP_PLATFORM("vtest-cpu")));
SND_SOC_DAILINK_DEFS(rec, DAILINK_COMP_ARRAY(COMP_CPU("vtest-cpu-rec")),
		     DAILINK_COMP_ARRAY(COMP_CODEC("vtest-codec", "vtest-codec-dai")),
		     DAILINK_COMP_ARRAY(COMP_PLATFORM("vtest-cpu")));
struct snd_soc_dai_link_component aux_cpus[] = {COMP_CPU("vtest-cpu-aux")};
struct snd_soc_dai_link_component aux_platforms[] = {COMP_PLATFORM("vtest-cpu")};

// Link order gives the PCM device numbers 0, 1 and 2. Aux has no codecs and no dai_fmt, so it runs
// on the dummy codec and sets no format.
struct snd_soc_dai_link links[] = {
	{.name = "Play", .stream_name = "Play", SND_SOC_DAILINK_REG(play),
	 .dai_fmt = SND_SOC_DAIFMT_I2S | SND_SOC_DAIFMT_NB_NF | SND_SOC_DAIFMT_CBC_CFC, .ops = &link_ops,
	 .playback_only = 1},
	{.name = "Rec", .stream_name = "Rec", SND_SOC_DAILINK_REG(rec),
	 .dai_fmt = SND_SOC_DAIFMT_DSP_A | SND_SOC_DAIFMT_IB_NF | SND_SOC_DAIFMT_CBC_CFC, .capture_only = 1},
	{.name = "Aux", .stream_name = "Aux", .cpus = aux_cpus, .num_cpus = 1, .codecs = nullptr, .num_codecs = 0,
	 .platforms = aux_platforms, .num_platforms = 1, .playback_only = 1},
};

const struct snd_soc_dapm_widget card_widgets[] = {
	SND_SOC_DAPM_HP("Headphone", NULL),
	SND_SOC_DAPM_MIC("Mic", NULL),
};

// Headphone is fed by HPOUT; Mic feeds IN1 and needs MICBIAS, so a powered capture path also
// powers MICBIAS.
const struct snd_soc_dapm_route card_routes[] = {
	{"Headphone", NULL, "HPOUT"},
	{"IN1", NULL, "Mic"},
	{"Mic", NULL, "MICBIAS"},
};

// Switches that enable or cut the Headphone and Mic endpoints.
const struct snd_kcontrol_new card_controls[] = {
	SOC_DAPM_PIN_SWITCH("Headphone"),
	SOC_DAPM_PIN_SWITCH("Mic"),
};

struct snd_soc_card vtest_card = {
	.name = "VTest",
	.set_bias_level = card_bias,
	.dai_link = links,
	.num_links = ARRAY_SIZE(links),
	.controls = card_controls,
	.num_controls = ARRAY_SIZE(card_controls),
	.dapm_widgets = card_widgets,
	.num_dapm_widgets = ARRAY_SIZE(card_widgets),
	.dapm_routes = card_routes,
	.num_dapm_routes = ARRAY_SIZE(card_routes),
};

int card_probe(struct platform_device *pdev)
{
	// The card needs its device before registration.
	vtest_card.dev = &pdev->dev;
	return devm_snd_soc_register_card(&pdev->dev, &vtest_card);
}

struct platform_driver card_driver = {.probe = card_probe, .driver = {.name = "vtest-card"}};

} // namespace

SoundTrace &sound_trace()
{
	return trace;
}

void SoundCardTest::SetUp()
{
	KernelTest::SetUp();
	// Reset before the drivers register, so no call from an earlier test remains.
	trace = {};
	ASSERT_EQ(platform_driver_register(&cpu_driver), 0);
	ASSERT_EQ(platform_driver_register(&codec_driver), 0);
	ASSERT_EQ(platform_driver_register(&card_driver), 0);
}

void SoundCardTest::add_cpu()
{
	cpu = platform_device_register_simple("vtest-cpu", -1, nullptr, 0);
	msleep(1);
}

void SoundCardTest::add_codec()
{
	codec = platform_device_register_simple("vtest-codec", -1, nullptr, 0);
	msleep(1);
}

void SoundCardTest::add_card()
{
	card = platform_device_register_simple("vtest-card", -1, nullptr, 0);
	msleep(1);
}

void SoundCardTest::remove_codec()
{
	// Cleared so TearDown does not unregister it again.
	if (codec)
		platform_device_unregister(codec);
	codec = nullptr;
}

void SoundCardTest::TearDown()
{
	// Card first, then codec, then CPU, so the card unbinds while its components still exist.
	for (auto **p : {&card, &codec, &cpu})
		if (*p) {
			platform_device_unregister(*p);
			*p = nullptr;
		}
	platform_driver_unregister(&card_driver);
	platform_driver_unregister(&codec_driver);
	platform_driver_unregister(&cpu_driver);
	KernelTest::TearDown();
}

std::vector<std::string> SoundCardTest::calls_since(size_t from) const
{
	// A mark past the end gives an empty list instead of an out-of-range iterator.
	return {trace.calls.begin() + (long)std::min(from, trace.calls.size()), trace.calls.end()};
}

std::vector<std::string> SoundCardTest::calls_matching(const std::string &prefix, size_t from) const
{
	std::vector<std::string> out;
	for (size_t i = from; i < trace.calls.size(); i++)
		if (trace.calls[i].rfind(prefix, 0) == 0)
			out.push_back(trace.calls[i]);
	return out;
}

} // namespace vesk::test
