// Bus-master access to the machine's memory, for models that fetch or fill
// buffers by DMA. A failed access (no memory at that address) returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vesk::hw {

class PhysMemory {
public:
	virtual ~PhysMemory() = default;
	virtual bool read(uint64_t addr, std::span<uint8_t> out) = 0;
	virtual bool write(uint64_t addr, std::span<const uint8_t> in) = 0;

	// Little-endian words, as the SoC's bus masters see memory.
	bool read32(uint64_t addr, uint32_t &v)
	{
		uint8_t b[4];
		if (!read(addr, b))
			return false;
		v = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
		return true;
	}
	bool write32(uint64_t addr, uint32_t v)
	{
		const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
		return write(addr, b);
	}
};

} // namespace vesk::hw
