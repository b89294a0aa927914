// WAV files of what the handset played and recorded: PCM, little-endian;
// and what a recording sounds like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vesk::handset {

// Interleaved samples of bits 16 or 32; empty on success, else why not.
std::string write_wav(const std::string &path, unsigned channels, unsigned rate, unsigned bits,
		      std::span<const uint8_t> data);

// Two channels as one interleaved stream, as long as the shorter of them.
std::vector<int32_t> interleave(std::span<const int32_t> left, std::span<const int32_t> right);

struct Wav {
	unsigned channels = 0, rate = 0, bits = 0;
	std::vector<int32_t> samples; // interleaved, as stored (16 or 32 bits)
	size_t frames() const { return channels ? samples.size() / channels : 0; }
};
// A file write_wav() wrote (or any plain PCM one of 16 or 32 bits); empty
// on success, else why not.
std::string read_wav(const std::string &path, Wav &out);

// The pitch of a tone in Hz, from the zero crossings of one channel of
// interleaved samples (every stride-th one) between the first and the last
// crossing; 0 when it crosses fewer than twice.
template <typename T> double tone_hz(std::span<const T> samples, size_t stride, unsigned rate)
{
	size_t first = 0, last = 0, crossings = 0;
	for (size_t i = stride; i < samples.size(); i += stride) {
		if ((samples[i - stride] < 0) == (samples[i] < 0))
			continue;
		if (!crossings++)
			first = i / stride;
		last = i / stride;
	}
	return crossings < 2 ? 0.0 : double(crossings - 1) / 2.0 * rate / double(last - first);
}

} // namespace vesk::handset
