/*
 * Models a PCIe WLAN chip as the host driver sees it. BAR0 accesses go through a window word in
 * config space to the per-core registers, BAR2 maps chip RAM, and both are refused while
 * WLAN_REG_ON is low or PERST# is asserted. Releasing the ARM core checks the downloaded image and
 * random seed, then after a knob delay firmware_up lays out the shared area. Host doorbells drain
 * the submit ring into control requests and mailbox values, and replies return through the
 * complete ring or the D2H mailbox word, depending on version and flags. In D3, received frames
 * pass packet filters or wake-on-WLAN and may raise host wake.
 */
#include "bcm4375.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <span>

namespace vesk::hw {

namespace {

constexpr uint32_t ARM_RESET_CTRL = 0x408, ARM_RAM_SIZE = 0x1c0;
constexpr uint32_t RAM_END = Bcm4375::RAM_BASE + Bcm4375::RAM_SIZE;
// Where the firmware keeps its shared area and its two mailbox words.
constexpr uint32_t SHARED_AT = RAM_END - 0x800;
constexpr uint32_t H2D_WORD = SHARED_AT + 0x100, D2H_WORD = SHARED_AT + 0x104;
// The D3 ack arrives 1 ms after the inform. The submit ring is read 50 us after a doorbell, and
// the deep-sleep pump retries every 100 us.
constexpr uint64_t ACK_DELAY_NS = 1'000'000;
constexpr uint64_t RING_DELAY_NS = 50'000, DS_PUMP_NS = 100'000;
// Control rings, as the host describes them in the shared area.
constexpr uint32_t RING_H2D_BASE = 0x60, RING_D2H_BASE = 0x68, RING_ITEMS = 0x70;
constexpr uint32_t RING_H2D_W = 0x74, RING_H2D_R = 0x78, RING_D2H_W = 0x7c, RING_D2H_R = 0x80;
constexpr uint32_t ITEM = 64;
constexpr uint8_t MSG_CTRL_REQ = 0x09, MSG_CTRL_CMPLT = 0x0a, MSG_H2D_MB = 0x23, MSG_D2H_MB = 0x24;
constexpr uint32_t MB_INT_D2H_DB = 0x10000;
constexpr uint32_t CMD_GET_PM = 85, CMD_SET_PM = 86, CMD_GET_VAR = 262, CMD_SET_VAR = 263;
constexpr int BCME_ERROR = -1, BCME_BADARG = -2, BCME_NOTFOUND = -30, BCME_UNSUPPORTED = -23;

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

// Builds an image that check() accepts. The header words at 0, 4, 8 and 12 hold the magic, chip
// id, body length and byte sum. The body comes from a linear congruential generator seeded by
// salt, so different salts give different bodies.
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
	// Rejects a body that would run past room. arm_released passes RAM_SIZE - 0x1000, which keeps
	// the top of RAM, where the seed footer and shared pointer live, outside the image.
	if (len > room - HEADER)
		return "firmware image longer than RAM";
	uint32_t sum = 0;
	// The sum adds bytes and wraps modulo 2^32, the same way image() computes it.
	for (uint32_t i = 0; i < len; i++)
		sum += ram[HEADER + i];
	if (sum != get32(ram + 12))
		return "firmware image checksum " + hex(sum) + ", header says " + hex(get32(ram + 12));
	return {};
}

Bcm4375::Bcm4375(std::string name, ModelContext &ctx, Knobs &knobs)
	: name_(std::move(name)), ctx_(ctx), ram_(RAM_SIZE)
{
	// The knob changes the PMC word, so config space is rebuilt at once.
	knobs.define("pme_d3hot", &pme_d3hot_, "the chip signals PME from D3hot", [this] { reset_config(); });
	knobs.define("fw_boot_ms", &fw_boot_ms_, "ms from the ARM's release to the shared area (negative: never)");
	knobs.define("shared_version", &shared_version_, "protocol version in the firmware's shared area");
	knobs.define("shared_flags", &shared_flags_, "flags beyond the version in the firmware's shared area");
	knobs.define("d3_ack_never", &d3_ack_never_, "the firmware never acknowledges D3 inform");
	knobs.define("fw_wowl", &fw_wowl_, "the firmware has its own wake-on-WLAN");
	knobs.define("fails", &fails_, "a control message the firmware refuses: a variable's name or a command number");
	reset_config();
}

// Builds config space and the BAR words from scratch. The capability chain runs from 0x34 to
// PM_CAP to EXP_CAP and ends there. Each BAR low word holds only the 64-bit memory type until the
// host assigns an address.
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
	// Bit 14 advertises PME from D3hot only when the knob is set.
	uint16_t pmc = 0x0003 | (pme_d3hot_ ? (1u << 14) : 0);
	// Holds the PM capability id in its low byte and the next pointer, EXP_CAP, in its high byte.
	put(PM_CAP, (uint32_t)EXP_CAP << 8 | 0x01, 2);
	put(PM_CAP + 2, pmc, 2);
	// A next pointer of 0 ends the capability chain.
	put(EXP_CAP, 0x0010, 2);
	put(EXP_CAP + 2, 0x0002, 2);
	put(EXP_CAP + 0x0c, 0x00000012, 4); // link cap: Gen2 x1
	put(EXP_CAP + 0x12, 0x0012, 2);     // link status: Gen2 x1
	put(CFG_BAR0_WINDOW, CORE_CHIPCOMMON, 4);
	bar_[0] = 0x4; // 64-bit memory
	bar_[2] = 0x4;
}

