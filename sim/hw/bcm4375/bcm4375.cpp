#include "bcm4375.h"

#include <cstring>

namespace vesk::hw {

namespace {

constexpr uint32_t ARM_RESET_CTRL = 0x408, ARM_RAM_SIZE = 0x1c0;

} // namespace

Bcm4375::Bcm4375(std::string name, ModelContext &ctx, Knobs &knobs)
	: name_(std::move(name)), ctx_(ctx), ram_(RAM_SIZE)
{
	knobs.define("pme_d3hot", &pme_d3hot_, "the chip signals PME from D3hot", [this] { reset_config(); });
	reset_config();
}

void Bcm4375::reset_config()
{
	cfg_.fill(0);
	bar_.fill(0);
	auto put = [this](uint32_t at, uint32_t v, unsigned n) { memcpy(&cfg_[at], &v, n); };
	put(0x00, (uint32_t)DEVICE << 16 | VENDOR, 4);
	put(0x06, 0x0010, 2); // capability list
	put(0x08, CLASS << 8 | CHIP_REV, 4);
	put(0x2c, 0x0001144d, 4); // subsystem
	put(0x34, PM_CAP, 1);
	put(0x3d, 1, 1); // INTA
	uint16_t pmc = 0x0003 | (pme_d3hot_ ? (1u << 14) : 0);
	put(PM_CAP, (uint32_t)EXP_CAP << 8 | 0x01, 2);
	put(PM_CAP + 2, pmc, 2);
	put(EXP_CAP, 0x0010, 2);
	put(EXP_CAP + 2, 0x0002, 2);
	put(EXP_CAP + 0x0c, 0x00000012, 4); // link cap: Gen2 x1
	put(EXP_CAP + 0x12, 0x0012, 2);     // link status: Gen2 x1
	put(CFG_BAR0_WINDOW, CORE_CHIPCOMMON, 4);
	bar_[0] = 0x4; // 64-bit memory
	bar_[2] = 0x4;
}

bool Bcm4375::check_access(const char *what)
{
	if (!wlan_reg_on()) {
		unpowered_++;
		ctx_.checker.report(name_, std::string(what) + " while WLAN_REG_ON is low");
		return false;
	}
	if (perst_asserted()) {
		unpowered_++;
		ctx_.checker.report(name_, std::string(what) + " while PERST# is asserted");
		return false;
	}
	return true;
}

uint32_t Bcm4375::cfg_read(uint32_t offset)
{
	if (!check_access("config read"))
		return 0xffffffff;
	if (offset >= 0x10 && offset < 0x28) {
		return bar_[(offset - 0x10) / 4];
	}
	if (offset + 4 > cfg_.size())
		return 0;
	uint32_t v = 0;
	memcpy(&v, &cfg_[offset], 4);
	return v;
}

void Bcm4375::cfg_write(uint32_t offset, uint32_t value, uint32_t byte_mask)
{
	if (!check_access("config write"))
		return;
	uint32_t old = 0;
	if (offset >= 0x10 && offset < 0x28) {
		unsigned bar = (offset - 0x10) / 4;
		uint32_t size = bar == 0 ? BAR0_SIZE : bar == 2 ? BAR2_SIZE : 0;
		if (bar == 1 || bar == 3) {
			bar_[bar] = value; // upper halves
		} else if (size) {
			bar_[bar] = (value & ~(size - 1)) | 0x4;
		}
		return;
	}
	if (offset + 4 > cfg_.size() || offset < 0x04 || (offset >= 0x08 && offset < 0x10) ||
	    offset == 0x2c || offset == 0x34)
		return; // read-only words (command and status excepted)
	memcpy(&old, &cfg_[offset], 4);
	uint32_t v = old;
	for (unsigned i = 0; i < 4; i++)
		if (byte_mask & (1u << i))
			v = (v & ~(0xffu << (8 * i))) | (value & (0xffu << (8 * i)));
	if (offset == PM_CAP)
		v = (v & 0xffff) | (old & 0xffff0000); // PMC is read-only
	if (offset == PM_CAP + 4)
		v = (v & ~0x8000u & ~0x7cu); // PME status W1C, reserved bits zero
	memcpy(&cfg_[offset], &v, 4);
}

bool Bcm4375::mem_read(uint64_t bus_addr, unsigned size, uint64_t &value)
{
	uint64_t b0 = bar_[0] & ~0xfull, b2 = bar_[2] & ~0xfull;
	if (b0 && bus_addr >= b0 && bus_addr < b0 + BAR0_SIZE) {
		if (!check_access("register read"))
			return false;
		uint32_t win = 0;
		memcpy(&win, &cfg_[CFG_BAR0_WINDOW], 4);
		value = reg_read(win, (uint32_t)(bus_addr - b0));
		return true;
	}
	if (b2 && bus_addr >= b2 && bus_addr + size <= b2 + BAR2_SIZE) {
		if (!check_access("memory read"))
			return false;
		uint64_t at = bus_addr - b2;
		value = 0;
		if (at >= RAM_BASE && at + size <= RAM_BASE + RAM_SIZE)
			memcpy(&value, &ram_[at - RAM_BASE], size);
		return true;
	}
	return false;
}

bool Bcm4375::mem_write(uint64_t bus_addr, uint64_t value, unsigned size)
{
	uint64_t b0 = bar_[0] & ~0xfull, b2 = bar_[2] & ~0xfull;
	if (b0 && bus_addr >= b0 && bus_addr < b0 + BAR0_SIZE) {
		if (!check_access("register write"))
			return false;
		uint32_t win = 0;
		memcpy(&win, &cfg_[CFG_BAR0_WINDOW], 4);
		reg_write(win, (uint32_t)(bus_addr - b0), (uint32_t)value);
		return true;
	}
	if (b2 && bus_addr >= b2 && bus_addr + size <= b2 + BAR2_SIZE) {
		if (!check_access("memory write"))
			return false;
		uint64_t at = bus_addr - b2;
		if (at >= RAM_BASE && at + size <= RAM_BASE + RAM_SIZE)
			memcpy(&ram_[at - RAM_BASE], &value, size);
		return true;
	}
	return false;
}

uint32_t Bcm4375::reg_read(uint32_t core, uint32_t offset)
{
	if (core == CORE_CHIPCOMMON && offset == 0)
		return CHIP_REV << 16 | CHIP_ID;
	if (core == CORE_ARM && offset == ARM_RAM_SIZE)
		return RAM_SIZE;
	if (core == CORE_ARM && offset == ARM_RESET_CTRL)
		return arm_running_ ? 0 : 1;
	return 0;
}

void Bcm4375::reg_write(uint32_t core, uint32_t offset, uint32_t value)
{
	if (core == CORE_ARM && offset == ARM_RESET_CTRL)
		arm_running_ = !(value & 1);
}

void Bcm4375::link_lost()
{
	// PERST# resets the PCIe core: its configuration starts over.
	if (perst_asserted() || !wlan_reg_on())
		reset_config();
}

} // namespace vesk::hw
