/*
 * Builds the virtual handset from a device tree: each node with a registered factory gets a model,
 * whose register ranges and windows are mapped into the physical address space and whose interrupt
 * lines report through irq_hook. System MMU nodes are attached first so that masters behind them
 * get a context over the MMU's port. After load_board and any knob settings, boot wires the buses,
 * populates platform devices and registers providers. The destructor drops the kernel before the
 * models.
 */
#include "machine.h"

#include "boot.h"
#include "model_registry.h"

#include "i2c/i2c_bus.h"

#include <linux/of_platform.h>

#include "irq/gic.h"
#include "of/of_tree.h"
#include "power/power.h"

#include "core/sched.h"
#include "printk/log.h"
#include "sysmmu/sysmmu.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace vesk::handset {

Machine::Machine(KernelConfig config) : kernel_(std::make_unique<Kernel>(std::move(config)))
{
	// Kernel debug reports and checker violations both count toward problems() and are printed to
	// standard error.
	kernel_->report_hook = [this](const BugReport &b) {
		problems_++;
		std::fprintf(stderr, "vesk-handset: kernel %s\n", describe(b).c_str());
	};
	// The default hooks forward line changes to the interrupt controller's set_line and load
	// modules from the board; either can be replaced.
	irq_hook = [](unsigned spi, bool level) { irq::set_line(spi, level); };
	module_loader = load_board_modules;
	checker_.on_report = [this](const hw::ProtocolViolation &v) {
		problems_++;
		std::fprintf(stderr, "vesk-handset: %s: %s\n", v.model.c_str(), v.text.c_str());
	};
}

Machine::~Machine()
{
	// Models go after the kernel: its teardown may still touch their registers.
	kernel_.reset();
	models_.clear();
}

bool Machine::attach(const BoardNode &node, std::string &error)
{
	// Every node is recorded in board(), even one with no model, so later passes see the whole
	// board.
	board_.push_back(node);
	const ModelFactory *factory = find_model(node);
	if (!factory)
		return true;
	std::unique_ptr<hw::Model> m = (*factory)(node, context_for(node));
	if (!m) {
		error = node.name + ": model refused the node";
		return false;
	}
	// Register range i of the node maps to the model's mmio(i); a null device leaves that range
	// unmapped.
	for (size_t i = 0; i < node.regs.size(); i++) {
		hw::MmioDevice *dev = m->mmio(i);
		if (!dev)
			continue;
		const BoardReg &r = node.regs[i];
		if (int err = phys().add_mmio(r.phys, r.size, node.name, mmio_ops(*dev))) {
			char text[128];
			std::snprintf(text, sizeof(text), "%s: registers at 0x%llx overlap another block (%d)",
				      node.name.c_str(), (unsigned long long)r.phys, err);
			error = text;
			return false;
		}
	}
	for (const auto &w : m->windows()) {
		if (int err = phys().add_mmio(w.phys, w.size, node.name, mmio_ops(*w.dev))) {
			error = node.name + ": window overlaps another block (" + std::to_string(err) + ")";
			return false;
		}
	}
	for (size_t i = 0; i < node.interrupts.size(); i++) {
		hw::IrqLine *line = m->irq(i);
		if (!line)
			continue;
		unsigned spi = node.interrupts[i];
		// Each level change is counted even when no irq_hook is installed.
		line->connect([this, spi](bool level) {
			irq_changes_++;
			if (irq_hook)
				irq_hook(spi, level);
		});
	}
	for (const auto &l : m->lines()) {
		unsigned spi = l.spi;
		l.line->connect([this, spi](bool level) {
			irq_changes_++;
			if (irq_hook)
				irq_hook(spi, level);
		});
	}
	// A chip under an I2C controller answers on that bus at its "reg" address.
	if (auto *peer = dynamic_cast<hw::I2cPeer *>(m.get())) {
		// The parent's model must already be attached; the chip's reg cell is its bus address, cut
		// to 16 bits.
		auto *bus = dynamic_cast<hw::I2cBus *>(model(node.parent));
		if (!bus) {
			error = node.name + ": I2C chip outside an I2C bus";
			return false;
		}
		try {
			bus->attach((uint16_t)node.u32("reg"), *peer);
		} catch (const std::logic_error &e) {
			error = e.what();
			return false;
		}
	}
	models_.push_back(std::move(m));
	return true;
}