// Marks the BAR3 configuration stale, so every BAR2 access is refused until the host writes core
// config word 0x4E0 again. Clearing mbint_ also drops INTx.
void Bcm4375::reset_pcie_core()
{
	reset_config();
	mbint_ = mbmask_ = cfgaddr_ = 0;
	core_cfg_.clear();
	bar3_config_stale_ = true;
	update_intx();
}

// RAM is zeroed, so the image and seed must be downloaded again before the next release.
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

// Acts only on edges. Power is removed when WLAN_REG_ON falls, and the PCIe core resets when
// PERST# becomes asserted, not for as long as it stays held.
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

// Each refused access is counted in unpowered_ and reported, and config reads then return all
// ones.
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

bool Bcm4375::check_bar3(const char *what)
{
	if (!bar3_config_stale_)
		return true;
	ctx_.checker.report(name_, std::string(what) + " before the PCIe core's BAR3 configuration (0x4E0) was "
						  "written again after its reset");
	return false;
}

uint32_t Bcm4375::cfg_read(uint32_t offset)
{
	if (!check_access("config read"))
		return 0xffffffff;
	// The six BAR words, 0x10 to 0x24, come from bar_ and not from cfg_.
	if (offset >= 0x10 && offset < 0x28) {
		return bar_[(offset - 0x10) / 4];
	}
	// Words that do not fit fully inside config space read as 0.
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
		// BAR0 and BAR2 keep only the address bits above their size, so the host's all-ones size
		// probe reads back ~(size - 1) | 4. Writes to BARs 4 and 5 are ignored.
		uint32_t size = bar == 0 ? BAR0_SIZE : bar == 2 ? BAR2_SIZE : 0;
		if (bar == 1 || bar == 3) {
			bar_[bar] = value; // upper halves
		} else if (size) {
			bar_[bar] = (value & ~(size - 1)) | 0x4;
		}
		return;
	}
	// Vendor/device, class/revision, the header words, the subsystem word and the capability
	// pointer ignore writes; only 0x04 is writable below 0x10.
	if (offset + 4 > cfg_.size() || offset < 0x04 || (offset >= 0x08 && offset < 0x10) ||
	    offset == 0x2c || offset == 0x34)
		return; // read-only words (command and status excepted)
	memcpy(&old, &cfg_[offset], 4);
	uint32_t v = old;
	// Only the bytes enabled in byte_mask are merged. For example, mask 0x3 at 0x04 changes the
	// command register and keeps the status register.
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
	// The BAR addresses are taken without their type bits, and a BAR still at 0 claims nothing.
	uint64_t b0 = bar_[0] & ~0xfull, b2 = bar_[2] & ~0xfull;
	if (b0 && bus_addr >= b0 && bus_addr < b0 + BAR0_SIZE) {
		if (!check_access("register read"))
			return false;
		uint32_t win = 0;
		memcpy(&win, &cfg_[CFG_BAR0_WINDOW], 4);
		// The BAR0 offset selects a register in whichever core the window word names; after a
		// reset that core is CORE_CHIPCOMMON.
		value = reg_read(win, (uint32_t)(bus_addr - b0));
		return true;
	}
	if (b2 && bus_addr >= b2 && bus_addr + size <= b2 + BAR2_SIZE) {
		if (!check_access("memory read") || !check_bar3("memory read"))
			return false;
		// Inside BAR2, only the span from RAM_BASE to RAM_END is backed. Elsewhere reads return 0
		// and writes are dropped, but the access is still claimed.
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
		if (!check_access("memory write") || !check_bar3("memory write"))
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

// There is no range check here, unlike ram_word. Callers pass addresses inside the shared area or
// the mailbox words.
uint32_t &Bcm4375::word(uint32_t chip_addr)
{
	return *reinterpret_cast<uint32_t *>(&ram_[chip_addr - RAM_BASE]);
}

// Serves the chip id word, the RAM size, the ARM reset bit (1 while halted) and the PCIe2 mailbox
// and config-window registers. Anything else reads 0.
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
	// Bit 0 clear means run, and only transitions act. Halting stops the firmware and cancels a
	// pending boot but keeps RAM, so a later release checks the same image again.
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
	// Writing 1 to a bit clears it.
	case MAILBOXINT:
		mbint_ &= ~value;
		update_intx();
		break;
	case MAILBOXMASK:
		mbmask_ = value;
		update_intx();
		break;
	case CONFIGADDR: cfgaddr_ = value; break;
	case CONFIGDATA:
		core_cfg_[cfgaddr_] = value;
		// Only a write to 0x4E0 through the config window reopens BAR2 after a core reset.
		if (cfgaddr_ == CFG_BAR3_CONFIG)
			bar3_config_stale_ = false;
		break;
	case H2D_MAILBOX_0:
		// Before firmware_up runs, or after a halt, doorbells are ignored and the rings are not
		// read.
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
	// On any failure the firmware never comes up, so the host sees no shared area and every
	// doorbell is ignored.
	std::string bad = Bcm4375Firmware::check(ram_.data(), RAM_SIZE - 0x1000);
	if (!bad.empty()) {
		ctx_.checker.report(name_, "ARM released: " + bad);
		return;
	}
	// RAM_END - 12 holds the seed length and RAM_END - 8 the magic. The seed bytes sit just below
	// the footer, so a length of 0x40 covers RAM_END - 0x4C up to RAM_END - 12.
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
	// A negative delay keeps the firmware down indefinitely.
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
	// The low byte is the protocol version and the upper bits are the flags knob.
	word(SHARED_AT + SHARED_FLAGS) = ((uint32_t)shared_version_ & 0xff) | ((uint32_t)shared_flags_ & ~0xffu);
	word(SHARED_AT + SHARED_H2D_MB) = H2D_WORD;
	word(SHARED_AT + SHARED_D2H_MB) = D2H_WORD;
	word(H2D_WORD) = word(D2H_WORD) = 0;
	// The host finds the shared area through this pointer in the last RAM word.
	word(RAM_END - 4) = SHARED_AT;
	filters_.clear();
	filter_mode_ = keep_alive_ms_ = mpc_ = wowl_flags_ = wakeind_ = 0;
	pm_mode_ = 2;
	wowl_active_ = false;
	fw_running_ = true;
}

