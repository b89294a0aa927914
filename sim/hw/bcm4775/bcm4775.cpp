/*
 * Models a sensor hub on SPI, with its power and handshake lines (mcu-req, mcu-resp, host-req,
 * ap-sleep) and three protocol layers. Each chip select is one SSI transaction, 'X' to write and
 * 'P' to read, with a 16-bit count exchanged in each direction. The bytes the host writes are
 * unescaped into TL frames, checked and split into RPC items. The ROM takes patch writes into RAM
 * and a jump, and the firmware then takes the 0x2b start and SSP commands. Sensor samples, answers
 * and text travel back as SSP stream chunks in 0x21 items, sent in reliable frames that are resent
 * go-back style. Every scheduled callback captures power_generation_ and does nothing after a
 * power change, and the host must go through ROM boot, patching, jump, autobaud and sync, and
 * 0x2b, in that order, before SSP is answered.
 */
#include "bcm4775.h"

#include "bcm4775_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vesk::hw {

namespace {

// After power-up the hub stays in rom_booting for 5 ms: it is silent on SPI and mcu-resp stays low
// until rom_ready runs.
constexpr uint64_t ROM_BOOT_NS = 5'000'000;
// send_frame queues nothing for a longer payload and returns the current sequence number without
// consuming it.
constexpr uint16_t MAX_PAYLOAD = 2048;
// queue_ssp cuts the SSP stream into 0x21 items of at most this many stream bytes; with their
// 2-byte count that is 2002 item bytes, which send_item writes with the two-byte length form.
constexpr size_t SSP_CHUNK_MAX = 2000;
// The noise_bytes knob puts copies of this byte before each frame's 0xb0 0x00 start, outside any
// frame, so the host's parser has to skip them.
constexpr uint8_t STRAY_BYTE = 0x5a;
// Reliable frames to the host: at most this many unacknowledged.
constexpr size_t REL_WINDOW = 8;
// Interval between resends of every unacknowledged reliable frame, armed by arm_resend.
constexpr uint64_t RESEND_NS = 100'000'000;
// A fetch takes at most this many data bytes (2048-byte transfers).
constexpr size_t FETCH_MAX = 2045;
// mcu-req pulses while the host waits for mcu-resp: low 1000 to 1100 us,
// after every 20 waits of 1000 to 1100 us, five at most.
constexpr uint64_t PULSE_MIN_NS = 1'000'000, PULSE_MAX_NS = 1'100'000 + 50'000;
// mcu-req must have been high this long before a pulse: 20 ms before the first, 21 ms before each
// later one.
constexpr uint64_t FIRST_PULSE_NS = 20'000'000, NEXT_PULSE_NS = 21'000'000;
// Pulses beyond this count are reported, but still counted.
constexpr unsigned MAX_PULSES = 5;
// set_mcu_req treats a rise as a pulse only when the low before it lasted less than this.
constexpr uint64_t PULSE_LONGEST_NS = 5'000'000; // longer lows are the power sequence's

// Sample bytes per sensor type, as the sensor firmware sends them.
constexpr uint8_t SAMPLE_LENGTHS[51] = {6, 12, 13, 6, 8,  6, 0, 7, 0, 21, 2, 0, 0, 1, 1, 24, 17,
					17, 4, 0, 0, 0,  0, 0, 0, 0, 1, 1, 0, 3, 2, 0, 0, 12,
					3, 3, 1, 1, 1,  6, 21, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1};

// One MSB-first CRC-8 step: xor the byte in, then eight shifts, xoring 0x4d whenever the top bit
// falls out; there is no reflection and no final xor.
uint8_t crc8_byte(uint8_t crc, uint8_t b)
{
	crc ^= b;
	for (int i = 0; i < 8; i++)
		crc = (uint8_t)((crc & 0x80) ? (crc << 1) ^ 0x4d : crc << 1);
	return crc;
}

// CRC over n bytes from 0, returned with its nibbles swapped, so a CRC of 0x3c is sent as 0xc3;
// both callers start at body byte 1, so the sequence byte is never covered.
uint8_t tl_crc(const uint8_t *p, size_t n)
{
	uint8_t crc = 0;
	for (size_t i = 0; i < n; i++)
		crc = crc8_byte(crc, p[i]);
	return (uint8_t)(crc << 4 | crc >> 4);
}

// Reads little-endian from p with no length check: the caller must have the bytes.
uint16_t le16(const uint8_t *p)
{
	return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// These append little-endian, low byte first.
void put16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back((uint8_t)x);
	v.push_back((uint8_t)(x >> 8));
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		v.push_back((uint8_t)(x >> (8 * i)));
}

// Formats with "%#llx": zero prints as "0" with no prefix, and any other value as "0x...".
std::string hex(uint64_t v)
{
	char buf[24];
	std::snprintf(buf, sizeof(buf), "%#llx", (unsigned long long)v);
	return buf;
}

} // namespace

// Types past the end of the table give 0, which apply treats as unsupported and sample_tick as an
// empty sample.
uint8_t Bcm4775::sample_length(uint8_t type)
{
	return type < sizeof(SAMPLE_LENGTHS) ? SAMPLE_LENGTHS[type] : 0;
}

