// A voice call in the ABOX's DSP firmware, driven from user space: the
// firmware booted through debugfs, the speaker and the codec opened so that
// the amplifiers and the microphones run, the call started, its downlink
// recorded from "Call Downlink" while "Call Uplink" plays a tone that the
// uplink switch puts on the call for a second, then hang-up and stop. Sleep
// is tried while the firmware runs and after it stopped.
#include "machine.h"
#include "options.h"
#include "programs/alsa_pcm.h"
#include "scenario_registry.h"
#include "steps.h"
#include "scenarios/audio.h"
#include "wav.h"

#include "abox/abox.h"
#include "abox/calliope.h"
#include "cirrus/cs35l41.h"

#include "fs/user.h"
#include "printk/log.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk::handset
{
namespace
{

using programs::AlsaCtl;
using programs::AlsaPcm;
using programs::PcmConfig;

constexpr uint64_t MS = 1000000ull;
constexpr const char *FIRMWARE = "/sys/kernel/debug/exynos9820-abox/firmware";
constexpr const char *SPEAKER = "/dev/snd/pcmC0D1p";
constexpr const char *CODEC = "/dev/snd/pcmC0D0c";
constexpr const char *DOWNLINK = "/dev/snd/pcmC0D2c";
constexpr const char *UPLINK = "/dev/snd/pcmC0D3p";
constexpr snd_pcm_uframes_t NEVER_STOP = 0x40000000;
const PcmConfig speaker_cfg = {SNDRV_PCM_FORMAT_S32_LE, 4, 48000, 480, 4};
const PcmConfig codec_cfg = {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4};
const PcmConfig downlink_cfg = {SNDRV_PCM_FORMAT_S16_LE, 2, 32000, 320, 16};
const PcmConfig uplink_cfg = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};
constexpr double UPLINK_TONE_HZ = 600;
constexpr unsigned SECONDS = 3; // the switch is on during the second one

// Frames of the recording that are not the far end's next frame, counted
// from its first sound on; -1 when it never sounds.
long downlink_faults(const std::vector<int16_t> &rec, uint64_t far_hz)
{
	size_t at = 0;
	while (at < rec.size() && rec[at] == 0)
		at += 2;
	if (at + 16 >= rec.size())
		return -1;
	// A value comes twice a cycle: match a run of frames to find the phase.
	auto lines_up = [&](uint64_t phase) {
		for (size_t k = 0; k < 8; k++)
			if (rec[at + 2 * k] != hw::Calliope::far_end(phase + k, 32000, far_hz))
				return false;
		return true;
	};
	uint64_t phase = 0;
	while (phase < 32000 && !lines_up(phase))
		phase++;
	long bad = 0;
	for (size_t i = at; i + 1 < rec.size(); i += 2, phase++)
		bad +=
		    rec[i] != hw::Calliope::far_end(phase, 32000, far_hz) || rec[i + 1] != rec[i];
	return bad;
}

// The pitch of a stretch of the uplink (32 kHz), from its zero crossings, to 100 Hz.
unsigned pitch(const std::vector<int16_t> &ul, size_t from, size_t to)
{
	if (to <= from + 1)
		return 0;
	double hz = tone_hz(std::span<const int16_t>(ul).subspan(from, to - from), 1, 32000);
	return (unsigned)std::lround(hz / 100) * 100;
}

// The call from the firmware's boot to the hang-up; false when a step failed.
bool call(Machine &m, const Options &opts, User &user, hw::Abox &abox,
	  std::vector<std::string> &report, Steps &steps)
{
	bool ok = true;
	auto command = [&](const char *text) {
		int err = user.write_file(FIRMWARE, text);
		report.push_back(std::string("firmware <- ") + text +
				 (err ? ": failed (" + std::to_string(err) + ")" : ""));
		ok &= steps.check(err == 0, std::string("firmware <- ") + text, "error " + std::to_string(err));
		return err == 0;
	};
	if (!command("boot"))
		return false;
	// The card's clients: the speaker and the codec run, the firmware owns their engines.
	AlsaPcm speaker(user, SPEAKER), codec(user, CODEC);
	std::vector<int32_t> silence(480 * 4 * 4);
	if (speaker.set_params(speaker_cfg) || speaker.sw_params(1, NEVER_STOP) ||
	    speaker.prepare() || speaker.writei(silence.data(), 480 * 4) != 480 * 4 ||
	    codec.set_params(codec_cfg) || codec.sw_params(1, NEVER_STOP) || codec.prepare() ||
	    codec.start()) {
		report.push_back("Speaker or Codec AIF1 did not start");
		return steps.fail("Speaker and Codec AIF1", "did not start");
	}
	report.push_back("Speaker (4 channels) and Codec AIF1 running");
	m.run_for(MS);
	if (!command("call"))
		return false;
	AlsaCtl ctl(user, "/dev/snd/controlC0");
	report.push_back("Call Active: " + std::to_string(ctl.get("Call Active")));

	// The tap copies whole rings when the DSP writes them in bursts, else it follows the
	// engine.
	bool bursts = abox.knobs().get("downlink_bursts") == "1" ||
		      abox.knobs().get("downlink_bursts") == "true";
	user.write_file("/sys/module/tonehall/parameters/gw_tap_mode", bursts ? "1" : "0");
	auto *amp0 = dynamic_cast<hw::Cs35l41 *>(m.model("amplifier@40"));
	auto *amp1 = dynamic_cast<hw::Cs35l41 *>(m.model("amplifier@41"));
	size_t from0 = amp0 ? amp0->played().size() : 0, from1 = amp1 ? amp1->played().size() : 0;
	const auto &heard = abox.dsp().uplink();
	size_t ul_from = heard.size();

	AlsaPcm down(user, DOWNLINK), up(user, UPLINK);
	if (down.set_params(downlink_cfg) || down.sw_params(1, NEVER_STOP) || down.prepare() ||
	    down.start() || up.set_params(uplink_cfg) || up.sw_params(1, NEVER_STOP) ||
	    up.prepare()) {
		report.push_back("Call Downlink or Call Uplink did not start");
		return steps.fail("Call Downlink and Call Uplink", "did not start");
	}
	std::vector<int32_t> tone(480 * 2);
	uint64_t tone_frame = 0;
	auto next_tone = [&] {
		for (unsigned f = 0; f < 480; f++, tone_frame++) {
			double v =
			    0.25 * std::sin(2 * M_PI * UPLINK_TONE_HZ * (double)tone_frame / 48000);
			tone[f * 2] = tone[f * 2 + 1] = (int32_t)std::lround(v * 2147483647.0);
		}
	};
	for (int i = 0; i < 4; i++) {
		next_tone();
		up.writei(tone.data(), 480);
	}
	std::vector<int16_t> rec, period(320 * 2);
	size_t ul_on = 0, ul_off = 0;
	for (unsigned i = 0; i < SECONDS * 100; i++) {
		if (i == 100) {
			ctl.set("Call Uplink Switch", 1);
			ul_on = heard.size();
		} else if (i == 200) {
			ctl.set("Call Uplink Switch", 0);
			ul_off = heard.size();
		}
		long got = down.readi(period.data(), 320);
		if (got > 0)
			rec.insert(rec.end(), period.begin(), period.begin() + got * 2);
		next_tone();
		up.writei(tone.data(), 480);
	}
	size_t ul_end = heard.size();
	report.push_back(
	    "recorded " + std::to_string(rec.size() / 2 / 32000) +
	    " s of Call Downlink (pcmC0D2c, 32 kHz) while Call Uplink (pcmC0D3p) played " +
	    std::to_string((unsigned)UPLINK_TONE_HZ) + " Hz, the switch on for the second one");
	long faults = downlink_faults(rec, std::stoull(abox.knobs().get("far_end_hz")));
	report.push_back(faults == 0 ? "the downlink recording is the far end, without a gap"
				     : "the downlink recording is not the far end (" +
					   std::to_string(faults) + " frames wrong)");
	ok &= steps.check(faults == 0, "downlink recording", std::to_string(faults) + " frames are not the far end");
	std::string path = opts.wav_dir + "/call-downlink.wav";
	std::string e = write_wav(path, 2, 32000, 16,
				  {reinterpret_cast<const uint8_t *>(rec.data()), rec.size() * 2});
	report.push_back(e.empty() ? "downlink recording in " + path : e);
	ok &= steps.check(e.empty(), "call-downlink.wav", e);

	// The uplink as the far end heard it, a stretch of each of the three parts (the
	// switch takes effect at the engines' next tick).
	const size_t settle = 32000 / 20;
	unsigned mics = pitch(heard, ul_from + settle, ul_on),
		 on = pitch(heard, ul_on + settle, ul_off),
		 after = pitch(heard, ul_off + settle, ul_end);
	report.push_back("the far end heard " + std::to_string(mics) + " Hz, then " +
			 std::to_string(on) + " Hz with the switch on, then " +
			 std::to_string(after) + " Hz");
	ok &= steps.check(on == (unsigned)UPLINK_TONE_HZ && mics != on && after == mics, "uplink",
			  "the far end heard " + std::to_string(mics) + ", " + std::to_string(on) + ", " +
			      std::to_string(after) + " Hz, not the microphones, then " +
			      std::to_string((unsigned)UPLINK_TONE_HZ) + " Hz, then the microphones");
	path = opts.wav_dir + "/uplink.wav";
	e = write_wav(
	    path, 1, 32000, 16,
	    {reinterpret_cast<const uint8_t *>(heard.data() + ul_from), (ul_end - ul_from) * 2});
	report.push_back(e.empty() ? "uplink in " + path : e);
	ok &= steps.check(e.empty(), "uplink.wav", e);

	if (amp0 && amp1) {
		std::vector<int32_t> both = interleave(std::span(amp0->played()).subspan(from0),
						       std::span(amp1->played()).subspan(from1));
		path = opts.wav_dir + "/speaker.wav";
		e = write_wav(path, 2, 48000, 32,
			      {reinterpret_cast<const uint8_t *>(both.data()), both.size() * 4});
		report.push_back(e.empty() ? "the far end on the speaker in " + path : e);
		ok &= steps.check(e.empty(), "speaker.wav", e);
	}
	command("hangup");
	report.push_back("Call Active: " + std::to_string(ctl.get("Call Active")));
	return ok;
}

int call_run(Machine &m, const Options &opts)
{
	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	m.run_for(100 * MS);
	User user;
	auto *abox = dynamic_cast<hw::Abox *>(m.model("abox"));
	if (!abox || !user.exists(FIRMWARE) || !user.exists(DOWNLINK) || !user.exists(UPLINK)) {
		std::fprintf(stderr, "vesk-handset: no ABOX firmware mode or call DAIs\n");
		return 1;
	}
	std::vector<std::string> report;
	Steps steps("call");
	call(m, opts, user, *abox, report, steps);
	// Every stream closed and the block's autosuspend delay over: the firmware alone holds it.
	m.run_for(3100 * MS);
	{
		int refused = try_sleep(m, user);
		report.push_back(std::string("sleep while the firmware runs: ") +
				 (refused == -EBUSY
				      ? "refused (EBUSY)"
				      : "not refused (" + std::to_string(refused) + ")"));
		steps.check(refused == -EBUSY, "sleep while the firmware runs", "not refused (" + std::to_string(refused) + ")");
	}
	int err = user.write_file(FIRMWARE, "stop");
	steps.check(!err, "firmware <- stop", "error " + std::to_string(err));
	report.push_back(std::string("firmware <- stop") +
			 (err ? ": failed (" + std::to_string(err) + ")" : ""));
	m.run_for(3100 * MS);
	{
		int slept = try_sleep(m, user);
		report.push_back(std::string("sleep after the firmware stopped: ") +
				 (slept == 0 ? "taken" : "failed (" + std::to_string(slept) + ")"));
		steps.check(slept == 0, "sleep after the firmware stopped", "failed (" + std::to_string(slept) + ")");
	}
	std::fputs(log().dmesg().c_str(), stdout);
	for (const auto &line : report)
		std::printf("call: %s\n", line.c_str());
	return steps.verdict(m);
}

const RegisterScenario
    reg({"call",
	 "a voice call in the DSP firmware: the downlink recorded, a tone fed to the uplink, "
	 "sleep refused until the firmware stops",
	 call_run});

} // namespace
} // namespace vesk::handset