// Runs once, on the first H2D_MAILBOX_1 write or doorbell. Only power_off clears the flag, so a
// halt and release does not check again.
void Bcm4375::check_host_cap()
{
	if (host_cap_checked_)
		return;
	host_cap_checked_ = true;
	uint32_t version = (uint32_t)shared_version_ & 0xff;
	uint32_t want = 0;
	// Below version 6 the host must leave the word 0. For example, version 7 with FLAG_HOSTRDY
	// expects 0x801407.
	if (version >= 6)
		want = version | 0x801000 | (((uint32_t)shared_flags_ & FLAG_HOSTRDY) ? 0x400 : 0);
	uint32_t have = word(SHARED_AT + SHARED_HOST_CAP);
	if (have != want)
		ctx_.checker.report(name_, "host capability " + hex(have) + ", expected " + hex(want));
}

void Bcm4375::doorbell()
{
	check_host_cap();
	// The word is read and cleared, and the ring is drained 50 us later whether or not the word
	// held a value.
	uint32_t v = word(H2D_WORD);
	word(H2D_WORD) = 0;
	if (v)
		host_mailbox_value(v);
	ctx_.clock.schedule_in(RING_DELAY_NS, [this] { process_submit_ring(); });
}

void Bcm4375::host_mailbox_value(uint32_t v)
{
	h2d_values_.push_back(v);
	if (v & H2D_DS_ACK)
		ds_acks_++;
	// The ack is dropped if the firmware stops during the 1 ms delay.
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
	// Either D0 inform leaves D3 and lowers host wake, so filtered frames stop waking the host.
	if (v & (H2D_D0_INFORM | H2D_D0_INFORM_IN_USE)) {
		in_d3_ = false;
		set_host_wake(false);
	}
}

