// WAV files of what the handset played and recorded: PCM, little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vesk::handset {

// Interleaved samples of bits 16 or 32; empty on success, else why not.
std::string write_wav(const std::string &path, unsigned channels, unsigned rate, unsigned bits,
		      std::span<const uint8_t> data);

} // namespace vesk::handset
