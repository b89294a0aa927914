// The virtual handset: one kernel, the models attached to the board's nodes
// at their addresses and interrupt lines, and the hooks by which the rest of
// the stand-in kernel (interrupt controller, module loader) joins in.
#pragma once

#include "board_node.h"
#include "kernel_bridge.h"
#include "options.h"

#include "core/kernel.h"
#include "support/model.h"
#include "support/protocol_checker.h"

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::handset {

class Machine {
public:
	explicit Machine(KernelConfig config = {});
	~Machine();
	Machine(const Machine &) = delete;
	Machine &operator=(const Machine &) = delete;

	Kernel &kernel() { return *kernel_; }
	hw::Clock &clock() { return clock_; }
	hw::PhysMemory &memory() { return memory_; }
	hw::ProtocolChecker &checker() { return checker_; }

	// Builds the node's model, maps its registers and connects its lines.
	// Nodes without a model are skipped (true); failures give the reason.
	bool attach(const BoardNode &node, std::string &error);
	// Reads the board and attaches every node.
	bool load_board(const std::string &dtb, std::string &error);
	hw::Model *model(std::string_view name);
	const std::vector<std::unique_ptr<hw::Model>> &models() const { return models_; }
	const std::vector<BoardNode> &board() const { return board_; }
	// Empty on success.
	std::string set_knob(const KnobSetting &k);

	// Memory the bootloader left behind (the boot picture), filled by the caller.
	std::span<uint8_t> place_reserved_ram(std::string name, uint64_t phys, uint64_t size);

	// Creates the platform devices and the platform's own providers; after
	// load_board() and the knobs that set the bootloader's state.
	int boot();
	// Loads the modules the board asks for, as modprobe would at boot.
	int load_modules();
	void run_for(uint64_t ns);
	// The SoC's power goes off (a suspend-to-RAM) or comes back.
	void soc_power(bool on);
	// Kernel debug-check reports and protocol violations seen so far.
	size_t problems() const { return problems_; }

	// An interrupt line changed level; the interrupt controller installs itself here.
	std::function<void(unsigned spi, bool level)> irq_hook;
	// Loads modules for the board; the module loader installs itself here.
	std::function<int(Machine &)> module_loader;

	unsigned irq_changes() const { return irq_changes_; }

private:
	// The memory a node's model masters: its System MMU's port when its
	// "iommus" names a modelled one, else physical memory.
	hw::ModelContext &context_for(const BoardNode &node);

	std::unique_ptr<Kernel> kernel_;
	KernelClock clock_;
	KernelMemory memory_;
	hw::ProtocolChecker checker_;
	hw::ModelContext context_{clock_, memory_, checker_};
	std::deque<hw::ModelContext> master_contexts_;
	std::vector<std::unique_ptr<hw::Model>> models_;
	std::vector<BoardNode> board_;
	unsigned irq_changes_ = 0;
	size_t problems_ = 0;
};

} // namespace vesk::handset