// When this is true, D2H mailbox data travels as complete-ring messages. Otherwise it goes through
// the D2H word and the FN0 mailbox interrupt.
bool Bcm4375::mbdata_as_messages() const
{
	return (shared_version_ & 0xff) >= 6 && !(shared_flags_ & FLAG_MBDATA_SHARED);
}

void Bcm4375::send_to_host(uint32_t value)
{
	if (!fw_running_)
		return;
	if (mbdata_as_messages()) {
		std::array<uint8_t, ITEM> item{};
		item[0] = MSG_D2H_MB;
		memcpy(&item[12], &value, 4);
		post_complete(item);
		return;
	}
	// Values are ORed into the word, so several accumulate until the host clears it.
	word(D2H_WORD) |= value;
	mbint_ |= MB_INT_FN0;
	update_intx();
}

// Reads the 64-bit ring base and item count from the shared area, which the host fills in.
void Bcm4375::post_complete(const std::array<uint8_t, 64> &item)
{
	uint64_t base = (uint64_t)word(SHARED_AT + RING_D2H_BASE + 4) << 32 | word(SHARED_AT + RING_D2H_BASE);
	uint32_t n = word(SHARED_AT + RING_ITEMS);
	uint32_t w = word(SHARED_AT + RING_D2H_W), r = word(SHARED_AT + RING_D2H_R);
	if (!base || n < 2) {
		ctx_.checker.report(name_, "a message for the host, but no complete ring");
		return;
	}
	// The ring counts as full when advancing write would meet read, so one slot always stays
	// empty. With n = 4 and read = 0, write can reach 3 and no further.
	if (w >= n || r >= n || (w + 1) % n == r) {
		ctx_.checker.report(name_, "complete ring full or its indices broken (write " + std::to_string(w) +
						   ", read " + std::to_string(r) + ")");
		return;
	}
	// The item goes into host memory, then the write index advances and the D2H doorbell interrupt
	// bit is raised.
	ctx_.memory.write(base + (uint64_t)w * ITEM, item);
	word(SHARED_AT + RING_D2H_W) = (w + 1) % n;
	mbint_ |= MB_INT_D2H_DB;
	update_intx();
}