// Both generators start from seed 1 and are reseeded only when the seed knob changes. Some knobs
// act at once through callbacks: host_req_stuck_high drives host-req again, and mcu_text is sent
// immediately if the sensor core is running.
Bcm4775::Bcm4775(std::string name, ModelContext &ctx) : Model(std::move(name)), ctx_(ctx), rng_(1), noise_rng_(1)
{
	Knobs &k = k_;
	knobs().define("asic_version", &k.asic_version, "ASIC version the ROM reports");
	knobs().define("fw_version", &k.fw_version, "version the patched firmware reports");
	knobs().define("fw_rev", &k.fw_rev, "firmware revision word (SSP read 0xF0)");
	knobs().define("whoami", &k.whoami, "the sensor firmware's WHOAMI answer (SSP read 0x0F)");
	knobs().define("sensors", &k.sensors, "mask of the sensor types offered (SSP read 0xF4)");
	knobs().define("rom_silent", &k.rom_silent, "the ROM never answers on SPI");
	knobs().define("mcu_resp_after_pulses", &k.mcu_resp_after_pulses,
		       "mcu-resp answers mcu-req only after this many pulses on it");
	knobs().define("rx_space", &k.rx_space, "bytes the hub accepts of one SSI write");
	knobs().define("drops_reliable_frame", &k.drops_reliable_frame,
		       "the Nth reliable frame after power-up is lost (0: none)");
	knobs().define("acks_every", &k.acks_every,
		       "reliable frames the hub gathers before it acknowledges them (else after ack_delay_ms)");
	knobs().define("ack_delay_ms", &k.ack_delay_ms, "how long the hub lets fewer frames wait for their acknowledgement");
	knobs().define("corrupts_crc_every", &k.corrupts_crc_every, "every Nth frame to the host has a bad CRC (0: none)");
	knobs().define("noise_bytes", &k.noise_bytes, "stray bytes sent before each frame");
	knobs().define("patch_crashes", &k.patch_crashes, "the patched firmware crashes at the jump");
	knobs().define("sensor_core_start_ms", &k.sensor_core_start_ms, "time the sensor core takes to start after 0x2B");
	knobs().define("ssp_stops_answering", &k.ssp_stops_answering, "the sensor firmware ignores SSP commands");
	knobs().define("ssp_ignores_cmd", &k.ssp_ignores_cmd, "the sensor firmware ignores this SSP command (0: none)");
	knobs().define("host_req_stuck_high", &k.host_req_stuck_high, "host-req stays high while powered",
		       [this] { update_host_req(); });
	knobs().define("mcu_text", &k.mcu_text, "text the sensor firmware sends (now, if running)", [this] {
		if (core_running_)
			send_text();
	});
	knobs().define("sensor_silent", &k.sensor_silent, "this sensor type streams nothing while on (-1: none)");
	knobs().define("seed", &k.seed, "seed of the points where the SSP stream is cut and of the sensor noise", [this] {
		rng_.seed(k_.seed);
		noise_rng_.seed(k_.seed);
	});
	bcm4775::Scene &still = physics_.still;
	knobs().define("heading_deg", &still.heading_deg, "bearing of the handset's top, clockwise from magnetic north");
	knobs().define("pitch_deg", &still.pitch_deg, "the top lifted by this angle");
	knobs().define("roll_deg", &still.roll_deg, "turned about the long axis by this angle");
	knobs().define("lux", &still.lux, "illuminance at the light sensor");
	knobs().define("cct_k", &still.cct_k, "colour temperature of the light (K)");
	knobs().define("prox_mm", &still.prox_mm, "distance of whatever is in front of the screen (mm)");
	knobs().define("field_h_ut", &physics_.field_h_ut, "the Earth's field, horizontal (µT, to the north)");
	knobs().define("field_v_ut", &physics_.field_v_ut, "the Earth's field, vertical (µT, down)");
	knobs().define("accel_noise_mg", &physics_.accel_noise_mg, "accelerometer noise, standard deviation (mg)");
}

void Bcm4775::report(std::string text)
{
	ctx_.checker.report(name(), std::move(text));
}

// Simulation time plus the offset from the last 0xa7 time sync. For example, host time 1'000'000
// ns received at simulated 400 ns gives an offset of 999'600, so simulated 1'000 ns reads as
// 1'000'600.
uint64_t Bcm4775::hub_clock_ns() const
{
	return (uint64_t)((int64_t)ctx_.clock.now_ns() + clock_offset_ns_);
}

// Lines and power.

void Bcm4775::set_supply(bool on)
{
	// The level before the change is kept so that power_changed acts only on a real transition of
	// powered().
	bool was = powered();
	supply_ = on;
	power_changed(was);
}

void Bcm4775::set_pwr_en(bool level)
{
	bool was = powered();
	pwr_en_ = level;
	power_changed(was);
}

// On any change of powered(), all link, reliable-transfer, handshake, sensor and RAM state starts
// over.
void Bcm4775::power_changed(bool was)
{
	if (powered() == was)
		return;
	// Callbacks already scheduled (ROM boot, ack timer, resend, core start) compare this value and
	// do nothing after a power change.
	power_generation_++;
	out_.clear();
	frame_.clear();
	in_frame_ = escape_ = false;
	autobaud_run_ = 0;
	autobaud_seen_ = false;
	seq_out_ = 0;
	expected_rel_ = 0;
	// Both counters set equal means no acknowledgement is due. Because expected_rel_ 0 follows
	// 0xff modulo 256, the first reliable frame counts as one unacknowledged: (uint8_t)(0 - 0xff)
	// is 1.
	last_rel_taken_ = last_ack_queued_ = 0xff;
	rel_ack_due_ = false;
	host_seq_valid_ = false;
	reliable_seen_ = 0;
	frames_out_ = 0;
	host_seq_next_ = 0;
	reset_reliable_out();
	pulses_ = 0;
	mcu_req_high_ns_ = mcu_req_fell_ns_ = 0;
	core_requested_ = core_running_ = false;
	awaiting_data_ = false;
	enabled_.clear();
	ram_.clear();
	// A line already high at power-up counts as one rise.
	mcu_req_rises_ = mcu_req_ ? 1 : 0;
	if (!powered()) {
		mode_ = Mode::off;
	} else {
		power_ups_++;
		mode_ = Mode::rom_booting;
		ram_.assign(bcm4775::RAM_SIZE, 0);
		uint64_t gen = power_generation_;
		ctx_.clock.schedule_in(ROM_BOOT_NS, [this, gen] {
			if (gen == power_generation_)
				rom_ready();
		});
	}
	// Outputs are driven again: mcu-resp drops while off or booting, and host-req drops now that
	// out_ is empty.
	update_mcu_resp();
	update_host_req();
}

