// The BCM4375's Wi-Fi function as its PCIe link shows it: endpoint 14e4:4475,
// class 0x028000, Gen2 x1, PME from D3hot (knob), powered by WLAN_REG_ON,
// its PCIe core held in reset by PERST#, and the firmware that the host
// downloads into its RAM.
//
// The chip's own interface beyond the PCIe standard (described once, here):
// - BAR0, 32 KiB: a register window onto the chip's backplane. Config word
//   0x80 selects the core whose registers appear in the first 4 KiB:
//   - chipcommon at 0x18000000: word 0x00, chip id in bits 15:0, revision in
//     bits 19:16;
//   - the ARM core at 0x18002000: word 0x408, 1 holds the ARM in reset and 0
//     releases it (the ARM then boots what lies at the RAM base); word 0x1c0,
//     RAM size in bytes;
//   - the PCIe Gen2 core at 0x18003000: 0x48 mailbox interrupt status (bit 8:
//     mailbox data from the chip; write one to clear), 0x4C mailbox interrupt
//     mask (INTx is asserted while status & mask), 0x120/0x124 indirect
//     access to the core's configuration words (address, then data), 0x140
//     host-to-chip doorbell (the host placed a mailbox value), 0x144 host
//     ready doorbell.
// - BAR2, 4 MiB: the chip's memory space; RAM lies at 0x170000.
// - Firmware image at the RAM base: the header below, then the body.
// - Random seed: `len` bytes right below an 8-byte footer {len, 0xfeedc0de}
//   that ends at RAM end - 4.
// - RAM end - 4: the host clears it before releasing the ARM; the firmware
//   writes its shared area's chip address there once it runs.
// - Shared area: word 0x00 flags (bits 7:0 protocol version 5 to 7; 0x10000000
//   host-ready doorbell supported; 0x2000000 mailbox values in the two words
//   below rather than in messages), 0x28 chip address of the host-to-chip
//   mailbox word, 0x2C chip address of the chip-to-host mailbox word, 0x54
//   host capability (written by the host for version 6 and later: version |
//   0x801000, | 0x400 with host-ready support).
// - Mailbox values, host to chip: 0x1 D3 inform, 0x2 deep-sleep ack, 0x8 and
//   0x10 D0 inform; chip to host: 0x1 D3 ack, 0x2 deep-sleep request, 0x4
//   deep-sleep exit, 0x10000000 firmware halted.
// - HOST_WAKE: raised when the firmware has something for a host that sent
//   D3 inform, held until D0 inform.
// Every access while unpowered or in PERST# is reported.
#pragma once

#include "pcie/pcie_endpoint.h"

#include "support/model.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesk::hw {

// The image format the chip's boot code accepts.
struct Bcm4375Firmware {
	static constexpr uint32_t MAGIC = 0x46573534; // "45WF"
	static constexpr size_t HEADER = 16;          // magic, chip id, body length, body checksum
	// A valid image with a body of `body` bytes derived from `salt`.
	static std::vector<uint8_t> image(size_t body, uint32_t salt);
	// Empty when valid, else what is wrong with it.
	static std::string check(const uint8_t *ram, size_t room);
};

