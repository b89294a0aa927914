// The Exynos 9820's power-management unit (PMU), as the application
// processor reaches it through the system-register window: the bootloader's
// inform words, pad retention, and the power controls of the blocks the
// drivers bring up (ABOX DSP, modem, PCIe PHY). Registers whose effect no
// model needs yet are plain storage; other models follow the AP's writes
// through on_write().
//
// Register window 0 of the node: the PMU registers.
#pragma once

#include "support/model.h"
#include "support/register_block.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace vesk::hw {

class Pmu : public Model {
public:
	static constexpr uint32_t SIZE = 0x10000;

	static constexpr uint32_t PCIE_PHY_CONTROL = 0x071c; // bit 0: PHY in use (isolation off)
	static constexpr uint32_t INFORM3 = 0x080c;          // left by the bootloader
	static constexpr uint32_t PAD_RETENTION_AUD_OPTION = 0x1920;
	static constexpr uint32_t AUD_DSP_CONFIGURATION = 0x2d80; // bit 0: DSP power
	static constexpr uint32_t AUD_DSP_CORE0_STATUS = 0x2da4;
	static constexpr uint32_t AUD_DSP_OPTION = 0x2e00; // bit 0: DSP power
	static constexpr uint32_t CP_CONFIGURATION = 0x3000;
	static constexpr uint32_t CP_STATUS = 0x3004;
	static constexpr uint32_t CP_OPTION = 0x3020;
	static constexpr uint32_t CP_CTRL_STATUS = 0x3024;
	static constexpr uint32_t TOP_OUT = 0x3b20;

	static constexpr uint32_t RESET_MARK = 0x12345674; // INFORM3 after a cold boot through S-Boot
	static constexpr uint32_t AUD_PADS_RELEASE = 1u << 11;
	static constexpr uint32_t PCIE_PHY_ENABLE = 1u << 0;
	static constexpr uint32_t DSP_POWER = 1u << 0;
	static constexpr uint32_t CORE0_STANDBY = (1u << 0) | (1u << 4);
	static constexpr uint32_t CP_RUN = 1u << 0;
	static constexpr uint32_t CP_RUNNING = 1u << 0;
	static constexpr uint32_t CP_RESET_REQ = 1u << 16;
	static constexpr uint32_t CP_READY = 1u << 4;
	// TOP_OUT bits 10 to 19: a pad group held in retention; a written 1 releases it.
	static constexpr uint32_t TOP_OUT_RETENTION = 0x000ffc00;

	Pmu(std::string name, ModelContext &ctx);

	MmioDevice *mmio(size_t reg_index) override { return reg_index == 0 ? &regs_ : nullptr; }
	RegisterBlock &regs() { return regs_; }

	// The hardware's side.
	bool audio_pads_released() const { return value(PAD_RETENTION_AUD_OPTION) & AUD_PADS_RELEASE; }
	bool pads_retained(unsigned top_out_bit) const { return value(TOP_OUT) & (1u << top_out_bit); }
	bool pcie_phy_enabled() const { return value(PCIE_PHY_CONTROL) & PCIE_PHY_ENABLE; }
	bool dsp_powered() const
	{
		return (value(AUD_DSP_CONFIGURATION) & DSP_POWER) && (value(AUD_DSP_OPTION) & DSP_POWER);
	}
	bool modem_running() const { return value(CP_STATUS) & CP_RUNNING; }
	// The SoC went through a firmware sleep: its pad groups hold their levels
	// until released.
	void enter_retention();
	// The FSYS1 pads (the PCIe link's PERST# and lanes) are held.
	bool fsys1_retained() const { return pads_retained((unsigned)knobs_.fsys1_bit); }
	// The SoC comes back from a suspend-to-RAM with its pads in retention.
	void soc_power(bool on) override;
	// Runs after each write the AP makes to the register at offset.
	void on_write(uint32_t offset, std::function<void(uint32_t value)> fn);
	// Runs when the modem domain starts (true) or stops (false) running.
	void on_cp_power(std::function<void(bool running)> fn) { cp_power_listeners_.push_back(std::move(fn)); }

private:
	struct Knobs {
		uint64_t inform3 = RESET_MARK;
		uint64_t cp_power_delay_us = 200; // the modem domain's power switch time
		bool cp_power_stuck = false;      // the modem domain never changes state
		bool cp_running = false;          // the bootloader left the modem running
		bool cp_never_runs = false;       // a start request is ignored
		bool cp_never_ready = false;      // the modem runs but never reports ready
		bool cp_never_stops = false;      // a stop request is ignored
		uint64_t fsys1_bit = 15;          // TOP_OUT bit of the FSYS1 pads
		uint64_t retention_held = TOP_OUT_RETENTION; // TOP_OUT bits held after a wake
	};
	void set_cp_running(bool run);

	uint32_t value(uint32_t offset) const { return const_cast<RegisterBlock &>(regs_).value(offset); }
	void written(uint32_t offset, uint32_t value);
	void cp_run_changed(bool run);

	ModelContext &ctx_;
	Knobs knobs_;
	RegisterBlock regs_;
	std::map<uint32_t, std::vector<std::function<void(uint32_t)>>> listeners_;
	std::vector<std::function<void(bool)>> cp_power_listeners_;
	bool cp_requested_ = false;
	Clock::EventId cp_event_ = 0;
};

} // namespace vesk::hw
