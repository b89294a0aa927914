// The virtual clock as a model sees it: time in nanoseconds and callbacks at
// future instants. The machine runs the callbacks in hardware context.
#pragma once

#include <cstdint>
#include <functional>

namespace vesk::hw {

class Clock {
public:
	using EventId = uint64_t;

	virtual ~Clock() = default;
	virtual uint64_t now_ns() const = 0;
	// Runs fn at virtual time ns (now, if ns is in the past); never returns 0.
	virtual EventId schedule_at(uint64_t ns, std::function<void()> fn) = 0;
	// False when the event already ran or was cancelled.
	virtual bool cancel(EventId id) = 0;

	EventId schedule_in(uint64_t delay_ns, std::function<void()> fn)
	{
		return schedule_at(now_ns() + delay_ns, std::move(fn));
	}
};

} // namespace vesk::hw
