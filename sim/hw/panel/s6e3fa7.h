// The S6E3FA7 panel's driver IC (DDI) as a peer on the DSI link: it decodes
// each packet into its command bytes, keeps them in a log, tracks the DCS and
// manufacturer state that the commands change, keeps the frames it receives
// in its own memory and drives the tearing-effect line at 60 Hz while its
// display timing runs (not in sleep-in, not with tear off). It keeps the time
// each command arrived and reports commands that come before the power
// sequence has settled: any command within 20 ms of sleep-out (11h), a
// sleep-out within 120 ms of sleep-in (10h), display-on (29h) within 54 ms
// of sleep-out (the 20 ms settle and two frames of picture); in always-on
// display entry, any command but the key close within a frame (16.7 ms) of
// the AOD brightness update (B1 08 98, F7 03) or within 124 ms of the update
// that switches the AOD mode (53h, F7 03); a side-RAM write within 1200 ms
// of its clock being stopped (77 00 00). Time (77h) and self-move (7Dh)
// commands of another length than the DDI knows are reported. Its own clock
// runs off its oscillator, which may drift from the host's.
#pragma once

#include "support/clock.h"
#include "support/dsi_link.h"
#include "support/picture.h"
#include "support/protocol_checker.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::hw {

class S6e3fa7 : public DsiPeripheral {
public:
	static constexpr uint32_t WIDTH = 1080;
	static constexpr uint32_t HEIGHT = 2280;
	// The panel's timing: 149.802 MHz, 1086 x 2299 clocks a frame.
	static constexpr uint64_t PIXEL_CLOCK_KHZ = 149802;
	static constexpr uint64_t CLOCKS_PER_FRAME = 1086ull * 2299;
	// The n-th TE pulse after the timing (re)started, in ns, without drift.
	static uint64_t te_offset_ns(uint64_t n);
	static constexpr uint64_t SLEEP_OUT_SETTLE_NS = 20'000'000;
	static constexpr uint64_t SLEEP_IN_SETTLE_NS = 120'000'000;
	static constexpr uint64_t DISPLAY_ON_AFTER_SLEEP_OUT_NS = 54'000'000;

	// The three access-key pairs of the manufacturer commands.
	enum class Key { F0, FC, K9F };

	// The DDI's own clock as the time and position commands set it.
	struct ClockFace {
		bool configured = false; // a time command arrived since the last stop
		bool running = false;    // the time was applied and not stopped since
		bool h24 = true;
		uint8_t hour = 0, minute = 0, second = 0; // the last time command
		uint16_t x = 0, y = 0;
		uint32_t applied_day_s = 0; // the time of day taken at 78 01
		uint64_t applied_ns = 0;
		bool operator==(const ClockFace &) const = default;
	};
	// A time of day as the dial shows it: hour 0-23 on a 24-hour dial, 0-11
	// (0 at twelve) on a 12-hour one.
	struct DialTime {
		int hour = 0, minute = 0, second = 0;
		bool operator==(const DialTime &) const = default;
	};

	// The expected contents of the calibrated mDNIe tables, command byte first.
	static const std::vector<uint8_t> &mdnie_table(uint8_t command);
	// The forms a calibrated panel setting (EDh, B9h, F4h, C5h, C4h) may take;
	// empty for other commands.
	static const std::vector<std::vector<uint8_t>> &setting_forms(uint8_t command);

	S6e3fa7(Clock &clock, ProtocolChecker &checker);
	static constexpr uint64_t AOD_AOR_SETTLE_NS = 16'700'000, AOD_SWITCH_NS = 124'000'000;
	static constexpr uint64_t CLOCK_STOP_NS = 1'200'000'000;
	// The oscillator of the DDI's clock against the host's, in parts per million (+: fast).
	void set_clock_drift_ppm(int64_t ppm) { drift_ppm_ = ppm; }

	// DsiPeripheral
	void dsi_packet(const DsiPacket &packet) override;
	void dsi_frame(const Picture &frame) override;
	IrqLine &te_line() override { return te_; }

