// The BCM4375's Wi-Fi function as its PCIe link shows it: endpoint 14e4:4475,
// class 0x028000, Gen2 x1, PME from D3hot (knob), powered by WLAN_REG_ON,
// its PCIe core held in reset by PERST#.
//
// The chip's own interface beyond the PCIe standard (described once, here):
// - BAR0, 32 KiB: a register window onto the chip's backplane. Config word
//   0x80 selects the core whose registers appear in the first 4 KiB:
//   chipcommon at 0x18000000 (word 0x00: chip id in bits 15:0, revision in
//   bits 19:16), the ARM core at 0x18002000 (word 0x408: 1 holds the ARM in
//   reset, 0 releases it; word 0x1c0: RAM size in bytes), the PCIe Gen2 core
//   at 0x18003000.
// - BAR2, 4 MiB: the chip's memory space; RAM lies at 0x170000.
// Every access while unpowered or in PERST# is reported.
#pragma once

#include "pcie/pcie_endpoint.h"

#include "support/model.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vesk::hw {

class Bcm4375 : public PcieEndpoint {
public:
	static constexpr uint16_t VENDOR = 0x14e4, DEVICE = 0x4475;
	static constexpr uint32_t CLASS = 0x028000;
	static constexpr uint32_t CHIP_ID = 0x4375, CHIP_REV = 1;
	static constexpr uint32_t RAM_BASE = 0x170000, RAM_SIZE = 0x1f0000;
	static constexpr uint32_t BAR0_SIZE = 0x8000, BAR2_SIZE = 0x400000;
	static constexpr uint32_t CFG_BAR0_WINDOW = 0x80;
	static constexpr uint32_t CORE_CHIPCOMMON = 0x18000000, CORE_ARM = 0x18002000, CORE_PCIE2 = 0x18003000;
	static constexpr unsigned PM_CAP = 0x48, EXP_CAP = 0x70;

	Bcm4375(std::string name, ModelContext &ctx, Knobs &knobs);

	// Wiring: WLAN_REG_ON and PERST# as the pins carry them.
	std::function<bool()> wlan_reg_on = [] { return true; };
	std::function<bool()> perst_asserted = [] { return false; };

	uint32_t cfg_read(uint32_t offset) override;
	void cfg_write(uint32_t offset, uint32_t value, uint32_t byte_mask) override;
	bool mem_read(uint64_t bus_addr, unsigned size, uint64_t &value) override;
	bool mem_write(uint64_t bus_addr, uint64_t value, unsigned size) override;
	bool link_capable() const override { return wlan_reg_on() && !perst_asserted(); }
	unsigned link_speed() const override { return 2; }
	unsigned link_width() const override { return 1; }
	unsigned dstate() const override { return cfg_[PM_CAP + 4] & 3; }
	void link_lost() override;

	// The test side.
	uint8_t *ram() { return ram_.data(); }
	bool arm_running() const { return arm_running_; }
	unsigned unpowered_accesses() const { return unpowered_; }

private:
	void reset_config();
	bool check_access(const char *what);
	uint32_t reg_read(uint32_t core, uint32_t offset);
	void reg_write(uint32_t core, uint32_t offset, uint32_t value);

	std::string name_;
	ModelContext &ctx_;
	std::array<uint8_t, 256> cfg_{};
	std::array<uint32_t, 6> bar_{};
	std::vector<uint8_t> ram_;
	bool arm_running_ = false;
	unsigned unpowered_ = 0;
	bool pme_d3hot_ = true;
};

} // namespace vesk::hw