// mcu-resp can now rise at once if mcu-req is already high.
void Bcm4775::rom_ready()
{
	mode_ = Mode::rom;
	update_mcu_resp();
}

void Bcm4775::set_mcu_req(bool level)
{
	uint64_t now = ctx_.clock.now_ns();
	// On a fall while powered, this records when it happened, how long mcu-req was high before it
	// (0 if no rise was seen), and whether mcu-resp had failed to answer.
	if (powered() && !level && mcu_req_) {
		mcu_req_fell_ns_ = now;
		pulse_wait_ns_ = mcu_req_high_ns_ ? now - mcu_req_high_ns_ : 0;
		fell_unanswered_ = !mcu_resp_;
	}
	// A rise within 5 ms of an unanswered fall is a pulse. As the first pulse, 20.5 ms high then
	// 1.05 ms low passes; 15 ms high is reported as "15000 us high (20000 us of waiting first)".
	if (powered() && level && !mcu_req_ && mcu_req_fell_ns_ && fell_unanswered_ &&
	    now - mcu_req_fell_ns_ < PULSE_LONGEST_NS) {
		// A pulse asking the ROM again: only after the waits the host owes it.
		uint64_t low = now - mcu_req_fell_ns_;
		uint64_t due = pulses_ ? NEXT_PULSE_NS : FIRST_PULSE_NS;
		if (++pulses_ > MAX_PULSES)
			report("mcu-req pulse " + std::to_string(pulses_) + " (" + std::to_string(MAX_PULSES) + " at most)");
		if (pulse_wait_ns_ < due)
			report("mcu-req pulse " + std::to_string(pulses_) + " after " + std::to_string(pulse_wait_ns_ / 1000) +
			       " us high (" + std::to_string(due / 1000) + " us of waiting first)");
		if (low < PULSE_MIN_NS || low > PULSE_MAX_NS)
			report("mcu-req pulse " + std::to_string(pulses_) + " low for " + std::to_string(low / 1000) +
			       " us (1000 to 1100 us)");
	}
	// The rise time is kept even while unpowered, so a later fall measures from the real rise.
	if (level && !mcu_req_)
		mcu_req_high_ns_ = now;
	// Only rises while powered count; power_changed restarts the count.
	if (level && !mcu_req_ && powered())
		mcu_req_rises_++;
	mcu_req_ = level;
	update_mcu_resp();
}

// The width of each low on ap-sleep is recorded when it rises while powered, measured from its
// last fall.
void Bcm4775::set_ap_sleep(bool level)
{
	uint64_t now = ctx_.clock.now_ns();
	if (!level && ap_sleep_)
		ap_sleep_fell_ns_ = now;
	else if (level && !ap_sleep_ && powered())
		ap_sleep_pulses_.push_back(now - ap_sleep_fell_ns_);
	ap_sleep_ = level;
}

// mcu-resp follows mcu-req in every mode past rom_booting, crashed included, but only once
// mcu_req_pulses() reaches the mcu_resp_after_pulses knob; the callback runs only on a change.
void Bcm4775::update_mcu_resp()
{
	bool booted = mode_ != Mode::off && mode_ != Mode::rom_booting;
	bool resp = booted && mcu_req_ && (int64_t)mcu_req_pulses() >= k_.mcu_resp_after_pulses;
	if (resp == mcu_resp_)
		return;
	mcu_resp_ = resp;
	if (mcu_resp_out)
		mcu_resp_out(resp);
}

void Bcm4775::update_host_req()
{
	// host-req is high while powered and bytes wait in out_, or always while powered with the
	// stuck knob.
	bool level = powered() && (!out_.empty() || k_.host_req_stuck_high);
	if (level == host_req_)
		return;
	host_req_ = level;
	if (host_req_out)
		host_req_out(level);
}

// SSI.

void Bcm4775::spi_select(unsigned mode, unsigned bits)
{
	// Each select starts a new SSI transaction and re-arms the once-per-transfer report of
	// unpowered traffic.
	in_select_ = true;
	reported_unpowered_ = false;
	ssi_ = Ssi::none;
	pos_ = 0;
	accepted_.clear();
	if (powered() && (mode != 3 || bits != 8))
		report("wrong SPI mode " + std::to_string(mode) + " with " + std::to_string(bits) + "-bit words");
}

uint8_t Bcm4775::spi_exchange(uint8_t mosi)
{
	// Unpowered traffic returns zeros and is reported once per transfer.
	if (!powered()) {
		if (!reported_unpowered_)
			report("SPI traffic while unpowered");
		reported_unpowered_ = true;
		return 0;
	}
	size_t i = pos_++;
	// A silent hub offers 0 bytes and accepts 0 bytes.
	bool silent = k_.rom_silent || mode_ == Mode::crashed || mode_ == Mode::rom_booting;
	// Byte 0 is the command; the hub's count c_ is taken now, capped at 0xffff, and answered in
	// bytes 1 and 2 while the host sends its count n_.
	if (i == 0) {
		if (mosi == 'X')
			ssi_ = Ssi::write;
		else if (mosi == 'P')
			ssi_ = Ssi::read;
		else {
			ssi_ = Ssi::bad;
			report("unknown SSI command " + hex(mosi));
		}
		c_ = silent ? 0 : (uint16_t)std::min<size_t>(out_.size(), 0xffff);
		n_ = 0;
		return 0;
	}
	if (ssi_ == Ssi::bad)
		return 0;
	if (i == 1) {
		n_ = mosi;
		return (uint8_t)c_;
	}
	if (i == 2) {
		n_ |= (uint16_t)(mosi << 8);
		if (ssi_ == Ssi::write) {
			// Example of a write: with c 10, n 4 and rx_space 2, data bytes 3 to 6 return
			// out_[0..3], only the first two host bytes are kept, and bytes 7 and 8 return the
			// accepted count 2, 0; that makes the n+5 = 9 bytes that spi_deselect expects.
			send_count_ = std::min(n_, c_);
			a_ = silent ? 0 : (uint16_t)std::min<int64_t>(n_, std::max<int64_t>(k_.rx_space, 0));
		}
		return (uint8_t)(c_ >> 8);
	}
	size_t d = i - 3;
	// In a read, bytes past the hub's count read as 0.
	if (ssi_ == Ssi::read)
		return d < c_ ? out_[d] : 0;
	if (d < n_) {
		if (d < a_)
			accepted_.push_back(mosi);
		return d < send_count_ ? out_[d] : 0;
	}
	if (d == n_)
		return (uint8_t)a_;
	if (d == (size_t)n_ + 1)
		return (uint8_t)(a_ >> 8);
	return 0;
}

