// The synthetic modem image: "VKIM", the part count, then per part its
// destination offset in the modem memory and its size, followed by the parts.
// Each part is "VKCP", its payload length and the payload's CRC32, then the
// payload; the secure monitor and the boot ROM check that CRC.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/crc32.h"

namespace vesk::firmware {

inline constexpr const char *MODEM_IMAGE = "samsung/s5000ap-cp.img";

struct ModemPart {
	uint32_t offset;
	std::vector<uint8_t> bytes; // the whole part, header included
	uint32_t crc() const { return hw::crc32(std::span(bytes).subspan(12)); }
};

inline std::optional<std::vector<ModemPart>> parse_modem_image(const std::vector<uint8_t> &f)
{
	auto word = [&f](size_t at) {
		uint32_t v;
		std::memcpy(&v, f.data() + at, 4);
		return v;
	};
	if (f.size() < 8 || std::memcmp(f.data(), "VKIM", 4))
		return std::nullopt;
	uint32_t n = word(4);
	if (n > 16 || f.size() < 8 + 8ull * n)
		return std::nullopt;
	std::vector<ModemPart> parts;
	size_t at = 8 + 8ull * n;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t off = word(8 + 8 * i), size = word(12 + 8 * i);
		if (size < 12 || size > f.size() - at)
			return std::nullopt;
		ModemPart p{off, std::vector<uint8_t>(f.begin() + (long)at, f.begin() + (long)(at + size))};
		uint32_t len, crc;
		std::memcpy(&len, p.bytes.data() + 4, 4);
		std::memcpy(&crc, p.bytes.data() + 8, 4);
		if (std::memcmp(p.bytes.data(), "VKCP", 4) || len != size - 12 || crc != p.crc())
			return std::nullopt;
		parts.push_back(std::move(p));
		at += size;
	}
	return parts;
}

} // namespace vesk::firmware
