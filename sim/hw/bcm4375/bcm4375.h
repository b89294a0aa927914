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
//     access to the core's configuration words (address, then data; word
//     0x4E0, the BAR3 configuration, has to be written again after every
//     reset of the core before the host reaches the chip's memory), 0x140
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
// - Control rings (shared area 0x60..0x83, written by the host): 0x60/0x64
//   host address of the host-to-chip submit ring, 0x68/0x6C of the
//   chip-to-host complete ring, 0x70 items per ring (64 bytes each); 0x74
//   submit write index (host), 0x78 submit read index (chip), 0x7C complete
//   write index (chip), 0x80 complete read index (host). The doorbell 0x140
//   makes the chip look at the mailbox word and the submit ring; new complete
//   items set mailbox interrupt bit 16.
// - Messages: 8-byte header {type u8, interface u8, flags u8, 0, request id
//   u32}. 0x09 control request: command u32 at 8, input length u16 at 12,
//   output length u16 at 14, host buffer address u64 at 16. 0x0A control
//   completion: status s32 at 8, response length u16 at 12 (the response
//   replaces the request in the host buffer). 0x23 mailbox value to the chip
//   at 8; 0x24 mailbox value from the chip at 12. Mailbox values travel as
//   messages for version 6 and later when the flags lack 0x2000000.
// - Control commands: 262 get and 263 set a variable ("name\0" then its
//   bytes), 85 get and 86 set the power-save mode (u32). Variables:
//   "pkt_filter_add" {id, type, negate, offset, size u32; mask; pattern},
//   "pkt_filter_mode" u32 (1: forward only frames an enabled filter
//   matches), "pkt_filter_enable" {id, enable u32}, "mkeep_alive" {version
//   u16, length u16, period u32 ms, packet length u16, id u8}, "mpc" u32,
//   "cap" (get: the firmware's features, words separated by spaces; "wowl"
//   when it has its own wake-on-WLAN), "wowl" u32 (bit 0 wake on any frame
//   for the host, bit 1 magic packet, bit 2 disconnect), "wowl_activate" u32,
//   "wowl_wakeind" (get: u32, the reasons of the last wake, then cleared).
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
	static constexpr uint32_t CFG_BAR3_CONFIG = 0x4e0;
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
	// `n` deep-sleep requests, each once the host took the one before.
	void request_deep_sleep(unsigned n);
	unsigned deep_sleep_requests_sent() const { return ds_sent_; }
	unsigned deep_sleep_acks() const { return ds_acks_; }
	// A frame from the air for `destination`: delivered, or in D3 forwarded
	// (raising HOST_WAKE until D0) or filtered.
	void receive_frame(const std::array<uint8_t, 6> &destination);
	unsigned frames_filtered() const { return frames_filtered_; }
	unsigned frames_forwarded() const { return frames_forwarded_; }
	// Control commands the host sent, in order: the command, the variable's
	// name for 262/263, and the bytes after it.
	struct Control {
		uint32_t cmd;
		std::string name;
		std::vector<uint8_t> data;
		bool operator==(const Control &) const = default;
	};
	const std::vector<Control> &controls() const { return controls_; }
	uint32_t pm_mode() const { return pm_mode_; }
	uint32_t keep_alive_ms() const { return keep_alive_ms_; }
	bool filter_enabled(uint32_t id) const;
	bool wowl_active() const { return wowl_active_; }
	// Mailbox values the host sent as messages rather than through the word.
	unsigned mailbox_messages() const { return mb_messages_; }

private:
	void reset_config();
	void reset_pcie_core();
	void power_off();
	bool check_access(const char *what);
	bool check_bar3(const char *what);
	uint32_t reg_read(uint32_t core, uint32_t offset);
	void reg_write(uint32_t core, uint32_t offset, uint32_t value);
	void arm_released();
	void firmware_up();
	void doorbell();
	void check_host_cap();
	void update_intx();
	void set_host_wake(bool level);
	uint32_t &word(uint32_t chip_addr);
	bool mbdata_as_messages() const;
	void process_submit_ring();
	void post_complete(const std::array<uint8_t, 64> &item);
	int control(uint32_t cmd, std::vector<uint8_t> &buf, uint32_t in_len);
	int set_var(const std::string &name, const uint8_t *data, size_t len);
	int get_var(const std::string &name, std::vector<uint8_t> &out);
	void host_mailbox_value(uint32_t v);
	void pump_deep_sleep();
	bool d2h_pending() const;
	bool forwards(const std::array<uint8_t, 6> &destination) const;

	std::string name_;
	ModelContext &ctx_;
	std::array<uint8_t, 256> cfg_{};
	std::array<uint32_t, 6> bar_{};
	std::vector<uint8_t> ram_;
	std::vector<uint8_t> seed_;
	std::vector<uint32_t> h2d_values_;
	std::map<uint32_t, uint32_t> core_cfg_;
	bool bar3_config_stale_ = true; // reset since 0x4E0 was last written
	bool powered_ = false, in_perst_ = false;
	bool arm_running_ = false, fw_running_ = false, host_ready_ = false, in_d3_ = false;
	bool host_wake_level_ = false, host_cap_checked_ = false;
	uint32_t shared_ = 0;
	uint32_t mbint_ = 0, mbmask_ = 0, cfgaddr_ = 0;
	uint64_t boot_event_ = 0;
	unsigned unpowered_ = 0;
	struct Filter {
		uint32_t offset = 0;
		std::vector<uint8_t> mask, pattern;
		bool negate = false, enabled = false;
	};
	std::map<uint32_t, Filter> filters_;
	uint32_t filter_mode_ = 0, pm_mode_ = 2, keep_alive_ms_ = 0, mpc_ = 0;
	uint32_t wowl_flags_ = 0, wakeind_ = 0;
	bool wowl_active_ = false;
	std::vector<Control> controls_;
	unsigned ds_pending_ = 0, ds_sent_ = 0, ds_acks_ = 0, mb_messages_ = 0;
	uint64_t ds_event_ = 0;
	unsigned frames_filtered_ = 0, frames_forwarded_ = 0;
	// knobs
	bool fw_wowl_ = false;
	std::string fails_;
	bool pme_d3hot_ = true;
	int64_t fw_boot_ms_ = 30;
	int64_t shared_version_ = 7;
	int64_t shared_flags_ = FLAG_HOSTRDY | FLAG_MBDATA_SHARED;
	bool d3_ack_never_ = false;
};

} // namespace vesk::hw