void Bcm4775::spi_deselect()
{
	// Bytes clocked out leave out_ only when the transfer ends; the accepted bytes go to the TL
	// parser.
	if (!in_select_)
		return;
	in_select_ = false;
	if (!powered() || pos_ == 0)
		return;
	size_t data_bytes = pos_ > 3 ? pos_ - 3 : 0;
	if (ssi_ == Ssi::write) {
		// A write must be exactly the command, two count bytes, n data bytes and two
		// accepted-count bytes.
		if (pos_ != (size_t)n_ + 5)
			report("'X' length " + std::to_string(n_) + " in a transfer of " + std::to_string(pos_) +
			       " bytes");
		// Only the bytes actually sent are removed, so a short transfer leaves the rest for the
		// next one.
		size_t sent = std::min<size_t>(send_count_, data_bytes);
		out_.erase(out_.begin(), out_.begin() + (ptrdiff_t)sent);
		ssi_writes_.push_back({n_, (uint16_t)accepted_.size()});
		if (ssi_writes_.size() > HISTORY)
			ssi_writes_.pop_front();
		host_bytes(accepted_);
	} else if (ssi_ == Ssi::read) {
		// A read that stops after the count is a poll.
		if (pos_ == 3)
			ssi_polls_++;
		if (data_bytes > FETCH_MAX)
			report("fetch of " + std::to_string(data_bytes) + " bytes (" + std::to_string(FETCH_MAX) + " at most)");
		size_t sent = std::min<size_t>(c_, data_bytes);
		out_.erase(out_.begin(), out_.begin() + (ptrdiff_t)sent);
	}
	update_host_req();
}

// TL, host to hub.

void Bcm4775::host_bytes(const std::vector<uint8_t> &bytes)
{
	// 0xb0 0x00 opens a frame, 0xb0 0x01 closes it, and 0xb0 0x03/0x04/0x05 stand for
	// 0xb0/0x11/0x13. wire_ keeps the raw bytes for the history, and a closed frame is parsed only
	// when the hub is not silent.
	bool silent = k_.rom_silent || mode_ == Mode::crashed || mode_ == Mode::rom_booting;
	for (uint8_t b : bytes) {
		if (in_frame_ || escape_)
			wire_.push_back(b);
		if (escape_) {
			escape_ = false;
			if (b == 0x01) {
				if (in_frame_) {
					host_frames_.push_back({wire_, frame_});
					if (host_frames_.size() > HISTORY)
						host_frames_.pop_front();
				}
				if (in_frame_ && !silent)
					host_frame(frame_);
				in_frame_ = false;
			} else if (b == 0x00) {
				in_frame_ = true;
				frame_.clear();
				wire_.assign({0xb0, 0x00});
			} else if (in_frame_) {
				// Any other escaped byte is kept as is inside a frame and dropped outside one.
				frame_.push_back(b == 0x03 ? 0xb0 : b == 0x04 ? 0x11 : b == 0x05 ? 0x13 : b);
			}
			continue;
		}
		if (b == 0xb0) {
			escape_ = true;
			if (!in_frame_)
				wire_.assign({0xb0});
			// An escape breaks an autobaud run.
			autobaud_run_ = 0;
			continue;
		}
		if (in_frame_) {
			frame_.push_back(b);
			continue;
		}
		// Sixteen 0x80 bytes in a row outside a frame mark autobaud seen, which an extension frame
		// needs before it is answered.
		autobaud_run_ = b == 0x80 ? autobaud_run_ + 1 : 0;
		if (autobaud_run_ >= 16)
			autobaud_seen_ = true;
	}
	if (!rel_ack_due_)
		return;
	rel_ack_due_ = false;
	// An acknowledgement may already have gone out with an outgoing frame (send_frame's 0x04
	// byte).
	if (last_ack_queued_ == last_rel_taken_)
		return;
	// Acknowledgements are cumulative: a lazy hub lets a few frames gather.
	if ((uint8_t)(last_rel_taken_ - last_ack_queued_) >= k_.acks_every) {
		// With acks_every 3, last acknowledged 0xff and last taken 2, the distance is 3, so an
		// empty acknowledging frame goes out at once.
		send_frame({}, 0, true);
		return;
	}
	// Only one timer runs at a time; when it fires it sends only if frames are still
	// unacknowledged in the same power generation.
	if (ack_timer_)
		return;
	uint64_t gen = power_generation_;
	ack_timer_ = ctx_.clock.schedule_in(k_.ack_delay_ms * 1000000, [this, gen] {
		ack_timer_ = 0;
		if (gen == power_generation_ && last_ack_queued_ != last_rel_taken_)
			send_frame({}, 0, true);
	});
}

