#include "bcm4375.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace vesk::hw {

namespace {

constexpr uint32_t ARM_RESET_CTRL = 0x408, ARM_RAM_SIZE = 0x1c0;
constexpr uint32_t RAM_END = Bcm4375::RAM_BASE + Bcm4375::RAM_SIZE;
// Where the firmware keeps its shared area and its two mailbox words.
constexpr uint32_t SHARED_AT = RAM_END - 0x800;
constexpr uint32_t H2D_WORD = SHARED_AT + 0x100, D2H_WORD = SHARED_AT + 0x104;
constexpr uint64_t ACK_DELAY_NS = 1'000'000;

uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

std::string hex(uint32_t v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%08x", v);
	return buf;
}

} // namespace

std::vector<uint8_t> Bcm4375Firmware::image(size_t body, uint32_t salt)
{
	std::vector<uint8_t> img(HEADER + body);
	uint32_t x = salt * 2654435761u + 1, sum = 0;
	for (size_t i = 0; i < body; i++) {
		x = x * 1103515245u + 12345u;
		img[HEADER + i] = (uint8_t)(x >> 16);
		sum += img[HEADER + i];
	}
	uint32_t head[4] = {MAGIC, Bcm4375::CHIP_ID, (uint32_t)body, sum};
	memcpy(img.data(), head, sizeof(head));
	return img;
}

std::string Bcm4375Firmware::check(const uint8_t *ram, size_t room)
{
	if (get32(ram) != MAGIC)
		return "no firmware image at the RAM base";
	if (get32(ram + 4) != Bcm4375::CHIP_ID)
		return "firmware image for chip " + hex(get32(ram + 4));
	uint32_t len = get32(ram + 8);
	if (len > room - HEADER)
		return "firmware image longer than RAM";
	uint32_t sum = 0;
	for (uint32_t i = 0; i < len; i++)
		sum += ram[HEADER + i];
	if (sum != get32(ram + 12))
		return "firmware image checksum " + hex(sum) + ", header says " + hex(get32(ram + 12));
	return {};
}

Bcm4375::Bcm4375(std::string name, ModelContext &ctx, Knobs &knobs)
	: name_(std::move(name)), ctx_(ctx), ram_(RAM_SIZE)
{
	knobs.define("pme_d3hot", &pme_d3hot_, "the chip signals PME from D3hot", [this] { reset_config(); });
	knobs.define("fw_boot_ms", &fw_boot_ms_, "ms from the ARM's release to the shared area (negative: never)");
	knobs.define("shared_version", &shared_version_, "protocol version in the firmware's shared area");
	knobs.define("shared_flags", &shared_flags_, "flags beyond the version in the firmware's shared area");
	knobs.define("d3_ack_never", &d3_ack_never_, "the firmware never acknowledges D3 inform");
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

void Bcm4375::reset_pcie_core()
{
	reset_config();
	mbint_ = mbmask_ = cfgaddr_ = 0;
	core_cfg_.clear();
	update_intx();
}

void Bcm4375::power_off()
{
	reset_pcie_core();
	std::fill(ram_.begin(), ram_.end(), 0);
	if (boot_event_) {
		ctx_.clock.cancel(boot_event_);
		boot_event_ = 0;
	}
	arm_running_ = fw_running_ = host_ready_ = in_d3_ = host_cap_checked_ = false;
	shared_ = 0;
	seed_.clear();
	set_host_wake(false);
}

void Bcm4375::wires_changed()
{
	bool on = wlan_reg_on();
	if (powered_ && !on)
		power_off();
	powered_ = on;
	bool perst = perst_asserted();
	if (perst && !in_perst_)
		reset_pcie_core();
	in_perst_ = perst;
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
		if (at >= RAM_BASE && at + size <= RAM_END)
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
		if (at >= RAM_BASE && at + size <= RAM_END)
			memcpy(&ram_[at - RAM_BASE], &value, size);
		return true;
	}
	return false;
}

uint32_t Bcm4375::ram_word(uint32_t chip_addr) const
{
	if (chip_addr < RAM_BASE || chip_addr + 4 > RAM_END)
		return 0;
	return get32(&ram_[chip_addr - RAM_BASE]);
}

uint32_t &Bcm4375::word(uint32_t chip_addr)
{
	return *reinterpret_cast<uint32_t *>(&ram_[chip_addr - RAM_BASE]);
}

uint32_t Bcm4375::reg_read(uint32_t core, uint32_t offset)
{
	if (core == CORE_CHIPCOMMON && offset == 0)
		return CHIP_REV << 16 | CHIP_ID;
	if (core == CORE_ARM && offset == ARM_RAM_SIZE)
		return RAM_SIZE;
	if (core == CORE_ARM && offset == ARM_RESET_CTRL)
		return arm_running_ ? 0 : 1;
	if (core == CORE_PCIE2) {
		switch (offset) {
		case MAILBOXINT: return mbint_;
		case MAILBOXMASK: return mbmask_;
		case CONFIGADDR: return cfgaddr_;
		case CONFIGDATA: return core_cfg_[cfgaddr_];
		}
	}
	return 0;
}

