// The models' view of the machine, served by the stand-in kernel: the clock
// is the scheduler's, memory is the physical address space, and a model's
// registers answer MMIO at the address the board gives them.
#pragma once

#include "mm/phys_space.h"
#include "support/clock.h"
#include "support/mmio_device.h"
#include "support/phys_memory.h"

namespace vesk::handset {

class KernelClock : public hw::Clock {
public:
	uint64_t now_ns() const override;
	EventId schedule_at(uint64_t ns, std::function<void()> fn) override;
	bool cancel(EventId id) override;
};

class KernelMemory : public hw::PhysMemory {
public:
	bool read(uint64_t addr, std::span<uint8_t> out) override;
	bool write(uint64_t addr, std::span<const uint8_t> in) override;
};

MmioOps mmio_ops(hw::MmioDevice &dev);

} // namespace vesk::handset
