// An interrupt output of a model. The machine connects it to the interrupt
// controller's input; an unconnected line only keeps its level.
#pragma once

#include <functional>

namespace vesk::hw {

class IrqLine {
public:
	using Sink = std::function<void(bool level)>;

	void connect(Sink sink) { sink_ = std::move(sink); }
	bool connected() const { return static_cast<bool>(sink_); }
	bool level() const { return level_; }

	// Level lines: the sink hears only changes.
	void set_level(bool level)
	{
		if (level == level_)
			return;
		level_ = level;
		if (sink_)
			sink_(level);
	}
	void raise() { set_level(true); }
	void lower() { set_level(false); }
	// Edge lines: one rising and one falling edge at the same instant.
	void pulse()
	{
		if (level_)
			lower();
		raise();
		lower();
	}

private:
	Sink sink_;
	bool level_ = false;
};

} // namespace vesk::hw
