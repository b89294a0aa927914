// The ARM PL330 DMA controller (PrimeCell DMA-330): channel threads that run
// microcode from memory, started and killed through the debug instruction
// registers, peripheral request lines that pace DMAWFP, and events that raise
// the controller's interrupt. The channel programs of cyclic slave transfers
// run here (moves, loops, loads and stores, peripheral waits and flushes,
// events, end); any other instruction is reported and faults its thread.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vesk::hw {

class Pl330 : public Model {
public:
	static constexpr unsigned CHANNELS = 8;
	static constexpr unsigned PERIPHERALS = 32;
	static constexpr unsigned EVENTS = 32;
	static constexpr uint32_t PERIPH_ID = 0x00241330;

	// What sits behind a peripheral request number: its data port at a bus
	// address. A peripheral drives its request with set_request().
	struct Peripheral {
		std::function<void(uint64_t addr, std::span<const uint8_t> data)> write;
		std::function<void(uint64_t addr, std::span<uint8_t> data)> read;
	};

	Pl330(std::string name, ModelContext &ctx);

	MmioDevice *mmio(size_t index) override { return index == 0 ? &regs_ : nullptr; }
	IrqLine *irq(size_t index) override { return index == 0 ? &irq_ : nullptr; }

	void connect(unsigned request, Peripheral p);
	void set_request(unsigned request, bool level);

	// The model's view for tests.
	enum class State { Stopped, Executing, WaitPeriph, Faulting };
	State state(unsigned thread) const { return threads_[thread].state; }
	uint32_t pc(unsigned thread) const { return threads_[thread].pc; }
	// Bytes per burst of the thread's stores, as its channel control register says.
	unsigned dst_burst_bytes(unsigned thread) const { return burst_bytes(threads_[thread].ccr, true); }
	uint64_t bytes_moved() const { return bytes_moved_; }
	unsigned events_raised() const { return events_raised_; }
	RegisterBlock &regs() { return regs_; }

private:
	struct Thread {
		State state = State::Stopped;
		uint32_t pc = 0, sar = 0, dar = 0, ccr = 0, lc[2] = {0, 0};
		unsigned waiting_for = 0;
		uint32_t fault = 0;
		std::array<uint8_t, 256> mfifo{};
		size_t mfifo_bytes = 0;
	};

	void debug_command();
	void schedule_run(unsigned thread);
	void run(unsigned thread);
	// Executes one instruction; false when the thread stops or waits.
	bool step(unsigned thread);
	void fault(unsigned thread, uint32_t type, const std::string &why);
	void signal_event(unsigned ev);
	void update_irq();
	unsigned burst_bytes(uint32_t ccr, bool dst) const;

	ModelContext &ctx_;
	RegisterBlock regs_;
	IrqLine irq_;
	std::array<Thread, CHANNELS> threads_{};
	std::array<Peripheral, PERIPHERALS> peripherals_{};
	std::array<bool, PERIPHERALS> requests_{};
	std::array<bool, CHANNELS> run_pending_{};
	bool event_pending_ = false;
	uint64_t bytes_moved_ = 0;
	unsigned events_raised_ = 0;
};

} // namespace vesk::hw
