// What every model offers the machine that wires it: a name, its knobs, its
// MMIO windows and interrupt outputs by the index of the device-tree node's
// "reg" and "interrupts" entries.
#pragma once

#include "clock.h"
#include "irq_line.h"
#include "knobs.h"
#include "mmio_device.h"
#include "phys_memory.h"
#include "protocol_checker.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::hw {

// The machine's services a model is built with.
struct ModelContext {
	Clock &clock;
	PhysMemory &memory;
	ProtocolChecker &checker;
};

class Model {
public:
	explicit Model(std::string name) : name_(std::move(name)) {}
	virtual ~Model() = default;
	Model(const Model &) = delete;
	Model &operator=(const Model &) = delete;

	const std::string &name() const { return name_; }
	Knobs &knobs() { return knobs_; }

	virtual MmioDevice *mmio(size_t reg_index) { (void)reg_index; return nullptr; }
	// Address windows beyond the node's "reg" (a host bridge's memory window).
	struct Window {
		uint64_t phys;
		uint64_t size;
		MmioDevice *dev;
	};
	virtual std::vector<Window> windows() { return {}; }
	virtual IrqLine *irq(size_t index) { (void)index; return nullptr; }
	// The SoC's power around a suspend-to-RAM: blocks outside the alive
	// domain lose their state while it is off.
	virtual void soc_power(bool on) { (void)on; }
	// Interrupt outputs beyond the node's "interrupts", by shared peripheral interrupt.
	struct Line {
		unsigned spi;
		IrqLine *line;
	};
	virtual std::vector<Line> lines() { return {}; }

private:
	std::string name_;
	Knobs knobs_;
};

} // namespace vesk::hw