// Only the write index is range-checked. An empty ring or a missing base returns quietly.
void Bcm4375::process_submit_ring()
{
	if (!fw_running_)
		return;
	uint64_t base = (uint64_t)word(SHARED_AT + RING_H2D_BASE + 4) << 32 | word(SHARED_AT + RING_H2D_BASE);
	uint32_t n = word(SHARED_AT + RING_ITEMS);
	uint32_t r = word(SHARED_AT + RING_H2D_R), w = word(SHARED_AT + RING_H2D_W);
	if (!base || n < 2 || r == w)
		return;
	if (w >= n) {
		ctx_.checker.report(name_, "submit ring write index " + std::to_string(w) + " past its " +
						   std::to_string(n) + " items");
		return;
	}
	// The read index is stored after each item, so the host sees progress even if a later item is
	// reported as unknown.
	while (r != w) {
		std::array<uint8_t, ITEM> item{};
		ctx_.memory.read(base + (uint64_t)r * ITEM, item);
		r = (r + 1) % n;
		word(SHARED_AT + RING_H2D_R) = r;
		uint32_t id = get32(&item[4]);
		switch (item[0]) {
		case MSG_CTRL_REQ: {
			uint32_t cmd = get32(&item[8]);
			uint16_t in_len, out_len;
			memcpy(&in_len, &item[12], 2);
			memcpy(&out_len, &item[14], 2);
			uint64_t buf_addr;
			memcpy(&buf_addr, &item[16], 8);
			// The host buffer is read at the larger of the two lengths. At most out_len bytes are
			// written back, and only when status is 0; the completion carries status as a signed
			// word.
			std::vector<uint8_t> buf(std::max(in_len, out_len));
			ctx_.memory.read(buf_addr, buf);
			int status = control(cmd, buf, in_len);
			uint16_t resp = (uint16_t)std::min<size_t>(buf.size(), out_len);
			if (status == 0 && resp)
				ctx_.memory.write(buf_addr, std::span<const uint8_t>(buf.data(), resp));
			std::array<uint8_t, ITEM> done{};
			done[0] = MSG_CTRL_CMPLT;
			memcpy(&done[4], &id, 4);
			memcpy(&done[8], &status, 4);
			memcpy(&done[12], &resp, 2);
			post_complete(done);
			break;
		}
		case MSG_H2D_MB:
			mb_messages_++;
			host_mailbox_value(get32(&item[8]));
			break;
		default:
			ctx_.checker.report(name_, "unknown message type " + std::to_string(item[0]));
			break;
		}
	}
}

// For the variable commands the input starts with a NUL-terminated name and the data follows the
// NUL. A name with no NUL within in_len returns BCME_BADARG before anything is logged.
int Bcm4375::control(uint32_t cmd, std::vector<uint8_t> &buf, uint32_t in_len)
{
	std::string name;
	size_t at = 0;
	if (cmd == CMD_GET_VAR || cmd == CMD_SET_VAR) {
		size_t end = std::min<size_t>(in_len, buf.size());
		while (at < end && buf[at])
			at++;
		if (at == end)
			return BCME_BADARG;
		name.assign((const char *)buf.data(), at);
		at++;
	}
	// The data is the bytes after the name up to in_len, clamped to the buffer; for other commands
	// it starts at byte 0.
	std::vector<uint8_t> data(buf.begin() + (long)std::min<size_t>(at, buf.size()),
				  buf.begin() + (long)std::min<size_t>(in_len, buf.size()));
	controls_.push_back({cmd, name, cmd == CMD_GET_PM ? std::vector<uint8_t>{} : data});
	// Every request is logged before this check, so a refused request still appears in controls_.
	// fails_ matches a variable name or the command number in decimal.
	if (!fails_.empty() && (fails_ == name || fails_ == std::to_string(cmd)))
		return BCME_ERROR;
	switch (cmd) {
	case CMD_GET_PM:
		if (buf.size() < 4)
			return BCME_BADARG;
		memcpy(buf.data(), &pm_mode_, 4);
		return 0;
	case CMD_SET_PM:
		if (data.size() < 4)
			return BCME_BADARG;
		pm_mode_ = get32(data.data());
		return 0;
	case CMD_SET_VAR:
		return set_var(name, data.data(), data.size());
	case CMD_GET_VAR: {
		std::vector<uint8_t> out;
		int ret = get_var(name, out);
		if (ret)
			return ret;
		std::fill(buf.begin(), buf.end(), 0);
		memcpy(buf.data(), out.data(), std::min(out.size(), buf.size()));
		return 0;
	}
	}
	return BCME_UNSUPPORTED;
}