class Bcm4375 : public PcieEndpoint {
public:
	static constexpr uint16_t VENDOR = 0x14e4, DEVICE = 0x4475;
	static constexpr uint32_t CLASS = 0x028000;
	static constexpr uint32_t CHIP_ID = 0x4375, CHIP_REV = 1;
	static constexpr uint32_t RAM_BASE = 0x170000, RAM_SIZE = 0x1f0000;
	static constexpr uint32_t BAR0_SIZE = 0x8000, BAR2_SIZE = 0x400000;
	static constexpr uint32_t CFG_BAR0_WINDOW = 0x80;
	static constexpr uint32_t CORE_CHIPCOMMON = 0x18000000, CORE_ARM = 0x18002000, CORE_PCIE2 = 0x18003000;
	static constexpr unsigned PM_CAP = 0x48, EXP_CAP = 0xac;
	// PCIe Gen2 core registers.
	static constexpr uint32_t MAILBOXINT = 0x48, MAILBOXMASK = 0x4c, CONFIGADDR = 0x120, CONFIGDATA = 0x124;
	static constexpr uint32_t H2D_MAILBOX_0 = 0x140, H2D_MAILBOX_1 = 0x144;
	static constexpr uint32_t MB_INT_FN0 = 0x100;
	// Shared area.
	static constexpr uint32_t SHARED_FLAGS = 0x00, SHARED_H2D_MB = 0x28, SHARED_D2H_MB = 0x2c;
	static constexpr uint32_t SHARED_HOST_CAP = 0x54;
	static constexpr uint32_t FLAG_HOSTRDY = 0x10000000, FLAG_MBDATA_SHARED = 0x2000000;
	static constexpr uint32_t SEED_MAGIC = 0xfeedc0de;
	// Mailbox values.
	static constexpr uint32_t H2D_D3_INFORM = 0x1, H2D_DS_ACK = 0x2, H2D_D0_INFORM_IN_USE = 0x8,
				  H2D_D0_INFORM = 0x10;
	static constexpr uint32_t D2H_D3_ACK = 0x1, D2H_DS_ENTER_REQ = 0x2, D2H_DS_EXIT = 0x4,
				  D2H_FWHALT = 0x10000000;

	Bcm4375(std::string name, ModelContext &ctx, Knobs &knobs);

	// Wiring: WLAN_REG_ON and PERST# as the pins carry them, HOST_WAKE out.
	std::function<bool()> wlan_reg_on = [] { return true; };
	std::function<bool()> perst_asserted = [] { return false; };
	std::function<void(bool)> host_wake = [](bool) {};
	// The wires above changed: power loss clears the chip, PERST# its PCIe core.
	void wires_changed();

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
	uint32_t ram_word(uint32_t chip_addr) const;
	bool arm_running() const { return arm_running_; }
	// The firmware answers the host (its shared area is published).
	bool firmware_running() const { return fw_running_; }
	uint32_t shared_address() const { return shared_; }
	bool host_ready() const { return host_ready_; }
	// Firmware-side D3: acknowledged D3 inform, no D0 inform since.
	bool in_d3() const { return in_d3_; }
	bool host_wake_level() const { return host_wake_level_; }
	const std::vector<uint8_t> &seed() const { return seed_; }
	// Mailbox values the host sent, in order.
	const std::vector<uint32_t> &host_mailbox() const { return h2d_values_; }
	unsigned unpowered_accesses() const { return unpowered_; }
	// The firmware has something for the host: HOST_WAKE while the host is in D3.
	bool signal_host_wake();
	// A mailbox value from the firmware (deep-sleep request ...).
	void send_to_host(uint32_t value);

private:
	void reset_config();
	void reset_pcie_core();
	void power_off();
	bool check_access(const char *what);
	uint32_t reg_read(uint32_t core, uint32_t offset);
	void reg_write(uint32_t core, uint32_t offset, uint32_t value);
	void arm_released();
	void firmware_up();
	void doorbell();
	void check_host_cap();
	void update_intx();
	void set_host_wake(bool level);
	uint32_t &word(uint32_t chip_addr);

	std::string name_;
	ModelContext &ctx_;
	std::array<uint8_t, 256> cfg_{};
	std::array<uint32_t, 6> bar_{};
	std::vector<uint8_t> ram_;
	std::vector<uint8_t> seed_;
	std::vector<uint32_t> h2d_values_;
	std::map<uint32_t, uint32_t> core_cfg_;
	bool powered_ = false, in_perst_ = false;
	bool arm_running_ = false, fw_running_ = false, host_ready_ = false, in_d3_ = false;
	bool host_wake_level_ = false, host_cap_checked_ = false;
	uint32_t shared_ = 0;
	uint32_t mbint_ = 0, mbmask_ = 0, cfgaddr_ = 0;
	uint64_t boot_event_ = 0;
	unsigned unpowered_ = 0;
	// knobs
	bool pme_d3hot_ = true;
	int64_t fw_boot_ms_ = 30;
	int64_t shared_version_ = 7;
	int64_t shared_flags_ = FLAG_HOSTRDY | FLAG_MBDATA_SHARED;
	bool d3_ack_never_ = false;
};

} // namespace vesk::hw