void Bcm4775::host_frame(const std::vector<uint8_t> &body)
{
	// Frame layout: sequence, payload length low byte, flags, then optional bytes in flag order
	// (0x01 ack, 0x02 reliable sequence, 0x04/0x08/0x10 one byte each, 0x20 stray count, 0x40
	// length high byte, 0x80 extension byte plus one byte per set bit), then the payload and the
	// CRC.
	size_t L = body.size();
	// Sequence, length, flags and CRC make four bytes at least.
	if (L < 4) {
		report("host frame of " + std::to_string(L) + " bytes");
		return;
	}
	uint8_t flags = body[2];
	size_t i = 3;
	bool rel = false, ext = false;
	uint8_t rel_seq = 0, len_hi = 0;
	auto take = [&](uint8_t &v) {
		if (i >= L)
			return false;
		v = body[i++];
		return true;
	};
	// A mismatch is only reported; the next expected number follows the one received.
	if (body[0] != host_seq_next_)
		report("host frame sequence " + std::to_string(body[0]) + ", " + std::to_string(host_seq_next_) +
		       " expected");
	host_seq_next_ = (uint8_t)(body[0] + 1);
	if ((flags & 0x80) && (flags & (0x01 | 0x20)))
		report("acknowledgement or stray count in an extension frame");
	uint8_t dummy, host_ack = 0;
	if ((flags & 0x01) && !take(host_ack))
		return report("host frame header runs past its end");
	if ((flags & 0x02) && !(rel = take(rel_seq)))
		return report("host frame header runs past its end");
	for (uint8_t f : {0x04, 0x08, 0x10})
		if ((flags & f) && !take(dummy))
			return report("host frame header runs past its end");
	if (flags & 0x20) {
		uint8_t stray;
		if (!take(stray))
			return report("host frame header runs past its end");
		stray_reports_.push_back(stray);
	}
	if ((flags & 0x40) && !take(len_hi))
		return report("host frame header runs past its end");
	if (flags & 0x80) {
		uint8_t e;
		if (!take(e))
			return report("host frame header runs past its end");
		ext = true;
		// An overrun here makes i + p + 1 exceed L, so the length check below rejects it.
		i += (size_t)__builtin_popcount(e);
	}
	// For example, flag 0x40 with high byte 0x01 and length byte 0x2c gives 300 payload bytes, so
	// the frame must be i + 301 bytes long.
	size_t p = (size_t)len_hi << 8 | body[1];
	if (i + p + 1 != L) {
		report("host frame of " + std::to_string(L) + " bytes says " + std::to_string(p) + " payload bytes");
		return;
	}
	if (tl_crc(body.data() + 1, L - 2) != body[L - 1]) {
		report("bad CRC in host frame " + std::to_string(body[0]));
		return;
	}
	// A sync is ignored until autobaud has been seen; then reliable state in both directions
	// starts over, and the answer is an extension frame whose extension byte is 0x01.
	if (ext) {
		if (!autobaud_seen_)
			return;
		expected_rel_ = 0;
		last_rel_taken_ = last_ack_queued_ = 0xff;
		reset_reliable_out();
		send_frame({}, 0x0100, false);
		return;
	}
	if (flags & 0x01)
		host_acked(host_ack);
	if (rel) {
		reliable_seen_++;
		// The Nth reliable frame is lost, resent copies counted too, and is never acknowledged, so
		// the host has to send it again.
		if (k_.drops_reliable_frame && (int64_t)reliable_seen_ == k_.drops_reliable_frame)
			return;
		// A frame out of order, or a duplicate, is dropped whole: its RPC items do not run.
		if (rel_seq != expected_rel_)
			return;
		// Distance from the last acknowledgement: with last acknowledged 0xff, reliable sequence 8
		// gives 9, which is reported.
		size_t unacked = (uint8_t)(rel_seq - last_ack_queued_);
		if (unacked > 8)
			report("more than 8 reliable frames unacknowledged (" + std::to_string(unacked) + ")");
		ReliableFrame rf{rel_seq, {}, unacked};
		// Each item's size, its 2- or 3-byte header included, is kept for the history.
		for (size_t j = i; j + 2 <= i + p;) {
			size_t n = body[j + 1];
			size_t hdr = 2;
			if (n & 0x80) {
				n = (n & 0x7f) << 8 | body[j + 2];
				hdr = 3;
			}
			rf.item_sizes.push_back(hdr + n);
			j += hdr + n;
		}
		reliable_frames_.push_back(std::move(rf));
		expected_rel_++;
		last_rel_taken_ = rel_seq;
		rel_ack_due_ = true;
	}
	// Only frames carrying payload become the frame that the hub's 0x01 byte acknowledges.
	if (p) {
		last_host_seq_ = body[0];
		host_seq_valid_ = true;
	}
	const uint8_t *pl = body.data() + i;
	// Items are an id, then a length byte; bit 7 set means a 15-bit length with the next byte, so
	// 0x81 0x02 is 258.
	for (size_t j = 0; j + 2 <= p;) {
		uint8_t id = pl[j];
		size_t n = pl[j + 1], hdr = 2;
		if (n & 0x80) {
			// A long-length header cut short ends parsing without a report.
			if (j + 3 > p)
				break;
			n = (n & 0x7f) << 8 | pl[j + 2];
			hdr = 3;
		}
		if (j + hdr + n > p) {
			report("RPC item " + hex(id) + " runs past its frame");
			break;
		}
		rpc(id, pl + j + hdr, n);
		j += hdr + n;
	}
}