int Bcm4375::set_var(const std::string &name, const uint8_t *data, size_t len)
{
	// Words that would run past len read as 0.
	auto u32_at = [&](size_t off) { return off + 4 <= len ? get32(data + off) : 0u; };
	// The layout is id at 0, a word at 4 that must be 0, negate at 8, offset at 12 and size at 16,
	// then size mask bytes and size pattern bytes. A size of 6 needs len of at least 32.
	if (name == "pkt_filter_add") {
		uint32_t id = u32_at(0), size = u32_at(16);
		if (len < 20 || len < 20 + 2 * (size_t)size || u32_at(4) != 0)
			return BCME_BADARG;
		// An id that is already in use is refused, and the earlier filter is kept.
		if (filters_.count(id))
			return BCME_ERROR; // the id is taken
		Filter f;
		f.negate = u32_at(8) != 0;
		f.offset = u32_at(12);
		f.mask.assign(data + 20, data + 20 + size);
		f.pattern.assign(data + 20 + size, data + 20 + 2 * size);
		filters_[id] = f;
		return 0;
	}
	if (name == "pkt_filter_mode" && len >= 4) {
		filter_mode_ = u32_at(0);
		return 0;
	}
	if (name == "pkt_filter_enable" && len >= 8) {
		auto it = filters_.find(u32_at(0));
		if (it == filters_.end())
			return BCME_NOTFOUND;
		it->second.enabled = u32_at(4) != 0;
		return 0;
	}
	// Only the period, bytes 4 to 7, is kept.
	if (name == "mkeep_alive" && len >= 11) {
		uint32_t period;
		memcpy(&period, data + 4, 4);
		keep_alive_ms_ = period;
		return 0;
	}
	if (name == "mpc" && len >= 4) {
		mpc_ = u32_at(0);
		return 0;
	}
	if ((name == "wowl" || name == "wowl_activate") && len >= 4) {
		if (!fw_wowl_)
			return BCME_UNSUPPORTED;
		if (name == "wowl")
			wowl_flags_ = u32_at(0);
		else
			wowl_active_ = u32_at(0) != 0;
		return 0;
	}
	// This line handles unknown names and known names with too little data. Such a request returns
	// BCME_BADARG when shorter than 4 bytes and BCME_UNSUPPORTED otherwise.
	return len < 4 ? BCME_BADARG : BCME_UNSUPPORTED;
}

int Bcm4375::get_var(const std::string &name, std::vector<uint8_t> &out)
{
	auto u32 = [&](uint32_t v) { out.assign((uint8_t *)&v, (uint8_t *)&v + 4); };
	if (name == "cap") {
		std::string caps = std::string("sta ampdu") + (fw_wowl_ ? " wowl" : "");
		out.assign(caps.begin(), caps.end());
		out.push_back(0);
		return 0;
	}
	// Reading the wake indication clears it.
	if (name == "wowl_wakeind" && fw_wowl_) {
		u32(wakeind_);
		wakeind_ = 0;
		return 0;
	}
	if (name == "pkt_filter_mode") {
		u32(filter_mode_);
		return 0;
	}
	if (name == "mpc") {
		u32(mpc_);
		return 0;
	}
	return BCME_UNSUPPORTED;
}

bool Bcm4375::filter_enabled(uint32_t id) const
{
	auto it = filters_.find(id);
	return it != filters_.end() && it->second.enabled;
}

