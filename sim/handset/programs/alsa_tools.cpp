#include "alsa_tools.h"

#include "alsa_pcm.h"

#include <cmath>

namespace vesk::programs {

std::string play_tone(User &user, const std::string &path, double hz, double seconds)
{
	AlsaPcm pcm(user, path);
	if (!pcm.ok())
		return "open " + path + ": " + std::to_string(pcm.fd());
	const PcmConfig cfg = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};
	if (long e = pcm.set_params(cfg))
		return "hw_params: " + std::to_string(e);
	if (long e = pcm.prepare())
		return "prepare: " + std::to_string(e);
	const unsigned total = (unsigned)std::lround(seconds * 48000);
	std::vector<int32_t> period(cfg.period_frames * 2);
	for (unsigned done = 0; done < total;) {
		unsigned n = std::min(cfg.period_frames, total - done);
		for (unsigned f = 0; f < n; f++) {
			auto s = (int32_t)std::lround(0.5 * 2147483647.0 * std::sin(2 * M_PI * hz * (done + f) / 48000.0));
			period[f * 2] = period[f * 2 + 1] = s;
		}
		long w = pcm.writei(period.data(), n);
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
	out.assign((size_t)total * 2, 0);
	for (unsigned done = 0; done < total;) {
		long r = pcm.readi(out.data() + (size_t)done * 2, total - done);
		if (r < 0)
			return "read: " + std::to_string(r);
		done += (unsigned)r;
	}
	pcm.drop();
	return {};
}

} // namespace vesk::programs
