/*
 * Models the PCIe controller as a link that owns a BCM4375 endpoint. connect_wifi wires both to
 * closures that read the PMU, the sysreg the PCIe node names, and the gpg0 and gpa2 pins. The PHY
 * counts as powered only when the PMU enables it and the sysreg control and configuration fields
 * match. PERST# follows the gpg0 pin, or the level latched at the last power-off while FSYS1
 * retention holds. Changes to gpg0 outputs and writes to PMU TOP_OUT make both sides re-read their
 * wires, and the chip's host wake drives a gpa2 input.
 */
#include "wifi.h"

#include "../machine.h"
#include "../model_registry.h"
#include "lookup.h"

#include "bcm4375/bcm4375.h"
#include "pcie/exynos_pcie.h"
#include "pinctrl/samsung_pinctrl.h"
#include "pmu/pmu.h"
#include "sysreg/sysreg.h"

#include <string>

namespace vesk::handset {

namespace {

// Where the board's pins meet the chip.
constexpr unsigned WLAN_REG_ON_PIN = 5; // gpg0
constexpr unsigned PERST_PIN = 6;       // gpg0
constexpr unsigned HOST_WAKE_PIN = 3;   // gpa2
constexpr uint32_t SYSREG_PHY_BITS = 0x2;
constexpr uint32_t SYSREG_CFG_MASK = 0x10fe, SYSREG_CFG_VALUE = 0x100c;

struct WifiLink : hw::Exynos9820Pcie {
	WifiLink(std::string name, hw::ModelContext &ctx, uint64_t mem, uint64_t size)
		: hw::Exynos9820Pcie(std::move(name), ctx, mem, size), chip("bcm4375", ctx, knobs())
	{
		attach_endpoint(&chip);
		knobs().define("wlan_reg_on_drops", &wlan_reg_on_drops,
			       "WLAN_REG_ON falls in a SoC sleep whatever its power-down configuration");
	}
	void soc_power(bool on) override
	{
		// The level is latched before the base class powers off, so the perst closure can return
		// the pre-sleep level for as long as retention holds the pads.
		if (!on)
			perst_in_sleep = raw_perst(); // the FSYS1 pads keep this level until released
		hw::Exynos9820Pcie::soc_power(on);
		chip.wires_changed();
	}
	hw::Bcm4375 chip;
	std::function<bool()> raw_perst = [] { return true; };
	bool perst_in_sleep = true;
	bool wlan_reg_on_drops = false;
};

// The first memory window of "ranges": <flags pci(2) cpu(1) size(2)>.
bool memory_window(const BoardNode &node, uint64_t &cpu, uint64_t &size)
{
	// The ranges property is read as 32-bit cells in entries of six. Bits 25:24 of the flags cell
	// must be 2 or 3, which are the PCI memory spaces, or the entry is skipped.
	for (size_t i = 0; i + 6 <= node.properties.count("ranges") * node.properties.at("ranges").size() / 4;
	     i += 6) {
		if (((node.u32("ranges", i) >> 24) & 3) < 2)
			continue;
		// The CPU address is a single cell at i+3. The size joins cell i+4 (high) with cell i+5
		// (low), so cells 0 and 0x1000000 give 16 MiB.
		cpu = node.u32("ranges", i + 3);
		size = (uint64_t)node.u32("ranges", i + 4) << 32 | node.u32("ranges", i + 5);
		return true;
	}
	return false;
}

const RegisterModel pcie_model("samsung,exynos9820-pcie",
			       [](const BoardNode &node, hw::ModelContext &ctx) -> std::unique_ptr<hw::Model> {
				       uint64_t cpu = 0, size = 0;
				       // A node without a memory window gets no model.
				       if (!memory_window(node, cpu, size))
					       return nullptr;
				       auto link = std::make_unique<WifiLink>(node.name, ctx, cpu, size);
				       // Only a region named "config" sets the config-space address. Without one,
				       // set_cfg_phys is not called.
				       for (const auto &r : node.regs)
					       if (r.name == "config")
						       link->set_cfg_phys(r.phys);
				       return link;
			       });

// The system register the PCIe node names (the board has more than one).
hw::Sysreg *pcie_sysreg(Machine &m)
{
	for (const auto &n : m.board()) {
		// Each PCIe node's samsung,sysreg phandle is followed, in board order, to the node that
		// carries it. The first hit's model is returned. With no hit, the lookup falls back to any
		// Sysreg model.
		if (!n.has("samsung,sysreg") || n.compatible.empty() || n.compatible[0] != "samsung,exynos9820-pcie")
			continue;
		uint32_t phandle = n.u32("samsung,sysreg");
		for (const auto &s : m.board())
			if (s.has("phandle") && s.u32("phandle") == phandle)
				return dynamic_cast<hw::Sysreg *>(m.model(s.name));
	}
	return find<hw::Sysreg>(m);
}

} // namespace

void connect_wifi(Machine &m)
{
	auto *link = find<WifiLink>(m);
	if (!link)
		return;
	hw::Pmu *pmu = find<hw::Pmu>(m);
	hw::Sysreg *sysreg = pcie_sysreg(m);
	hw::SamsungPinctrl *gpg0 = pins_with(m, "gpg0");
	link->phy_powered = [pmu, sysreg] {
		if (!pmu || !sysreg)
			return false;
		uint32_t ctrl = sysreg->regs().value(hw::Sysreg::PCIE_PHY_CTRL);
		uint32_t cfg = sysreg->regs().value(hw::Sysreg::PCIE_PHY_CFG);
		return pmu->pcie_phy_enabled() && (ctrl & SYSREG_PHY_BITS) &&
		       (cfg & SYSREG_CFG_MASK) == SYSREG_CFG_VALUE;
	};
	// PERST# is active low on the wire; the FSYS1 pads' retention holds it.
	link->raw_perst = [gpg0] { return !gpg0 || gpg0->output_level("gpg0", PERST_PIN).value_or(false) == false; };
	// The controller and the chip share this closure, so both always agree on PERST#.
	auto perst = [link, pmu] {
		if (pmu && pmu->fsys1_retained())
			return link->perst_in_sleep;
		return link->raw_perst();
	};
	link->perst_asserted = perst;
	link->chip.perst_asserted = perst;
	link->pads_held = [pmu] { return pmu && pmu->fsys1_retained(); };
	link->chip.wlan_reg_on = [gpg0, link] {
		// WLAN_REG_ON is low when there is no gpg0. It is also low while gpg0 sleeps if the
		// wlan_reg_on_drops knob is set. Otherwise it follows the pin's output, and an unknown
		// output counts as low.
		if (!gpg0 || (gpg0->asleep() && link->wlan_reg_on_drops))
			return false;
		return gpg0->output_level("gpg0", WLAN_REG_ON_PIN).value_or(false);
	};
	hw::Bcm4375 *chip = &link->chip;
	auto wires = [link, chip] {
		chip->wires_changed();
		link->wires_changed();
	};
	// Any gpg0 output change or PMU TOP_OUT write makes the chip and the link re-read their wires.
	if (gpg0)
		gpg0->on_outputs_changed(wires);
	if (pmu)
		pmu->on_write(hw::Pmu::TOP_OUT, [wires](uint32_t) { wires(); });
	// Evaluating the wires once now lets the chip start from the current pins and power state
	// instead of waiting for the first change.
	chip->wires_changed();
	if (hw::SamsungPinctrl *gpa2 = pins_with(m, "gpa2"))
		link->chip.host_wake = [gpa2](bool level) { gpa2->drive_input("gpa2", HOST_WAKE_PIN, level); };
}

hw::Exynos9820Pcie *wifi_pcie(Machine &m)
{
	return find<WifiLink>(m);
}

hw::Bcm4375 *wifi_chip(Machine &m)
{
	auto *link = find<WifiLink>(m);
	return link ? &link->chip : nullptr;
}

} // namespace vesk::handset
