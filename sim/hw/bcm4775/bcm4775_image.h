// The patched firmware image the BCM4775 model runs: a 12-byte header at the
// jump address (magic "BCMF", body length, CRC-32 of the body, all
// little-endian), then the body. The ROM checks it when told to jump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::hw::bcm4775 {

constexpr uint32_t IMAGE_MAGIC = 0x464d4342; // "BCMF"
constexpr size_t IMAGE_HEADER = 12;
constexpr uint32_t RAM_BASE = 0x00100000;
constexpr uint32_t RAM_SIZE = 0x00100000;

// CRC-32 as IEEE 802.3 computes it (reflected, 0xEDB88320).
inline uint32_t crc32(std::span<const uint8_t> data)
{
	uint32_t crc = 0xffffffffu;
	for (uint8_t b : data) {
		crc ^= b;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

} // namespace vesk::hw::bcm4775