	// What the panel holds in its frame memory; shown while the display is on.
	const Picture &shown_picture() const { return gram_; }
	// Empty on success.
	std::string save_png(const std::string &path) const;
	// Each write as its bytes, command byte first, in arrival order.
	const std::vector<std::vector<uint8_t>> &commands() const { return commands_; }
	// When each of commands() arrived, in ns of the clock.
	const std::vector<uint64_t> &command_times() const { return command_times_; }
	void clear_commands()
	{
		commands_.clear();
		command_times_.clear();
	}

	bool asleep() const { return asleep_; }
	bool display_on() const { return display_on_; }
	bool tear_on() const { return tear_on_; }
	bool key_open(Key k) const { return keys_[size_t(k)]; }
	// The AOR value in use (B1, taken by F7 03).
	uint16_t aor() const { return aor_; }
	// 0 in normal mode; in always-on display the level its BBh setting
	// stands for (2, 10, 30, 60), or -1 for a setting that is none of them.
	int lpm_level() const;
	// Writes of DF, DE and DD; each is checked against the calibrated table.
	unsigned mdnie_writes() const { return mdnie_writes_; }

	const std::vector<uint8_t> &side_ram() const { return side_ram_; }
	unsigned side_ram_uploads() const { return side_ram_uploads_; }
	// A frame arrived while the last upload was under way, so it is not whole.
	bool side_ram_corrupted() const { return side_ram_corrupted_; }
	const ClockFace &clock_face() const { return face_; }
	// What the running clock shows now: the time applied by 78 01, advanced
	// by the DDI's own time since (it counts through the host's sleep).
	// Empty while the clock stands still.
	std::optional<DialTime> shown_time() const;
	bool self_move() const { return self_move_; }
	// The last 7Dh self-move table, command byte first.
	const std::vector<uint8_t> &self_move_table() const { return self_move_table_; }

	uint64_t frames_received() const { return frames_; }
	uint64_t te_pulses() const { return te_pulses_; }

	// Bootloader state: what the panel shows before the first frame.
	void set_picture(const Picture &p);

private:
	void command(const std::vector<uint8_t> &bytes);
	bool check_key(uint8_t cmd);
	void set_key(Key k, const std::vector<uint8_t> &bytes, uint8_t open1, uint8_t close1);
	void check_mdnie(const std::vector<uint8_t> &bytes);
	void check_setting(const std::vector<uint8_t> &bytes);
	void check_timing(uint8_t cmd, uint64_t now, bool key_close);
	void update_te();
	void te_tick();
	void report(std::string text);

	Clock &clock_;
	ProtocolChecker &checker_;
	IrqLine te_;
	Picture gram_;
	std::vector<std::vector<uint8_t>> commands_;
	std::vector<uint64_t> command_times_;
	// Empty: no such command since the bootloader handed over.
	std::optional<uint64_t> sleep_in_ns_, sleep_out_ns_;

	bool asleep_ = false;
	bool display_on_ = true;
	bool tear_on_ = true;
	std::array<bool, 3> keys_{};
	uint16_t aor_ = 1145;
	uint16_t aor_pending_ = 1145;
	uint8_t lpm_ctrl_ = 0; // the 53h parameter
	std::vector<uint8_t> bb_;
	unsigned mdnie_writes_ = 0;

	std::vector<uint8_t> side_ram_;
	bool uploading_ = false;
	bool side_ram_corrupted_ = false;
	unsigned side_ram_uploads_ = 0;
	ClockFace face_;
	int64_t drift_ppm_ = 0;
	bool clock_stopped_ = true;
	std::optional<uint64_t> clock_stop_ns_;
	uint8_t lpm_applied_ = 0;
	uint64_t busy_until_ = 0, busy_need_ = 0;
	const char *busy_why_ = "";
	bool self_move_ = false;
	std::vector<uint8_t> self_move_table_;

	bool te_running_ = false;
	uint64_t te_origin_ = 0;
	uint64_t te_index_ = 0;
	Clock::EventId te_event_ = 0;
	uint64_t te_pulses_ = 0;
	uint64_t frames_ = 0;
};

} // namespace vesk::hw
