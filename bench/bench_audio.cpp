// The sound card on the booted handset: period-timer expiries per virtual
// second of playback (the limit is rate / period frames, 48000 / 480 = 100)
// and the real time one virtual minute of playback with recording takes.
#include "machine.h"
#include "programs/alsa_pcm.h"

#include "module/loader.h"
#include "sound/sound_internal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vesk;
using namespace vesk::handset;
using programs::AlsaPcm;
using programs::PcmConfig;

constexpr uint64_t SECOND = 1'000'000'000ull;
const PcmConfig speaker = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};
const PcmConfig record = {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4};

struct Handset {
	std::unique_ptr<Machine> m = std::make_unique<Machine>();
	std::unique_ptr<User> user;

	std::string start()
	{
		std::string err;
		if (!m->load_board(VESK_BOARD_DTB, err))
			return err;
		// The panel's frames are not what is measured here.
		if (!m->set_knob({"decon0", "te_stops", "1"}).empty())
			return "no te_stops knob";
		if (m->boot())
			return "boot failed";
		for (const char *mod : {"tonehall", "snd_soc_cs47l92", "snd_soc_cs35l41_i2c", "tonecard"})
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
		if (std::string e = h.start(); !e.empty()) {
			state.SkipWithError(e.c_str());
			return;
		}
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
		if (std::string e = h.start(); !e.empty()) {
			state.SkipWithError(e.c_str());
			return;
		}
		AlsaPcm play(*h.user, "/dev/snd/pcmC0D1p");
		AlsaPcm rec(*h.user, "/dev/snd/pcmC0D0c");
		if (play.set_params(speaker) || play.prepare() || rec.set_params(record) || rec.prepare()) {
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
BENCHMARK(BM_MinuteOfPlaybackWithRecording)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
