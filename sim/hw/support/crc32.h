// CRC-32 as IEEE 802.3 computes it (reflected, 0xEDB88320): the check word of
// the image containers the modem and sensor-hub models accept.
#pragma once

#include <cstdint>
#include <span>

namespace vesk::hw {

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

} // namespace vesk::hw
