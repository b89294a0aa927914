// A block of registers at a physical address: what the machine decodes an
// MMIO access to. size is the access width in bytes (1, 2, 4 or 8).
#pragma once

#include <cstdint>

namespace vesk::hw {

class MmioDevice {
public:
	virtual ~MmioDevice() = default;
	virtual uint64_t read(uint64_t offset, unsigned size) = 0;
	virtual void write(uint64_t offset, uint64_t value, unsigned size) = 0;
};

} // namespace vesk::hw
