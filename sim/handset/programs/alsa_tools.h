// aplay- and arecord-like programs over the handset's ALSA devices.
#pragma once

#include "fs/user.h"

#include <sound/asound.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk::programs {

// Plays a sine tone at half of full scale (stereo, 48 kHz, 10 ms periods;
// S32_LE, S24_LE or S16_LE) and drains. Empty on success, else what failed.
std::string play_tone(User &user, const std::string &path, double hz, double seconds,
		      snd_pcm_format_t format = SNDRV_PCM_FORMAT_S32_LE);
// The sample play_tone() puts in both channels of frame n, in the format's
// own range.
int32_t tone_sample(double hz, uint64_t n, snd_pcm_format_t format);
// Records S16_LE stereo at 48 kHz; the interleaved samples go to out.
// while_open runs once the stream is prepared, before the first read.
std::string record(User &user, const std::string &path, double seconds, std::vector<int16_t> &out,
		   const std::function<void()> &while_open = {});

} // namespace vesk::programs