void Bcm4775::rpc(uint8_t id, const uint8_t *d, size_t n)
{
	// 0x00 is answered with item 0x03 (ASIC version, then ROM or firmware version). 0x05 and 0x2e
	// work only in the ROM, 0x2b and 0x20 only in the firmware, and other ids are ignored.
	bool fw = mode_ == Mode::firmware;
	switch (id) {
	case 0x00: {
		std::vector<uint8_t> v;
		put32(v, (uint32_t)k_.asic_version);
		put32(v, (uint32_t)(fw ? k_.fw_version : k_.rom_version));
		send_item(0x03, v);
		return;
	}
	case 0x05: {
		if (fw || n < 6)
			return report("patch write item of " + std::to_string(n) + " bytes");
		uint32_t addr = le32(d);
		uint16_t len = le16(d + 4);
		if (len + 6u != n)
			return report("patch write of " + std::to_string(len) + " bytes in an item of " +
				      std::to_string(n));
		// The end is computed in 64 bits so it cannot wrap; a write of 8 bytes at 4 bytes below
		// the RAM end is rejected.
		if (addr < bcm4775::RAM_BASE || addr + (uint64_t)len > bcm4775::RAM_BASE + bcm4775::RAM_SIZE)
			return report("patch write outside RAM at " + hex(addr) + " (" + std::to_string(len) +
				      " bytes)");
		std::memcpy(ram_.data() + (addr - bcm4775::RAM_BASE), d + 6, len);
		patch_bytes_ += len;
		return;
	}
	case 0x2e:
		if (!fw && n >= 4)
			jump(le32(d));
		return;
	case 0x2b: {
		static const uint8_t start[6] = {0x01, 0x00, 0x21, 0x00, 0x00, 0x00};
		if (!fw || n != 6 || std::memcmp(d, start, 6))
			return report("unexpected 0x2b item");
		// A repeated start is ignored, so the core is scheduled only once.
		if (core_requested_)
			return;
		core_requested_ = true;
		uint64_t gen = power_generation_;
		ctx_.clock.schedule_in((uint64_t)k_.sensor_core_start_ms * 1000000, [this, gen] {
			if (gen == power_generation_)
				core_started();
		});
		return;
	}
	case 0x20:
		if (!fw || !core_requested_)
			return report("SSP before 0x2b");
		// SSP sent before the core has started is dropped without a report; core_started announces
		// itself with data item 0x0a.
		if (!core_running_)
			return; // not listening yet
		if (n < 2 || le16(d) != n - 2)
			return report("SSP item of " + std::to_string(n) + " bytes");
		ssp_in(d + 2, n - 2);
		return;
	default:
		return;
	}
}

void Bcm4775::jump(uint32_t addr)
{
	// The image at addr needs the magic, a length that fits in RAM, and a crc32 of the body equal
	// to the word at offset 8. A failed jump leaves the hub crashed and silent until power
	// changes.
	jumps_++;
	uint64_t off = (uint64_t)addr - bcm4775::RAM_BASE;
	// The offset is 64-bit and is checked only after addr >= RAM_BASE, so an address below RAM
	// cannot pass.
	bool good = addr >= bcm4775::RAM_BASE && off + bcm4775::IMAGE_HEADER <= bcm4775::RAM_SIZE;
	if (good) {
		const uint8_t *h = ram_.data() + off;
		uint32_t len = le32(h + 4);
		good = le32(h) == bcm4775::IMAGE_MAGIC && off + bcm4775::IMAGE_HEADER + len <= bcm4775::RAM_SIZE &&
		       bcm4775::crc32({h + bcm4775::IMAGE_HEADER, len}) == le32(h + 8);
	}
	if (!good || k_.patch_crashes) {
		mode_ = Mode::crashed;
		out_.clear();
		return;
	}
	// The firmware starts its own link: it needs autobaud and a sync again.
	mode_ = Mode::firmware;
	out_.clear();
	in_frame_ = escape_ = false;
	autobaud_run_ = 0;
	autobaud_seen_ = false;
	seq_out_ = 0;
	expected_rel_ = 0;
	last_rel_taken_ = last_ack_queued_ = 0xff;
	rel_ack_due_ = false;
	reset_reliable_out();
}

// SSP.

void Bcm4775::ssp_in(const uint8_t *d, size_t n)
{
	// The record after a write command with a nonzero length is that command's data.
	if (awaiting_data_) {
		awaiting_data_ = false;
		if (n != awaiting_.length)
			report("data record of " + std::to_string(n) + " bytes for a " + std::to_string(awaiting_.length) +
			       "-byte write");
		awaiting_.data.assign(d, d + n);
		apply(awaiting_);
		return;
	}
	// A 17-byte record starting 0xa7 is a time sync, with the host's nanoseconds little-endian at
	// bytes 9 to 16.
	if (n == 17 && d[0] == 0xa7) {
		uint64_t host_ns = 0;
		for (int i = 0; i < 8; i++)
			host_ns |= (uint64_t)d[9 + i] << (8 * i);
		clock_offset_ns_ = (int64_t)host_ns - (int64_t)ctx_.clock.now_ns();
		time_syncs_.push_back(host_ns);
		return;
	}
	if (n != 9) {
		report("unrequested data record (" + std::to_string(n) + " bytes)");
		return;
	}
	// A command is 9 bytes: the command byte, a u16 length at 1, and a u16 at 3 that is 1 for a
	// write.
	SspCommand c{d[0], le16(d + 3) == 1, le16(d + 1), {}};
	// Ignored commands are still logged but get no answer.
	if (k_.ssp_stops_answering || (k_.ssp_ignores_cmd && c.cmd == k_.ssp_ignores_cmd)) {
		commands_.push_back(c);
		return;
	}
	if (!c.write) {
		commands_.push_back(c);
		std::vector<uint8_t> answer;
		read_answer(c.cmd, c.length, answer);
		send_ssp_message(0, answer);
		return;
	}
	// A zero-length write takes effect at once, without asking for data.
	if (c.length == 0) {
		apply(c);
		return;
	}
	awaiting_ = c;
	awaiting_data_ = true;
	std::vector<uint8_t> req;
	// The data request has the shape of a message header, options 1 and the length, with no body.
	put16(req, 1);
	put16(req, c.length);
	queue_ssp(req);
}

void Bcm4775::read_answer(uint8_t cmd, uint16_t len, std::vector<uint8_t> &out)
{
	uint64_t v = 0;
	switch (cmd) {
	case 0x0f:
		v = k_.whoami;
		break;
	case 0xf4:
		v = k_.sensors;
		break;
	case 0xf0:
		v = k_.fw_rev;
		break;
	default:
		break;
	}
	// The value goes out little-endian, cut to len bytes, with zeros past 8 bytes; unknown
	// commands answer all zeros, so a whoami of 0x1234 asked with length 1 answers 0x34.
	for (uint16_t i = 0; i < len; i++)
		out.push_back(i < 8 ? (uint8_t)(v >> (8 * i)) : 0);
}

