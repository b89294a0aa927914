// The sound card on the booted handset: period-timer expiries per virtual
// second of playback (the limit is rate / period frames, 48000 / 480 = 100),
// the real time one virtual minute of playback with recording takes, and for
// a voice call in the DSP firmware the real time of one call-downlink tap
// tick (1000 a virtual second, run with interrupts off) and of a virtual
// minute of the call.
#include "machine.h"
#include "programs/alsa_pcm.h"

#include "module/loader.h"
#include "sound/sound_internal.h"

#include "handset_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace vesk;
using namespace vesk::handset;
using namespace vesk::bench;
using programs::AlsaPcm;
using programs::PcmConfig;

const PcmConfig speaker = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};
const PcmConfig record = {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4};

struct Handset {
	std::unique_ptr<Machine> m = std::make_unique<Machine>(with_firmware()); // the DSP's images
	std::unique_ptr<User> user;

	std::string start(const std::vector<KnobSetting> &knobs = {})
	{
		std::string err;
		if (!m->load_board(VESK_BOARD_DTB, err))
			return err;
		// The panel's frames are not what is measured here.
		if (!m->set_knob({"decon0", "te_stops", "1"}).empty())
			return "no te_stops knob";
		for (const auto &k : knobs)
			if (std::string e = m->set_knob(k); !e.empty())
				return e;
		if (m->boot())
			return "boot failed";
		for (const char *mod :
		     {"tonehall", "snd_soc_cs47l92", "snd_soc_cs35l41_i2c", "tonecard"})
			if (modprobe(mod))
				return std::string("loading ") + mod + " failed";
		m->run_for(SECOND / 100);
		user = std::make_unique<User>();
		return user->exists("/dev/snd/pcmC0D1p") ? std::string() : "no sound card";
	}
	~Handset()
	{
		user.reset();
		m.reset();
	}
};

void BM_PeriodTimerPerPlaybackSecond(benchmark::State &state)
{
	uint64_t expiries = 0, seconds = 0;
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start()))
			return;
		AlsaPcm pcm(*h.user, "/dev/snd/pcmC0D1p");
		if (pcm.set_params(speaker) || pcm.prepare()) {
			state.SkipWithError("speaker setup failed");
			return;
		}
		std::vector<int32_t> period(480 * 2);
		pcm.writei(period.data(), 480 * 4); // fill the buffer; the stream starts
		uint64_t before = sound::periods_elapsed();
		for (int i = 0; i < 100 * 10; i++)
			pcm.writei(period.data(), 480);
		expiries += sound::periods_elapsed() - before;
		seconds += 10;
		pcm.drop();
	}
	state.counters["expiries_per_s"] = benchmark::Counter((double)expiries / (double)seconds);
	state.counters["limit_per_s"] = 48000.0 / 480;
}
BENCHMARK(BM_PeriodTimerPerPlaybackSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MinuteOfPlaybackWithRecording(benchmark::State &state)
{
	for (auto _ : state) {
		Handset h;
		if (!set_up(state, h.start()))
			return;
		AlsaPcm play(*h.user, "/dev/snd/pcmC0D1p");
		AlsaPcm rec(*h.user, "/dev/snd/pcmC0D0c");
		if (play.set_params(speaker) || play.prepare() || rec.set_params(record) ||
		    rec.prepare()) {
			state.SkipWithError("stream setup failed");
			return;
		}
		std::vector<int32_t> out(480 * 2 * 4);
		std::vector<int16_t> in(480 * 2);
		play.writei(out.data(), 480 * 4);
		auto t0 = std::chrono::steady_clock::now();
		for (int i = 0; i < 100 * 60; i++) {
			rec.readi(in.data(), 480);
			play.writei(out.data(), 480);
		}
		auto t1 = std::chrono::steady_clock::now();
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	}
}
BENCHMARK(BM_MinuteOfPlaybackWithRecording)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

constexpr const char *FIRMWARE = "/sys/kernel/debug/exynos9820-abox/firmware";
constexpr snd_pcm_uframes_t NEVER_STOP = 0x40000000;

// A call up with the card's streams running, as the firmware needs them. The
// DSP writes whole rings into its SRAM, so that every tick hashes a ring read
// through MMIO and the uplink trace copies WDMA2's ring: the tick's most work.
struct Call : Handset {
	std::unique_ptr<AlsaPcm> speaker, codec;

	std::string up()
	{
		if (std::string e =
			start({{"abox", "downlink_bursts", "1"}, {"abox", "rings_in_sram", "1"}});
		    !e.empty())
			return e;
		if (user->write_file(FIRMWARE, "boot"))
			return "boot failed";
		speaker = std::make_unique<AlsaPcm>(*user, "/dev/snd/pcmC0D1p");
		codec = std::make_unique<AlsaPcm>(*user, "/dev/snd/pcmC0D0c");
		std::vector<int32_t> silence(480 * 4 * 4);
		if (speaker->set_params({SNDRV_PCM_FORMAT_S32_LE, 4, 48000, 480, 4}) ||
		    speaker->sw_params(1, NEVER_STOP) || speaker->prepare() ||
		    speaker->writei(silence.data(), 480 * 4) < 0 || codec->set_params(record) ||
		    codec->sw_params(1, NEVER_STOP) || codec->prepare() || codec->start())
			return "card streams failed";
		if (user->write_file("/sys/module/tonehall/parameters/gw_ul_trace", "1") ||
		    user->write_file(FIRMWARE, "call"))
			return "call failed";
		return {};
	}
	~Call()
	{
		speaker.reset();
		codec.reset();
	}
};

// Real seconds for `seconds` virtual seconds of the call, reading the downlink if `tap`.
double call_seconds(Call &c, unsigned seconds, bool tap)
{
	const PcmConfig downlink = {SNDRV_PCM_FORMAT_S16_LE, 2, 32000, 320, 16};
	AlsaPcm dl(*c.user, "/dev/snd/pcmC0D2c");
	std::vector<int16_t> period(320 * 2);
	if (tap &&
	    (dl.set_params(downlink) || dl.sw_params(1, NEVER_STOP) || dl.prepare() || dl.start()))
		return -1;
	auto t0 = std::chrono::steady_clock::now();
	if (tap)
		for (unsigned i = 0; i < seconds * 100; i++)
			dl.readi(period.data(), 320);
	else
		c.m->run_for(seconds * SECOND);
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CallDownlinkTapTick(benchmark::State &state)
{
	for (auto _ : state) {
		Call c;
		if (!set_up(state, c.up()))
			return;
		// The same call with and without the capture stream: the difference is the tap's.
		double without = call_seconds(c, 10, false);
		double with = call_seconds(c, 10, true);
		if (with < 0) {
			state.SkipWithError("downlink stream failed");
			return;
		}
		state.SetIterationTime(std::max(with - without, 0.0) / 10000);
		state.counters["ticks_per_virtual_s"] = 1000;
	}
}
BENCHMARK(BM_CallDownlinkTapTick)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);

void BM_VirtualMinuteOfACall(benchmark::State &state)
{
	for (auto _ : state) {
		Call c;
		if (!set_up(state, c.up()))
			return;
		double t = call_seconds(c, 60, true);
		if (t < 0) {
			state.SkipWithError("downlink stream failed");
			return;
		}
		state.SetIterationTime(t);
	}
}
BENCHMARK(BM_VirtualMinuteOfACall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
