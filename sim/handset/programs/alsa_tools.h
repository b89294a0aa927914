// aplay- and arecord-like programs over the handset's ALSA devices.
#pragma once

#include "fs/user.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk::programs {

// Plays a sine tone (S32_LE stereo, 48 kHz, 10 ms periods) and drains.
// Empty on success, else what failed.
std::string play_tone(User &user, const std::string &path, double hz, double seconds);
// Records S16_LE stereo at 48 kHz; the interleaved samples go to out.
// while_open runs once the stream is prepared, before the first read.
std::string record(User &user, const std::string &path, double seconds, std::vector<int16_t> &out,
		   const std::function<void()> &while_open = {});

} // namespace vesk::programs
