// WAV files of what the handset played and recorded: PCM, little-endian.
#pragma once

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

} // namespace vesk::handset
