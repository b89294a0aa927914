/*
 * Emulates a panel driver IC on a DSI link. dsi_packet unpacks each packet by data type into a
 * byte vector and passes it to command, which logs it with its arrival time and checks its timing
 * against earlier sleep, busy and clock-stop events. command then checks the access keys and
 * applies the effect on sleep, display, tear, AOD, side RAM, clock face and self-move state.
 * Frames from dsi_frame are copied into the frame memory. The tearing-effect line runs as a chain
 * of clock events: update_te starts or cancels it whenever tear or sleep changes, and each tick
 * schedules the next pulse from a fixed origin, so rounding does not build up.
 */
#include "s6e3fa7.h"

#include <algorithm>
#include <cstdio>

namespace vesk::hw {

namespace {

// Key parameter codes: F0h and FCh open with 3C 3C and close with C3 C3, and the 9Fh pair uses the
// reverse.
constexpr uint8_t CODE_3C = 0x3C, CODE_C3 = 0xC3;

// Which keys open a manufacturer command: level 1 (F0h) opens them all but
// FEh; level 2 (FCh) opens the AOD timing group (B0h offset, FEh, 76h).
struct KeyNeed {
	// any false means the command needs no key; f0 and fc name the keys, either of which lets it
	// through in check_key.
	bool any = false; // a guarded command
	bool f0 = false, fc = false;
};

// The F0h and FCh cases must come first: without them the default branch would make F0h and FCh
// (both at or above B0h) need the F0 key to be opened. For example, C5h falls to the default and
// needs F0, while 29h needs nothing.
KeyNeed key_need(uint8_t cmd)
{
	switch (cmd) {
	case 0xF0:
	case 0xFC:
		return {};
	case 0xFE:
		return {true, false, true};
	case 0xB0:
	case 0x76:
		return {true, true, true};
	case 0x4C:
	case 0x5C:
	case 0x75:
	case 0x77:
	case 0x78:
	case 0x7D:
		return {true, true, false};
	default:
		if (cmd >= 0xB0)
			return {true, true, false};
		return {};
	}
}

// AOD brightness settings (BBh parameters) and the levels they stand for.
struct LpmRow {
	int level;
	std::array<uint8_t, 4> bb;
};
constexpr LpmRow lpm_rows[] = {
	{2, {0x05, 0x8C, 0x88, 0xB4}},
	{10, {0x05, 0x8C, 0x78, 0x86}},
	{30, {0x05, 0x8C, 0x48, 0x90}},
	{60, {0x05, 0x0C, 0x08, 0x14}},
};

// Length of the 77h set-time write, command byte included; other lengths are reported unless they
// are the 77 00 00 stop.
constexpr size_t TIME_COMMAND_BYTES = 22;
// The AOR value of always-on display (B1 08 98).
constexpr uint16_t AOD_AOR = 0x0898;
// Length of the 7Dh write that carries a full self-move table, command byte included.
constexpr size_t SELF_MOVE_BYTES = 97;

} // namespace

// Computes floor(n * CLOCKS_PER_FRAME * 1e6 / PIXEL_CLOCK_KHZ) split into quotient and remainder
// of PIXEL_CLOCK_KHZ, so n * per never has to fit in 64 bits. The remainder term stays below
// 149802 * per, about 3.7e17. A frame is 2,496,714 clocks, so pulse 1 lands at 16,666,760 ns.
uint64_t S6e3fa7::te_offset_ns(uint64_t n)
{
	constexpr uint64_t per = CLOCKS_PER_FRAME * 1'000'000; // ns * kHz
	return n / PIXEL_CLOCK_KHZ * per + n % PIXEL_CLOCK_KHZ * per / PIXEL_CLOCK_KHZ;
}

S6e3fa7::S6e3fa7(Clock &clock, ProtocolChecker &checker)
	: clock_(clock), checker_(checker), gram_(WIDTH, HEIGHT)
{
	// te_running_ starts false and tear_on_ true, so this schedules the first pulse one frame
	// after construction.
	update_te(); // the bootloader left the panel awake with tear on
}

void S6e3fa7::report(std::string text)
{
	checker_.report("s6e3fa7", std::move(text));
}

void S6e3fa7::dsi_packet(const DsiPacket &p)
{
	// Only virtual channel 0 is served; packets on other channels are reported and not logged as
	// commands.
	if (p.channel() != 0) {
		report("packet on virtual channel " + std::to_string(p.channel()));
		return;
	}
	switch (p.data_type()) {
	case dsi::GENERIC_SHORT_WRITE_0:
		// A zero-parameter write yields an empty command, which command() logs but otherwise
		// ignores.
		command({});
		break;
	case dsi::GENERIC_SHORT_WRITE_1:
	case dsi::DCS_SHORT_WRITE_0:
		command({p.b1});
		break;
	case dsi::GENERIC_SHORT_WRITE_2:
	case dsi::DCS_SHORT_WRITE_1:
		command({p.b1, p.b2});
		break;
	case dsi::GENERIC_LONG_WRITE:
	case dsi::DCS_LONG_WRITE:
		command(p.payload);
		break;
	default: {
		char text[64];
		std::snprintf(text, sizeof(text), "packet type 0x%02x not understood", p.data_type());
		report(text);
	}
	}
}

void S6e3fa7::dsi_frame(const Picture &frame)
{
	// A frame arriving between a 4Ch write and the next non-5Ch command lands mid-upload and marks
	// the side RAM as not whole.
	frames_++;
	if (uploading_)
		side_ram_corrupted_ = true;
	if (frame.width == WIDTH && frame.height == HEIGHT) {
		gram_.rgb = frame.rgb;
		return;
	}
	// A frame of another size overwrites only the overlapping top-left rectangle, reading rows at
	// the frame's own stride. A 720x1280 frame replaces just that corner and leaves the rest of
	// the memory as it was.
	uint32_t w = std::min(frame.width, WIDTH), h = std::min(frame.height, HEIGHT);
	for (uint32_t y = 0; y < h; y++)
		std::copy_n(&frame.rgb[size_t(y) * frame.width * 3], size_t(w) * 3, &gram_.rgb[size_t(y) * WIDTH * 3]);
}

void S6e3fa7::set_picture(const Picture &p)
{
	dsi_frame(p);
	// Undoes dsi_frame's count, so a bootloader picture does not show up in frames_received().
	frames_--;
}

std::string S6e3fa7::save_png(const std::string &path) const
{
	return write_png(gram_, path);
}

// Uses the last 53h parameter, not the one taken by F7 03. The BBh parameters must match a row in
// both length and bytes; a BBh write with five parameters matches none and gives -1.
int S6e3fa7::lpm_level() const
{
	if (!lpm_ctrl_)
		return 0;
	for (const auto &row : lpm_rows)
		if (std::equal(row.bb.begin(), row.bb.end(), bb_.begin(), bb_.end()))
			return row.level;
	return -1;
}

bool S6e3fa7::check_key(uint8_t cmd)
{
	KeyNeed need = key_need(cmd);
	if (!need.any)
		return true;
	// Either needed key is enough, so B0h passes with only FC open. The message names both keys
	// when both would do.
	if ((need.f0 && key_open(Key::F0)) || (need.fc && key_open(Key::FC)))
		return true;
	char text[80];
	std::snprintf(text, sizeof(text), "command %02X sent with key %s closed", cmd,
		      need.f0 && need.fc ? "F0 and FC" : need.f0 ? "F0" : "FC");
	report(text);
	return false;
}

void S6e3fa7::set_key(Key k, const std::vector<uint8_t> &bytes, uint8_t open1, uint8_t close1)
{
	// Only a 3-byte write whose two parameters both equal a code counts. Anything else closes the
	// key: F0 3C C3 is reported and leaves F0 closed.
	bool open = bytes.size() == 3 && bytes[1] == open1 && bytes[2] == open1;
	bool close = bytes.size() == 3 && bytes[1] == close1 && bytes[2] == close1;
	if (!open && !close) {
		char text[64];
		std::snprintf(text, sizeof(text), "key %02X with an unknown code", bytes[0]);
		report(text);
	}
	keys_[size_t(k)] = open;
}

// Every write is counted, even a wrong one. The calibrated table starts with the command byte, so
// a mismatch at byte 0 cannot happen, and only the first differing byte is reported.
void S6e3fa7::check_mdnie(const std::vector<uint8_t> &bytes)
{
	mdnie_writes_++;
	const std::vector<uint8_t> &want = mdnie_table(bytes[0]);
	char text[112];
	if (bytes.size() != want.size()) {
		std::snprintf(text, sizeof(text), "mDNIe table %02X of %zu bytes, calibrated one has %zu", bytes[0],
			      bytes.size(), want.size());
		report(text);
		return;
	}
	auto diff = std::mismatch(bytes.begin(), bytes.end(), want.begin());
	if (diff.first == bytes.end())
		return;
	std::snprintf(text, sizeof(text), "mDNIe table %02X differs at byte %zu: %02X, calibrated %02X", bytes[0],
		      size_t(diff.first - bytes.begin()), *diff.first, *diff.second);
	report(text);
}

void S6e3fa7::check_setting(const std::vector<uint8_t> &bytes)
{
	// The write must equal one of the forms exactly, length included; a command with no forms is
	// always reported.
	for (const auto &form : setting_forms(bytes[0]))
		if (bytes == form)
			return;
	char text[64];
	std::snprintf(text, sizeof(text), "setting %02X of %zu bytes is not a calibrated one", bytes[0],
		      bytes.size());
	report(text);
}

void S6e3fa7::check_timing(uint8_t cmd, uint64_t now, bool key_close)
{
	char text[112];
	auto too_soon = [&](const char *what, uint64_t since, uint64_t need, const char *after) {
		std::snprintf(text, sizeof(text), "%s %.1f ms after %s, needs %llu ms", what, double(now - since) / 1e6,
			      after, (unsigned long long)(need / 1'000'000));
		report(text);
	};
	char what[32];
	std::snprintf(what, sizeof(what), "command %02X", cmd);
	// The general 20 ms check covers 29h too. The display-on check runs only once that window has
	// passed, so a 29h 10 ms after sleep-out gets just the general report.
	if (sleep_out_ns_ && now - *sleep_out_ns_ < SLEEP_OUT_SETTLE_NS)
		too_soon(what, *sleep_out_ns_, SLEEP_OUT_SETTLE_NS, "sleep-out (11h)");
	else if (cmd == 0x29 && sleep_out_ns_ && now - *sleep_out_ns_ < DISPLAY_ON_AFTER_SLEEP_OUT_NS)
		too_soon("display-on (29h)", *sleep_out_ns_, DISPLAY_ON_AFTER_SLEEP_OUT_NS, "sleep-out (11h)");
	if (cmd == 0x11 && sleep_in_ns_ && now - *sleep_in_ns_ < SLEEP_IN_SETTLE_NS)
		too_soon("sleep-out (11h)", *sleep_in_ns_, SLEEP_IN_SETTLE_NS, "sleep-in (10h)");
	// The busy window is reported once and then cleared, so only the first early command shows.
	// The key close F0 C3 C3 is exempt and leaves the window armed. busy_until_ - busy_need_
	// recovers when the F7 03 arrived.
	if (now < busy_until_ && !key_close) {
		too_soon(what, busy_until_ - busy_need_, busy_need_, busy_why_);
		busy_until_ = 0;
	}
	if (cmd == 0x4C && clock_stop_ns_ && now - *clock_stop_ns_ < CLOCK_STOP_NS)
		too_soon("side RAM write 4C", *clock_stop_ns_, CLOCK_STOP_NS, "the clock stopped (77 00 00)");
}

void S6e3fa7::command(const std::vector<uint8_t> &bytes)
{
	uint64_t now = clock_.now_ns();
	// Every write is logged, even an empty one or one that a closed key then rejects.
	commands_.push_back(bytes);
	command_times_.push_back(now);
	if (bytes.empty())
		return;
	uint8_t cmd = bytes[0];
	// Timing is checked before the sleep timestamps change, so an 11h is measured against the
	// previous sleep-in and sleep-out, not against itself.
	check_timing(cmd, now, bytes.size() == 3 && cmd == 0xF0 && bytes[1] == CODE_C3 && bytes[2] == CODE_C3);
	if (cmd == 0x10)
		sleep_in_ns_ = now;
	else if (cmd == 0x11)
		sleep_out_ns_ = now;
	// This runs before the key check, so any other command ends an upload even if it is rejected,
	// and frames after it no longer corrupt the side RAM.
	if (cmd != 0x5C)
		uploading_ = false;
	if (!check_key(cmd))
		return; // a closed key leaves the register as it was
	// Missing parameters read as 0, so a bare 53h leaves AOD and a short B1h sets the low bytes to
	// zero.
	auto arg = [&](size_t i) -> uint8_t { return i < bytes.size() ? bytes[i] : 0; };
	switch (cmd) {
	case 0x10: // sleep in: the display timing, TE and the clock stop; the side RAM loses its image
		asleep_ = true;
		update_te();
		side_ram_.clear();
		// The stop time is only taken on a running-to-stopped change, so repeated stops do not
		// push the 1200 ms side-RAM window back.
		if (!clock_stopped_)
			clock_stop_ns_ = now;
		clock_stopped_ = true;
		face_.configured = false;
		face_.running = false;
		break;
	case 0x11:
		asleep_ = false;
		update_te();
		break;
	case 0x28:
		display_on_ = false;
		break;
	case 0x29:
		display_on_ = true;
		break;
	case 0x34:
		tear_on_ = false;
		update_te();
		break;
	case 0x35:
		tear_on_ = true;
		update_te();
		break;
	case 0x53:
		lpm_ctrl_ = arg(1);
		if (!lpm_ctrl_)
			lpm_applied_ = 0; // leaving AOD needs no update
		break;
	case 0xF0:
		set_key(Key::F0, bytes, CODE_3C, CODE_C3);
		break;
	case 0xFC:
		set_key(Key::FC, bytes, CODE_3C, CODE_C3);
		break;
	case 0x9F: // this pair's codes are the other way round
		set_key(Key::K9F, bytes, CODE_C3, CODE_3C);
		break;
	case 0xB1:
		aor_pending_ = uint16_t(arg(1) << 8 | arg(2));
		break;
	case 0xF7: // update: the gamma and AOR settings take effect
		if (arg(1) != 0x03)
			break;
		// A mode switch takes precedence: if 53h changed, only the 124 ms window is armed, even
		// when the AOR also moves to the AOD value. The AOR window arms only when moving into
		// AOD_AOR from another value.
		if (lpm_ctrl_ != lpm_applied_) {
			busy_until_ = now + AOD_SWITCH_NS;
			busy_need_ = AOD_SWITCH_NS;
			busy_why_ = "the AOD mode update (F7 03)";
		} else if (aor_pending_ == AOD_AOR && aor_ != AOD_AOR) {
			busy_until_ = now + AOD_AOR_SETTLE_NS;
			busy_need_ = AOD_AOR_SETTLE_NS;
			busy_why_ = "the AOD brightness update (F7 03)";
		}
		lpm_applied_ = lpm_ctrl_;
		aor_ = aor_pending_;
		break;
	case 0xBB:
		// Keeps the parameters without the command byte for lpm_level; a BBh with none leaves bb_
		// empty, which matches no row.
		bb_.assign(bytes.begin() + 1, bytes.end());
		break;
	case 0xDD:
	case 0xDE:
	case 0xDF:
		check_mdnie(bytes);
		break;
	case 0xED:
	case 0xB9:
	case 0xF4:
	case 0xC5:
	case 0xC4:
		check_setting(bytes);
		break;
	case 0x4C: // side RAM write from its start
		if (!lpm_ctrl_)
			report("side RAM write 4C outside always-on display");
		// 4Ch restarts the side RAM from its own parameters, and the following 5Ch writes append.
		side_ram_.assign(bytes.begin() + 1, bytes.end());
		uploading_ = true;
		side_ram_corrupted_ = false;
		side_ram_uploads_++;
		break;
	case 0x5C:
		if (!lpm_ctrl_ && !uploading_) // once an upload: its 4C reported the rest
			report("side RAM write 5C outside always-on display");
		side_ram_.insert(side_ram_.end(), bytes.begin() + 1, bytes.end());
		break;
	case 0x77:
		// A full time write restarts the clock and stores the time, but the dial only runs after
		// 78 01. Parameter 2 equal to 27h selects the 24-hour dial, and x and y are taken
		// big-endian from parameters 10-13.
		if (bytes.size() == TIME_COMMAND_BYTES) {
			clock_stopped_ = false;
			face_.configured = true;
			face_.h24 = arg(2) == 0x27;
			face_.hour = arg(4);
			face_.minute = arg(5);
			face_.second = arg(6);
			face_.x = uint16_t(arg(10) << 8 | arg(11));
			face_.y = uint16_t(arg(12) << 8 | arg(13));
		} else if (bytes.size() == 3 && !arg(1) && !arg(2)) {
			if (!clock_stopped_)
				clock_stop_ns_ = now;
			clock_stopped_ = true;
			face_.configured = false;
			face_.running = false;
		} else {
			report("time command 77h of " + std::to_string(bytes.size()) + " bytes");
		}
		break;
	case 0x78:
		if (arg(1) != 0x01)
			break;
		if (!lpm_ctrl_)
			report("time applied (78 01) outside always-on display");
		// Without a time set since the last stop, 78 01 is reported and the clock stays still.
		if (!face_.configured) {
			report("time applied (78 01) with no time set since the clock stopped");
			break;
		}
		face_.running = true;
		// Seconds into the day, e.g. 13:05:30 gives 46800 + 300 + 30 = 47130.
		face_.applied_day_s = uint32_t(face_.hour) * 3600 + face_.minute * 60 + face_.second;
		face_.applied_ns = clock_.now_ns();
		break;
	case 0x7D:
		// A full table sets the self-move flag from parameter 2 and keeps the whole write; 7D 01
		// only clears the flag and keeps the old table.
		if (bytes.size() == SELF_MOVE_BYTES) {
			self_move_ = arg(2) == 0x01;
			self_move_table_ = bytes;
		} else if (bytes.size() == 2 && arg(1) == 0x01) {
			self_move_ = false;
		} else {
			report("self-move command 7Dh of " + std::to_string(bytes.size()) + " bytes");
		}
		break;
	default:
		break;
	}
}

std::optional<S6e3fa7::DialTime> S6e3fa7::shown_time() const
{
	if (!face_.running)
		return std::nullopt;
	// The DDI counts its own oscillator's seconds.
	const uint64_t host_ns = clock_.now_ns() - face_.applied_ns;
	// The drift is applied per whole host millisecond. An hour at +50 ppm adds 3.6e6 * 50 ns =
	// 0.18 s.
	const uint64_t own_ns = uint64_t(int64_t(host_ns) + int64_t(host_ns) / 1'000'000 * drift_ppm_);
	// Wraps at midnight. On a 12-hour dial, hour 13 shows 1 and hour 12 shows 0.
	uint64_t s = (face_.applied_day_s + own_ns / 1'000'000'000) % 86400;
	DialTime t{int(s / 3600), int(s / 60 % 60), int(s % 60)};
	if (!face_.h24)
		t.hour %= 12;
	return t;
}

void S6e3fa7::update_te()
{
	bool run = tear_on_ && !asleep_;
	// Asking for the state already in place does nothing, so a repeated 35h keeps the pulse phase
	// instead of realigning it.
	if (run == te_running_)
		return;
	te_running_ = run;
	if (!run) {
		clock_.cancel(te_event_);
		te_event_ = 0;
		return;
	}
	// A restart takes a new origin, so pulses realign to the command that restarted the timing.
	te_origin_ = clock_.now_ns();
	te_index_ = 1;
	te_event_ = clock_.schedule_at(te_origin_ + te_offset_ns(te_index_), [this] { te_tick(); });
}

void S6e3fa7::te_tick()
{
	te_pulses_++;
	te_index_++;
	// The next event is scheduled before the pulse, so a pulse handler that turns tear off through
	// update_te cancels the event that is actually pending.
	te_event_ = clock_.schedule_at(te_origin_ + te_offset_ns(te_index_), [this] { te_tick(); });
	te_.pulse();
}

} // namespace vesk::hw