// With no enabled filter every frame is forwarded. Mode 1 forwards when any enabled filter
// matches, and any other mode forwards when none does.
bool Bcm4375::forwards(const std::array<uint8_t, 6> &destination) const
{
	bool any_enabled = false, matched = false;
	for (const auto &[id, f] : filters_) {
		if (!f.enabled)
			continue;
		any_enabled = true;
		bool match = true;
		// Bytes past the 6-byte destination compare as 0. A negated filter counts as a match when
		// its pattern fails.
		for (size_t i = 0; i < f.pattern.size(); i++) {
			size_t at = f.offset + i;
			uint8_t byte = at < destination.size() ? destination[at] : 0;
			if ((byte & f.mask[i]) != f.pattern[i])
				match = false;
		}
		matched |= match != f.negate;
	}
	if (!any_enabled)
		return true;
	return filter_mode_ == 1 ? matched : !matched;
}

void Bcm4375::receive_frame(const std::array<uint8_t, 6> &destination)
{
	// Only the firmware in D3 decides here.
	if (!fw_running_ || !in_d3_)
		return; // awake: the frame goes up the data path
	bool wake;
	if (wowl_active_) {
		// Wake-on-WLAN wakes only for unicast destinations, those with the group bit clear, and
		// only when flag bit 0 is set; it then records bit 0 in wakeind_.
		wake = !(destination[0] & 1) && (wowl_flags_ & 1);
		if (wake)
			wakeind_ |= 1;
	} else {
		wake = forwards(destination);
	}
	if (!wake) {
		frames_filtered_++;
		return;
	}
	frames_forwarded_++;
	set_host_wake(true); // the frame waits for D0
}

// In message mode, items pending means the host has not consumed complete-ring entries. In word
// mode it means the D2H word or the FN0 bit is still set.
bool Bcm4375::d2h_pending() const
{
	auto &self = const_cast<Bcm4375 &>(*this);
	if (mbdata_as_messages())
		return self.word(SHARED_AT + RING_D2H_W) != self.word(SHARED_AT + RING_D2H_R);
	return self.word(D2H_WORD) != 0 || (mbint_ & MB_INT_FN0);
}

// Requests are counted. The pump sends one at a time and reschedules itself while any remain.
void Bcm4375::request_deep_sleep(unsigned n)
{
	ds_pending_ += n;
	if (!ds_event_)
		pump_deep_sleep();
}

void Bcm4375::pump_deep_sleep()
{
	ds_event_ = 0;
	if (!fw_running_) {
		ds_pending_ = 0;
		return;
	}
	if (!ds_pending_)
		return;
	// A request waits until earlier D2H traffic is consumed, and the pump retries every 100 us;
	// once the firmware stops, all pending requests are dropped.
	if (!d2h_pending()) {
		send_to_host(D2H_DS_ENTER_REQ);
		ds_sent_++;
		ds_pending_--;
	}
	if (ds_pending_)
		ds_event_ = ctx_.clock.schedule_in(DS_PUMP_NS, [this] { pump_deep_sleep(); });
}

// Returns false, and changes nothing, unless the firmware is running and in D3.
bool Bcm4375::signal_host_wake()
{
	if (!fw_running_ || !in_d3_)
		return false;
	set_host_wake(true);
	return true;
}

// Only level changes reach the host_wake callback.
void Bcm4375::set_host_wake(bool level)
{
	if (level == host_wake_level_)
		return;
	host_wake_level_ = level;
	host_wake(level);
}

// INTx is asserted while any mailbox interrupt bit is both set and unmasked.
void Bcm4375::update_intx()
{
	if (intx)
		intx((mbint_ & mbmask_) != 0);
}

// The core resets only when PERST# or power is actually down at the moment the link is lost.
void Bcm4375::link_lost()
{
	// PERST# resets the PCIe core: its configuration starts over.
	if (perst_asserted() || !wlan_reg_on())
		reset_pcie_core();
}

} // namespace vesk::hw