void Bcm4775::apply(const SspCommand &c)
{
	commands_.push_back(c);
	switch (c.cmd) {
	case 0xa1:
		// 0xa1 is a u8 type and a u32 interval in ms; an unsupported type, a type not in the
		// sensors mask, or a zero interval is ignored.
		if (c.data.size() >= 5) {
			uint8_t type = c.data[0];
			uint32_t interval = le32(c.data.data() + 1);
			if (!sample_length(type) || !(k_.sensors >> type & 1) || !interval)
				return;
			enabled_[type] = interval;
			// Raising the generation ends any earlier tick chain for this type.
			uint64_t gen = ++sample_gen_[type];
			// Sensors run on the hub's timebase: samples fall on multiples of
			// the interval, the first a whole interval after the command.
			uint64_t period = (uint64_t)interval * 1000000, now = ctx_.clock.now_ns();
			// With a 10 ms interval at 23 ms, the first sample is at 40 ms, 17 ms later; samples
			// then follow on the 10 ms grid.
			uint64_t first = (now / period + 2) * period;
			ctx_.clock.schedule_in(first - now, [this, type, gen] { sample_tick(type, gen); });
		}
		return;
	case 0xa2:
		if (!c.data.empty()) {
			enabled_.erase(c.data[0]);
			sample_gen_[c.data[0]]++;
		}
		return;
	case 0xd3:
		resume_commands_++;
		return;
	default:
		return;
	}
}

void Bcm4775::sample_tick(uint8_t type, uint64_t gen)
{
	// The chain ends on a stale generation, a stopped core, or a disabled type.
	if (gen != sample_gen_[type] || !core_running_ || !enabled_.count(type))
		return;
	uint64_t next = (uint64_t)enabled_[type] * 1000000;
	// A silent sensor keeps ticking but sends nothing.
	if (k_.sensor_silent == (int64_t)type) {
		ctx_.clock.schedule_in(next, [this, type, gen] { sample_tick(type, gen); });
		return;
	}
	std::vector<uint8_t> items{0x37, type};
	auto given = samples_.find(type);
	std::vector<uint8_t> s =
		given != samples_.end() ? given->second : physics_.sample(type, ctx_.clock.now_ns(), noise_rng_);
	s.resize(sample_length(type));
	samples_sent_[type]++;
	last_sample_ns_[type] = ctx_.clock.now_ns();
	// Item 0x37: the type, the sample, then the hub's clock as 8 little-endian bytes.
	items.insert(items.end(), s.begin(), s.end());
	uint64_t ts = hub_clock_ns();
	for (int i = 0; i < 8; i++)
		items.push_back((uint8_t)(ts >> (8 * i)));
	data_message(items);
	ctx_.clock.schedule_in(next, [this, type, gen] { sample_tick(type, gen); });
}

void Bcm4775::data_message(const std::vector<uint8_t> &items)
{
	send_ssp_message(2, items);
}

void Bcm4775::core_started()
{
	// The data item 0x0a tells the host the core is up and taking SSP.
	core_running_ = true;
	data_message({0x0a});
	if (!k_.mcu_text.empty())
		send_text();
}

void Bcm4775::send_text()
{
	// Item 0x03: a u16 length, then the text with no terminator.
	std::vector<uint8_t> items{0x03};
	put16(items, (uint16_t)k_.mcu_text.size());
	items.insert(items.end(), k_.mcu_text.begin(), k_.mcu_text.end());
	data_message(items);
}

// Hub to host.

void Bcm4775::send_ssp_message(uint16_t options, const std::vector<uint8_t> &body)
{
	// A stream record is the options u16, the body length u16, then the body; 0 answers a read and
	// 2 carries data items.
	std::vector<uint8_t> stream;
	put16(stream, options);
	put16(stream, (uint16_t)body.size());
	stream.insert(stream.end(), body.begin(), body.end());
	queue_ssp(stream);
}

void Bcm4775::queue_ssp(const std::vector<uint8_t> &stream)
{
	// Chunk boundaries have nothing to do with message boundaries, so the host must reassemble
	// messages across 0x21 items.
	size_t pos = 0;
	while (pos < stream.size()) {
		size_t left = stream.size() - pos;
		size_t n = std::min(left, SSP_CHUNK_MAX);
		// Cut anywhere, now and then.
		if (n > 1 && rng_() % 2)
			n = 1 + rng_() % (n - 1);
		std::vector<uint8_t> data;
		put16(data, (uint16_t)n);
		data.insert(data.end(), stream.begin() + (ptrdiff_t)pos, stream.begin() + (ptrdiff_t)(pos + n));
		send_item(0x21, data);
		pos += n;
	}
}

void Bcm4775::send_item(uint8_t id, const std::vector<uint8_t> &data)
{
	std::vector<uint8_t> payload{id};
	// Lengths up to 127 take one byte; longer ones take 0x80 | high, then low, so 2002 bytes is
	// 0x87 0xd2.
	if (data.size() <= 127) {
		payload.push_back((uint8_t)data.size());
	} else {
		payload.push_back((uint8_t)(0x80 | data.size() >> 8));
		payload.push_back((uint8_t)data.size());
	}
	payload.insert(payload.end(), data.begin(), data.end());
	// Only 0x21 SSP chunks go reliably; every other item goes in an unreliable frame.
	if (id == 0x21)
		send_reliable(std::move(payload));
	else
		send_frame(payload, 0, false);
}

// The SSP stream goes out in reliable frames: the host's acknowledgement (its
// frame's 0x01 byte) names the last frame it took and covers those before it.
// With 8 unacknowledged the hub sends nothing new: it goes back to the oldest
// and sends them all again, and again every RESEND_NS until an
// acknowledgement comes.
void Bcm4775::send_reliable(std::vector<uint8_t> payload)
{
	// With the window full, new payloads wait in held_. The first time it fills, everything
	// unacknowledged is sent again at once and the timer restarts.
	if (unacked_.size() >= REL_WINDOW) {
		held_.push_back(std::move(payload));
		if (!went_back_) {
			went_back_ = true;
			go_back();
			arm_resend();
		}
		return;
	}
	// Reliable sequence numbers wrap at 256.
	uint8_t rel = rel_out_++;
	unacked_.push_back({std::move(payload), rel, 0});
	unacked_.back().frame_seq = send_frame(unacked_.back().payload, 0, false, rel);
	// An existing timer is left alone, so it keeps counting from when it was armed.
	if (!resend_event_)
		arm_resend();
}

