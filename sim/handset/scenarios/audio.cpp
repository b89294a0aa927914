/*
 * Plays a 2 s 1 kHz tone on the speaker PCM and saves what the two amplifier models received as a
 * stereo WAV. It then records 2 s from the codec capture PCM, trying a sleep during the recording
 * that must be refused with -EBUSY, and saves the recording. Finally, after 3.1 s idle, it expects
 * a sleep to be taken. Each failed check goes to steps.
 */
#include "audio.h"

#include "machine.h"
#include "options.h"
#include "programs/alsa_tools.h"
#include "steps.h"
#include "wav.h"

#include "abox/abox.h"
#include "cirrus/cs35l41.h"
#include "rtc/rtc.h"

#include "fs/user.h"

#include <cstdio>
#include <cstring>

namespace vesk::handset {

namespace {

constexpr const char *SPEAKER = "/dev/snd/pcmC0D1p";
constexpr const char *RECORD = "/dev/snd/pcmC0D0c";

} // namespace

int try_sleep(Machine &m, User &user)
{
	// Without an RTC model no wake alarm is set; 100'000'000 ns is 100 ms.
	if (auto *rtc = dynamic_cast<hw::Rtc *>(m.model("rtc")))
		rtc->alarm_in(100'000'000ull);
	return user.write_file("/sys/power/state", "freeze");
}

bool run_audio(Machine &m, const Options &opts, std::vector<std::string> &report, Steps &steps)
{
	User user;
	if (!user.exists(SPEAKER) || !user.exists(RECORD))
		return steps.fail("sound card", "no " + std::string(user.exists(SPEAKER) ? RECORD : SPEAKER));
	auto *amp0 = dynamic_cast<hw::Cs35l41 *>(m.model("amplifier@40"));
	auto *amp1 = dynamic_cast<hw::Cs35l41 *>(m.model("amplifier@41"));
	// Sample counts taken before the tone, so only this run's samples go into speaker.wav.
	size_t from0 = amp0 ? amp0->played().size() : 0, from1 = amp1 ? amp1->played().size() : 0;
	bool ok = true;
	if (std::string e = programs::play_tone(user, SPEAKER, 1000, 2.0); !e.empty()) {
		ok = steps.fail("Speaker (pcmC0D1p)", e);
	} else {
		report.push_back("audio: played 2 s of 1 kHz on Speaker (pcmC0D1p)");
	}
	if (amp0 && amp1) {
		// amplifier@40 becomes the left channel and amplifier@41 the right.
		std::vector<int32_t> both = interleave(std::span(amp0->played()).subspan(from0),
						       std::span(amp1->played()).subspan(from1));
		size_t n = both.size() / 2;
		std::string path = opts.wav_dir + "/speaker.wav";
		// Two 32-bit channels at 48 kHz, so the byte count is four times the sample count.
		std::string e = write_wav(path, 2, 48000, 32,
					  {reinterpret_cast<const uint8_t *>(both.data()), both.size() * 4});
		if (e.empty())
			report.push_back("audio: the amplifiers played " + std::to_string(n) + " frames, in " + path);
		ok &= steps.check(e.empty(), "speaker.wav", e);
	}

	std::vector<int16_t> samples;
	int refused = 0;
	// The callback tries the sleep while the codec stream is open, keeping the state write's
	// result.
	std::string e = programs::record(user, RECORD, 2.0, samples, [&] { refused = try_sleep(m, user); });
	if (!e.empty())
		return steps.fail("Codec AIF1 (pcmC0D0c)", e);
	report.push_back(std::string("audio: sleep with Codec AIF1 open: ") +
			 (refused == -EBUSY ? "refused (EBUSY)" : "not refused (" + std::to_string(refused) + ")"));
	ok &= steps.check(refused == -EBUSY, "sleep with Codec AIF1 open", "not refused (" + std::to_string(refused) + ")");
	report.push_back("audio: recorded 2 s from Codec AIF1 (pcmC0D0c)");
	std::string path = opts.wav_dir + "/record.wav";
	e = write_wav(path, 2, 48000, 16, {reinterpret_cast<const uint8_t *>(samples.data()), samples.size() * 2});
	if (e.empty())
		report.push_back("audio: recording in " + path);
	ok &= steps.check(e.empty(), "record.wav", e);

	// 3.1 s with no stream open, long enough for the ABOX to power down before the next sleep.
	m.run_for(3'100'000'000ull);
	int slept = try_sleep(m, user);
	report.push_back(std::string("audio: sleep 3 s after the stream closed: ") +
			 (slept == 0 ? "taken" : "failed (" + std::to_string(slept) + ")"));
	return steps.check(slept == 0, "sleep 3 s after the stream closed", "failed (" + std::to_string(slept) + ")") && ok;
}

} // namespace vesk::handset
