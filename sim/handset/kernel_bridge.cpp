#include "kernel_bridge.h"

#include "core/sched.h"

namespace vesk::handset {

uint64_t KernelClock::now_ns() const
{
	return sched().now();
}

hw::Clock::EventId KernelClock::schedule_at(uint64_t ns, std::function<void()> fn)
{
	// Hardware keeps running while the kernel is suspended.
	return sched().add_event(ns, EventClass::Hardware, std::move(fn));
}

bool KernelClock::cancel(EventId id)
{
	return sched().cancel_event(id);
}

bool KernelMemory::read(uint64_t addr, std::span<uint8_t> out)
{
	return phys().read(addr, out);
}

bool KernelMemory::write(uint64_t addr, std::span<const uint8_t> in)
{
	return phys().write(addr, in);
}

MmioOps mmio_ops(hw::MmioDevice &dev)
{
	// Both lambdas capture dev by reference, so it must outlive the mapping.
	return {[&dev](uint64_t off, unsigned size) { return dev.read(off, size); },
		[&dev](uint64_t off, uint64_t v, unsigned size) { dev.write(off, v, size); }};
}

} // namespace vesk::handset