void Bcm4775::go_back()
{
	// Each copy gets a new frame sequence that frame_rel_ maps to the same reliable sequence, so
	// an acknowledgement of any copy counts.
	for (auto &u : unacked_)
		u.frame_seq = send_frame(u.payload, 0, false, u.rel_seq);
	resent_ += unacked_.size();
}

void Bcm4775::arm_resend()
{
	// Rearming always cancels first; nothing is armed while nothing is unacknowledged.
	if (resend_event_)
		ctx_.clock.cancel(resend_event_);
	resend_event_ = 0;
	if (unacked_.empty())
		return;
	uint64_t gen = power_generation_;
	resend_event_ = ctx_.clock.schedule_in(RESEND_NS, [this, gen] {
		resend_event_ = 0;
		if (gen != power_generation_)
			return;
		go_back();
		arm_resend();
	});
}

void Bcm4775::host_acked(uint8_t frame_seq)
{
	// The frame may have gone out more than once: what counts is the reliable frame it carried.
	int rel = frame_rel_[frame_seq];
	auto it = std::find_if(unacked_.begin(), unacked_.end(),
			       [rel](const Unacked &u) { return u.rel_seq == rel; });
	if (it == unacked_.end())
		return; // an old acknowledgement, or of a frame that was not reliable
	// Acknowledgements are cumulative: with 3, 4, 5 and 6 unacknowledged, an acknowledgement of
	// the frame carrying 5 removes 3, 4 and 5.
	unacked_.erase(unacked_.begin(), it + 1);
	went_back_ = false;
	// Held payloads move into the freed window and are sent now.
	while (!held_.empty() && unacked_.size() < REL_WINDOW) {
		std::vector<uint8_t> p = std::move(held_.front());
		held_.pop_front();
		uint8_t rel = rel_out_++;
		unacked_.push_back({std::move(p), rel, 0});
		unacked_.back().frame_seq = send_frame(unacked_.back().payload, 0, false, rel);
	}
	arm_resend();
}

void Bcm4775::reset_reliable_out()
{
	// Clears outgoing reliable state and cancels the resend timer; power changes, syncs and jumps
	// all call this.
	unacked_.clear();
	held_.clear();
	rel_out_ = 0;
	went_back_ = false;
	frame_rel_.fill(-1);
	if (resend_event_)
		ctx_.clock.cancel(resend_event_);
	resend_event_ = 0;
}

void Bcm4775::queue_frame(const std::vector<uint8_t> &payload)
{
	send_frame(payload, 0, false);
}

void Bcm4775::queue_raw(const std::vector<uint8_t> &bytes)
{
	// The bytes go into out_ as they are, with no framing or escaping.
	out_.insert(out_.end(), bytes.begin(), bytes.end());
	update_host_req();
}

uint8_t Bcm4775::send_frame(const std::vector<uint8_t> &payload, uint16_t ext, bool rel_ack, int rel_seq)
{
	uint8_t seq = seq_out_;
	if (payload.size() > MAX_PAYLOAD)
		return seq;
	// Each sequence's entry is overwritten, -1 for an unreliable frame, so a mapping from 256
	// frames earlier cannot linger.
	frame_rel_[seq] = (int16_t)rel_seq;
	std::vector<uint8_t> body{seq_out_++, (uint8_t)payload.size(), 0};
	uint8_t flags = 0;
	// 0x01 acknowledges the last host frame that carried payload, and never rides in an extension
	// frame.
	if (host_seq_valid_ && !ext) {
		flags |= 0x01;
		body.push_back(last_host_seq_);
	}
	if (rel_seq >= 0) {
		flags |= 0x02;
		body.push_back((uint8_t)rel_seq);
	}
	// Any acknowledgement of reliable frames that is due rides on whatever frame goes out next,
	// except an extension frame.
	if (rel_ack || (ext == 0 && last_ack_queued_ != last_rel_taken_)) {
		flags |= 0x04;
		body.push_back(last_rel_taken_);
		last_ack_queued_ = last_rel_taken_;
	}
	if (payload.size() >= 256) {
		flags |= 0x40;
		body.push_back((uint8_t)(payload.size() >> 8));
	}
	// The extension byte is followed by one zero byte for each bit set in it.
	if (ext) {
		flags |= 0x80;
		uint8_t e = (uint8_t)(ext >> 8);
		body.push_back(e);
		for (int b = 0; b < 8; b++)
			if (e >> b & 1)
				body.push_back(0);
	}
	body[2] = flags;
	body.insert(body.end(), payload.begin(), payload.end());
	uint8_t crc = tl_crc(body.data() + 1, body.size() - 1);
	frames_out_++;
	// With corrupts_crc_every 3, frames 3, 6, 9 and so on since power-up carry the CRC xor 0xff.
	if (k_.corrupts_crc_every && frames_out_ % (uint64_t)k_.corrupts_crc_every == 0)
		crc ^= 0xff;
	body.push_back(crc);
	for (int64_t i = 0; i < k_.noise_bytes; i++)
		out_.push_back(STRAY_BYTE);
	out_.push_back(0xb0);
	out_.push_back(0x00);
	// 0xb0, 0x11 and 0x13 in the body, the CRC included, go out escaped: a CRC of 0x11 becomes b0
	// 04.
	for (uint8_t b : body) {
		if (b == 0xb0 || b == 0x11 || b == 0x13) {
			out_.push_back(0xb0);
			out_.push_back(b == 0xb0 ? 0x03 : b == 0x11 ? 0x04 : 0x05);
		} else {
			out_.push_back(b);
		}
	}
	out_.push_back(0xb0);
	out_.push_back(0x01);
	// Queued bytes raise host-req until the host reads them out.
	update_host_req();
	return seq;
}

} // namespace vesk::hw