void Bcm4375::reg_write(uint32_t core, uint32_t offset, uint32_t value)
{
	if (core == CORE_ARM && offset == ARM_RESET_CTRL) {
		bool run = !(value & 1);
		if (run && !arm_running_) {
			arm_running_ = true;
			arm_released();
		} else if (!run && arm_running_) {
			/* halted: the firmware stops answering */
			arm_running_ = fw_running_ = host_ready_ = in_d3_ = false;
			if (boot_event_) {
				ctx_.clock.cancel(boot_event_);
				boot_event_ = 0;
			}
		}
		return;
	}
	if (core != CORE_PCIE2)
		return;
	switch (offset) {
	case MAILBOXINT:
		mbint_ &= ~value;
		update_intx();
		break;
	case MAILBOXMASK:
		mbmask_ = value;
		update_intx();
		break;
	case CONFIGADDR: cfgaddr_ = value; break;
	case CONFIGDATA: core_cfg_[cfgaddr_] = value; break;
	case H2D_MAILBOX_0:
		if (fw_running_)
			doorbell();
		break;
	case H2D_MAILBOX_1:
		if (fw_running_) {
			host_ready_ = true;
			check_host_cap();
		}
		break;
	}
}

void Bcm4375::arm_released()
{
	std::string bad = Bcm4375Firmware::check(ram_.data(), RAM_SIZE - 0x1000);
	if (!bad.empty()) {
		ctx_.checker.report(name_, "ARM released: " + bad);
		return;
	}
	uint32_t footer = RAM_END - 4 - 8;
	uint32_t len = ram_word(footer), magic = ram_word(footer + 4);
	if (magic != SEED_MAGIC || len == 0 || len > 0x400) {
		ctx_.checker.report(name_, "ARM released without a random seed");
		return;
	}
	seed_.assign(ram_.begin() + (footer - len - RAM_BASE), ram_.begin() + (footer - RAM_BASE));
	if (std::all_of(seed_.begin(), seed_.end(), [](uint8_t b) { return b == 0; })) {
		ctx_.checker.report(name_, "ARM released with an all-zero random seed");
		return;
	}
	if (fw_boot_ms_ < 0)
		return;
	boot_event_ = ctx_.clock.schedule_in((uint64_t)fw_boot_ms_ * 1'000'000, [this] {
		boot_event_ = 0;
		firmware_up();
	});
}

void Bcm4375::firmware_up()
{
	shared_ = SHARED_AT;
	for (uint32_t i = 0; i < 0x100; i += 4)
		word(SHARED_AT + i) = 0;
	word(SHARED_AT + SHARED_FLAGS) = ((uint32_t)shared_version_ & 0xff) | ((uint32_t)shared_flags_ & ~0xffu);
	word(SHARED_AT + SHARED_H2D_MB) = H2D_WORD;
	word(SHARED_AT + SHARED_D2H_MB) = D2H_WORD;
	word(H2D_WORD) = word(D2H_WORD) = 0;
	word(RAM_END - 4) = SHARED_AT;
	fw_running_ = true;
}

void Bcm4375::check_host_cap()
{
	if (host_cap_checked_)
		return;
	host_cap_checked_ = true;
	uint32_t version = (uint32_t)shared_version_ & 0xff;
	uint32_t want = 0;
	if (version >= 6)
		want = version | 0x801000 | (((uint32_t)shared_flags_ & FLAG_HOSTRDY) ? 0x400 : 0);
	uint32_t have = word(SHARED_AT + SHARED_HOST_CAP);
	if (have != want)
		ctx_.checker.report(name_, "host capability " + hex(have) + ", expected " + hex(want));
}

void Bcm4375::doorbell()
{
	check_host_cap();
	uint32_t v = word(H2D_WORD);
	word(H2D_WORD) = 0;
	if (!v)
		return;
	h2d_values_.push_back(v);
	if (v & H2D_D3_INFORM) {
		if (d3_ack_never_)
			return;
		ctx_.clock.schedule_in(ACK_DELAY_NS, [this] {
			if (!fw_running_)
				return;
			in_d3_ = true;
			send_to_host(D2H_D3_ACK);
		});
	}
	if (v & (H2D_D0_INFORM | H2D_D0_INFORM_IN_USE)) {
		in_d3_ = false;
		set_host_wake(false);
	}
}

void Bcm4375::send_to_host(uint32_t value)
{
	if (!fw_running_)
		return;
	word(D2H_WORD) |= value;
	mbint_ |= MB_INT_FN0;
	update_intx();
}

bool Bcm4375::signal_host_wake()
{
	if (!fw_running_ || !in_d3_)
		return false;
	set_host_wake(true);
	return true;
}

void Bcm4375::set_host_wake(bool level)
{
	if (level == host_wake_level_)
		return;
	host_wake_level_ = level;
	host_wake(level);
}

void Bcm4375::update_intx()
{
	if (intx)
		intx((mbint_ & mbmask_) != 0);
}

void Bcm4375::link_lost()
{
	// PERST# resets the PCIe core: its configuration starts over.
	if (perst_asserted() || !wlan_reg_on())
		reset_pcie_core();
}

} // namespace vesk::hw
