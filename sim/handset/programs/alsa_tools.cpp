/*
 * Plays and records PCM audio through AlsaPcm. play_tone fills one 10 ms period at a time with
 * tone_sample() values, writes it, and drains at the end. record reads the whole requested length
 * into the caller's buffer and then drops the stream. Both return an empty string on success, and
 * otherwise the failing step and its negative return value.
 */
#include "alsa_tools.h"

#include "alsa_pcm.h"

#include <cmath>

namespace vesk::programs {

int32_t tone_sample(double hz, uint64_t n, snd_pcm_format_t format)
{
	// The sine's amplitude is half of the largest positive value the format holds. S16_LE and
	// S24_LE are listed explicitly, and every other format is scaled as 32-bit.
	const double full = format == SNDRV_PCM_FORMAT_S16_LE ? 32767.0
			    : format == SNDRV_PCM_FORMAT_S24_LE ? 8388607.0
								 : 2147483647.0;
	// The sample rate is fixed at 48 kHz. For example, 1000 Hz at frame 12 is sin(π/2) = 1, so
	// S16_LE gives lround(16383.5) = 16384.
	return (int32_t)std::lround(0.5 * full * std::sin(2 * M_PI * hz * (double)n / 48000.0));
}

std::string play_tone(User &user, const std::string &path, double hz, double seconds, snd_pcm_format_t format)
{
	AlsaPcm pcm(user, path);
	if (!pcm.ok())
		return "open " + path + ": " + std::to_string(pcm.fd());
	const PcmConfig cfg = {format, 2, 48000, 480, 4};
	if (long e = pcm.set_params(cfg))
		return "hw_params: " + std::to_string(e);
	if (long e = pcm.prepare())
		return "prepare: " + std::to_string(e);
	const unsigned total = (unsigned)std::lround(seconds * 48000);
	// The samples are computed as int32 for every format, two per frame for the two channels. For
	// S16_LE they are then narrowed into period16, and they fit because the amplitude never
	// exceeds 16384.
	std::vector<int32_t> period(cfg.period_frames * 2);
	std::vector<int16_t> period16(format == SNDRV_PCM_FORMAT_S16_LE ? period.size() : 0);
	for (unsigned done = 0; done < total;) {
		// The last period may be short. A short write advances done only by the frames the kernel
		// accepted, so the next pass recomputes the samples from there.
		unsigned n = std::min(cfg.period_frames, total - done);
		for (unsigned f = 0; f < n; f++)
			period[f * 2] = period[f * 2 + 1] = tone_sample(hz, done + f, format);
		// Copies nothing when period16 is empty, which is every format but S16_LE.
		std::copy(period.begin(), period.begin() + (long)period16.size(), period16.begin());
		long w = pcm.writei(period16.empty() ? (const void *)period.data() : period16.data(), n);
		if (w < 0)
			return "write: " + std::to_string(w);
		done += (unsigned)w;
	}
	if (long e = pcm.drain())
		return "drain: " + std::to_string(e);
	return {};
}

std::string record(User &user, const std::string &path, double seconds, std::vector<int16_t> &out,
		   const std::function<void()> &while_open)
{
	AlsaPcm pcm(user, path);
	if (!pcm.ok())
		return "open " + path + ": " + std::to_string(pcm.fd());
	const PcmConfig cfg = {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4};
	if (long e = pcm.set_params(cfg))
		return "hw_params: " + std::to_string(e);
	if (long e = pcm.prepare())
		return "prepare: " + std::to_string(e);
	if (while_open)
		while_open();
	const unsigned total = (unsigned)std::lround(seconds * 48000);
	// The buffer holds the full length up front, interleaved as left then right. Each read asks
	// for everything still missing, and the loop repeats after short reads.
	out.assign((size_t)total * 2, 0);
	for (unsigned done = 0; done < total;) {
		long r = pcm.readi(out.data() + (size_t)done * 2, total - done);
		if (r < 0)
			return "read: " + std::to_string(r);
		done += (unsigned)r;
	}
	// Once the requested frames are in, anything still buffered is discarded rather than drained.
	pcm.drop();
	return {};
}

} // namespace vesk::programs