hw::ModelContext &Machine::context_for(const BoardNode &node)
{
	if (!node.has("iommus"))
		return context_;
	// Only the first cell of iommus is used as the System MMU's phandle.
	uint32_t phandle = node.u32("iommus");
	for (const auto &n : board_) {
		if (!n.has("phandle") || n.u32("phandle") != phandle)
			continue;
		if (auto *mmu = dynamic_cast<hw::SysMmu *>(model(n.name)))
			return master_contexts_.emplace_back(hw::ModelContext{clock_, mmu->master_port(), checker_});
	}
	// With no modelled System MMU behind that phandle, the master sees physical memory.
	return context_;
}

bool Machine::load_board(const std::string &dtb, std::string &error)
{
	if (int err = of::load_dtb_file(dtb)) {
		error = dtb + ": cannot load the device tree (" + std::to_string(err) + ")";
		return false;
	}
	std::vector<BoardNode> nodes;
	if (!read_live_board(nodes, error))
		return false;
	// IOMMUs first: their masters' models are built on them.
	for (bool iommus : {true, false})
		for (const auto &n : nodes)
			if (n.has("#iommu-cells") == iommus && !attach(n, error))
				return false;
	return true;
}

int Machine::boot()
{
	pm::area().soc_power = [this](bool on) { soc_power(on); };
	board_wiring(*this);
	// Platform devices are created after the board wiring is in place and before the providers
	// register; a populate error ends the boot.
	if (int err = of_platform_default_populate(nullptr, nullptr, nullptr))
		return err;
	return platform_providers(*this);
}

hw::Model *Machine::model(std::string_view name)
{
	for (auto &m : models_)
		if (m->name() == name)
			return m.get();
	return nullptr;
}

std::string Machine::set_knob(const KnobSetting &k)
{
	hw::Model *m = model(k.model);
	if (!m) {
		std::string names;
		for (const auto &other : models_)
			if (!other->knobs().names().empty())
				names += (names.empty() ? "" : ", ") + other->name();
		return "no model " + k.model + "; the models with knobs: " + names;
	}
	const hw::Knobs &knobs = m->knobs();
	if (!knobs.has(k.knob)) {
		// What the model offers instead, each knob with what it does.
		std::vector<std::string> names = knobs.names();
		// Knob names are padded to the longest plus two spaces: with mif_hz and mif_change_fails
		// the width is 16, so mif_hz's help starts after 12 spaces.
		size_t width = 0;
		for (const auto &n : names)
			width = std::max(width, n.size());
		std::string list;
		for (const auto &n : names) {
			std::string help = knobs.help(n);
			list += "  " + n + (help.empty() ? "" : std::string(width - n.size() + 2, ' ') + help) + "\n";
		}
		return k.model + ": no knob " + k.knob + "; " + (names.empty() ? "it has no knobs" : "its knobs:\n" + list);
	}
	std::string err = m->knobs().set(k.knob, k.value);
	return err.empty() ? err : k.model + ": " + err;
}

std::span<uint8_t> Machine::place_reserved_ram(std::string name, uint64_t phys_addr, uint64_t size)
{
	uint8_t *p = phys().add_ram(phys_addr, size, std::move(name), RamKind::Reserved);
	return p ? std::span<uint8_t>(p, size) : std::span<uint8_t>();
}

int Machine::load_modules()
{
	return module_loader ? module_loader(*this) : 0;
}

void Machine::soc_power(bool on)
{
	for (auto &m : models_)
		m->soc_power(on);
}

void Machine::run_for(uint64_t ns)
{
	sched().run_until(sched().now() + ns);
}

} // namespace vesk::handset
