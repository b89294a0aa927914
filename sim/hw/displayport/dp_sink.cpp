/*
 * Models the monitor's receiver behind the AUX channel: a DPCD byte map with link-training logic,
 * I2C-over-AUX access to an EDID built by make_edid, CEC tunnelling, and acceptance of video
 * frames and audio once the link is trained. aux() is the only protocol entry point. Native reads
 * and writes go through read_byte and write_byte, and status reads first run update_status, which
 * grades the training step against the Training script. set_main_link supplies what the source
 * actually drives, and wire_matches compares it with the DPCD configuration. receive_frame and
 * receive_audio accept data only while trained() holds.
 */
#include "dp_sink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vesk::hw {

namespace {

// DPCD addresses the receiver implements.
constexpr uint32_t LINK_BW_SET = 0x100, LANE_COUNT_SET = 0x101, TRAINING_PATTERN_SET = 0x102,
		   TRAINING_LANE0_SET = 0x103, LANE0_1_STATUS = 0x202, LANE_ALIGN = 0x204, SINK_STATUS = 0x205,
		   ADJUST_REQUEST_LANE0_1 = 0x206, SET_POWER = 0x600, ESI1 = 0x2004, CEC_CAP = 0x3000,
		   CEC_CONTROL = 0x3001, CEC_RX_INFO = 0x3002, CEC_IRQ_FLAGS = 0x3004, CEC_RX_BUFFER = 0x3010;
constexpr uint8_t CEC_IRQ = 1u << 2, CEC_RX_VALID = 1u << 0;
constexpr uint8_t DDC_ADDR = 0x50, DDC_SEGMENT = 0x30;

// h and v each hold active, sync start, sync end and total, as put_dtd derives blanking, sync
// offset and sync width from their differences.
struct Dtd {
	uint32_t clock_khz;
	uint16_t h[4], v[4];
};

// Packs one 18-byte EDID detailed timing descriptor, pixel clock in 10 kHz units, little-endian.
// For 148500 kHz with h {1920, 2008, 2052, 2200}, pc is 14850 (0x3A02), hblank 280, sync offset
// 88, width 44, and d[4] is 7 << 4 | 1 = 0x71.
void put_dtd(uint8_t *d, const Dtd &t, uint16_t w_mm, uint16_t h_mm)
{
	uint32_t pc = t.clock_khz / 10;
	unsigned hblank = t.h[3] - t.h[0], vblank = t.v[3] - t.v[0];
	unsigned hso = t.h[1] - t.h[0], hsw = t.h[2] - t.h[1];
	unsigned vso = t.v[1] - t.v[0], vsw = t.v[2] - t.v[1];
	d[0] = uint8_t(pc);
	d[1] = uint8_t(pc >> 8);
	d[2] = uint8_t(t.h[0]);
	d[3] = uint8_t(hblank);
	d[4] = uint8_t((t.h[0] >> 8) << 4 | (hblank >> 8));
	d[5] = uint8_t(t.v[0]);
	d[6] = uint8_t(vblank);
	d[7] = uint8_t((t.v[0] >> 8) << 4 | (vblank >> 8));
	d[8] = uint8_t(hso);
	d[9] = uint8_t(hsw);
	d[10] = uint8_t((vso & 0xf) << 4 | (vsw & 0xf));
	// The sync offset and width upper bits that don't fit above go here, two bits each.
	d[11] = uint8_t((hso >> 8) << 6 | (hsw >> 8) << 4 | (vso >> 4) << 2 | (vsw >> 4));
	d[12] = uint8_t(w_mm);
	d[13] = uint8_t(h_mm);
	d[14] = uint8_t((w_mm >> 8) << 4 | (h_mm >> 8));
	d[17] = 0x1e; // digital separate sync, both positive
}

// Makes the 128 bytes of a block sum to 0 modulo 256; a sum of 0 gives 0x100, which the cast turns
// into 0.
void checksum(uint8_t *block)
{
	uint8_t sum = 0;
	for (int i = 0; i < 127; i++)
		sum = uint8_t(sum + block[i]);
	block[127] = uint8_t(0x100 - sum);
}

} // namespace

// Zero blocks yield an empty vector, which the sink treats as having no EDID, so DDC reads are not
// acknowledged.
std::vector<uint8_t> make_edid(unsigned blocks)
{
	if (blocks == 0)
		return {};
	std::vector<uint8_t> e(128 * blocks, 0);
	uint8_t *b = e.data();
	static const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
	std::memcpy(b, header, 8);
	b[8] = 0x5a; // "VSK"
	b[9] = 0x6b;
	b[10] = 0x01;
	b[16] = 1;
	b[17] = 34; // 2024
	b[18] = 1;
	b[19] = 4;
	b[20] = 0xa5; // digital, 8 bits per colour, DisplayPort
	b[21] = 60;
	b[22] = 34;
	b[23] = 120;
	b[24] = 0x0a;
	for (int i = 38; i < 54; i++)
		b[i] = 0x01;
	if (blocks == 1) {
		put_dtd(b + 54, {148500, {1920, 2008, 2052, 2200}, {1080, 1084, 1089, 1125}}, 600, 340);
	} else {
		// reduced blanking first; the CEA timing comes from the extension
		put_dtd(b + 54, {138500, {1920, 1968, 2000, 2080}, {1080, 1083, 1088, 1111}}, 600, 340);
	}
	put_dtd(b + 72, {74250, {1280, 1390, 1430, 1650}, {720, 725, 730, 750}}, 600, 340);
	static const uint8_t name[18] = {0, 0, 0, 0xfc, 0, 'v', 'e', 's', 'k', ' ', 'm', 'o', 'n', 'i', 't', 'o', 'r', '\n'};
	std::memcpy(b + 90, name, 18);
	static const uint8_t dummy[18] = {0, 0, 0, 0x10, 0};
	std::memcpy(b + 108, dummy, 18);
	// Byte 126 is the number of extension blocks that follow the base block.
	b[126] = uint8_t(blocks - 1);
	checksum(b);
	if (blocks >= 2) {
		uint8_t *x = b + 128;
		x[0] = 0x02;
		x[1] = 0x03;
		x[3] = 0x70;
		uint8_t *p = x + 4;
		*p++ = 2 << 5 | 2; // video data block: 2160p60, 1080p60 (native)
		*p++ = 97;
		*p++ = 0x80 | 16;
		*p++ = 3 << 5 | 5; // HDMI vendor block, physical address 1.0.0.0
		*p++ = 0x03;
		*p++ = 0x0c;
		*p++ = 0x00;
		*p++ = 0x10;
		*p++ = 0x00;
		// Byte 2 is the offset where detailed timings would start, just past the data blocks: 4 +
		// 3 + 6 = 13.
		x[2] = uint8_t(p - x);
		checksum(x);
	}
	// Any blocks past the second are filler, with only a tag and a checksum.
	for (unsigned k = 2; k < blocks; k++) {
		uint8_t *x = b + 128 * k;
		x[0] = 0xf0; // block map, nothing of interest
		checksum(x);
	}
	return e;
}

// Capabilities, EDID, SET_POWER, the wire state, the logs and received frames and audio all
// survive this; only link, training, DDC and CEC state go.
void DpSink::reset_link()
{
	link_bw_ = lane_count_ = pattern_ = pattern_raw_ = 0;
	lane_set_ = {};
	adjustments_ = 0;
	cr_done_ = eq_done_ = false;
	request_swing_ = request_pre_ = 0;
	ddc_segment_ = ddc_offset_ = 0;
	i2c_open_ = false;
	cec_control_ = cec_irq_flags_ = esi1_ = 0;
	cec_rx_.clear();
}

// Calls read_byte without update_status, so status bytes show the result of the last AUX status
// read.
uint8_t DpSink::dpcd(uint32_t address) const
{
	return const_cast<DpSink *>(this)->read_byte(address);
}

// A zero LINK_BW_SET never matches. 0x14 means 20 × 27000 = 540000 kHz, which the PHY must also
// drive, on the same lane count and pattern.
bool DpSink::wire_matches() const
{
	return link_bw_ && wire_rate_ == link_rate_khz() && wire_lanes_ == lane_count() && wire_pattern_ == pattern_;
}

bool DpSink::trained() const
{
	return eq_done_ && pattern_ == 0 && wire_matches();
}

void DpSink::set_main_link(uint32_t rate_khz, uint32_t lanes, uint32_t pattern, std::array<uint8_t, 4> drive)
{
	wire_rate_ = rate_khz;
	wire_lanes_ = lanes;
	wire_pattern_ = pattern;
	wire_drive_ = drive;
}

void DpSink::complain(const std::string &text)
{
	if (report)
		report(text);
}

// The levels the receiver measures on each trained lane against those the
// source announced in TRAINING_LANEx_SET.
bool DpSink::drive_matches()
{
	// Lanes past the configured count are not checked; the cap of 4 keeps the index inside
	// lane_set_.
	for (unsigned lane = 0; lane < lane_count() && lane < 4; lane++) {
		// 0x1b keeps swing (bits 0-1) and pre-emphasis (bits 3-4) and drops the max-reached flags
		// 0x04 and 0x20.
		uint8_t said = lane_set_[lane] & 0x1b, seen = wire_drive_[lane] & 0x1b;
		if (said == seen)
			continue;
		if (!drive_warned_)
			complain("lane " + std::to_string(lane) + " driven at swing " + std::to_string(seen & 3) + " pre " +
				 std::to_string(seen >> 3) + ", TRAINING_LANE" + std::to_string(lane) + "_SET says swing " +
				 std::to_string(said & 3) + " pre " + std::to_string(said >> 3));
		// Reports once until the next TRAINING_LANEx_SET write clears drive_warned_, but keeps
		// failing on every call.
		drive_warned_ = true;
		return false;
	}
	return true;
}

void DpSink::receive_frame(const Picture &picture)
{
	if (!trained())
		return;
	// Bit 5 of TRAINING_PATTERN_SET disables scrambling; video is dropped then, with one report
	// per pattern write.
	if (pattern_raw_ & 0x20) {
		if (!scramble_warned_)
			complain("video with scrambling disabled in TRAINING_PATTERN_SET");
		scramble_warned_ = true;
		return;
	}
	picture_ = picture;
	frames_++;
}

namespace {

// IEC 60958-3 sampling-frequency codes.
uint32_t fs_of_code(uint32_t code)
{
	switch (code) {
	case 0x3:
		return 32000;
	case 0x0:
		return 44100;
	case 0x2:
		return 48000;
	case 0x8:
		return 88200;
	case 0xa:
		return 96000;
	case 0xc:
		return 176400;
	case 0xe:
		return 192000;
	}
	// Any other code returns 0, which receive_audio always treats as a clock mismatch.
	return 0;
}

} // namespace

std::string DpSink::receive_audio(const AudioInfo &info, std::span<const int32_t> frame)
{
	if (!trained())
		return "";
	std::string complaint;
	// Channel count sits in cs0 bits 16-19 and must also appear in bits 20-23; the rate code is
	// bits 24-27.
	const uint32_t cs_channels = (info.cs0 >> 16) & 0xf;
	const uint32_t cs_rate = fs_of_code((info.cs0 >> 24) & 0xf);
	// The recovered clock within 0.5 % of what the channel status says.
	if (!cs_rate || info.recovered_hz * 200 < cs_rate * 199 || info.recovered_hz * 200 > cs_rate * 201)
		complaint = "audio clock recovers " + std::to_string(info.recovered_hz) + " Hz, channel status says " +
			    std::to_string(cs_rate) + " Hz";
	else if (cs_channels != (info.channels & 0xf) || ((info.cs0 >> 20) & 0xf) != cs_channels)
		complaint = "channel status says " + std::to_string(cs_channels) + " channels, the stream carries " +
			    std::to_string(info.channels);
	else if ((info.cs1 & 0xf) != info.word_length_code)
		complaint = "channel status word length " + std::to_string(info.cs1 & 0xf) + ", the stream's is " +
			    std::to_string(info.word_length_code);
	else if (info.map0 != 0x03040201 || info.map1 != 0x08070605)
		complaint = "channel map is not the standard one";
	// Any word length code other than 0xb or 0xa counts as 16 bits.
	const uint32_t bits = info.word_length_code == 0xb ? 24 : info.word_length_code == 0xa ? 20 : 16;
	// A change of rate, channel count or width discards the samples buffered so far, so the buffer
	// holds one format only.
	if (audio_rate_ != info.recovered_hz || audio_channels_ != info.channels || audio_bits_ != bits) {
		audio_.clear();
		audio_rate_ = info.recovered_hz;
		audio_channels_ = info.channels;
		audio_bits_ = bits;
	}
	// Samples are kept even when a complaint is returned.
	audio_.insert(audio_.end(), frame.begin(), frame.end());
	return complaint;
}

void DpSink::cec_receive(std::span<const uint8_t> msg)
{
	// Needs CEC capability and CEC_CONTROL bit 0; a new message replaces any unread one.
	if (!caps.cec || !(cec_control_ & 1) || msg.empty())
		return;
	// Messages longer than 16 bytes are cut to the size of the receive buffer.
	cec_rx_.assign(msg.begin(), msg.begin() + long(std::min<size_t>(msg.size(), 16)));
	cec_irq_flags_ |= CEC_RX_VALID;
	esi1_ |= CEC_IRQ;
}

// Runs once per write message touching any lane-set byte, however many lanes it sets.
void DpSink::drive_changed()
{
	drive_writes_++;
	adjustments_++;
}

// The receiver's view after the drive levels it was last given.
void DpSink::update_status()
{
	// Only lane 0's levels drive the requests; every lane reports the same status.
	uint8_t swing = lane_set_[0] & 3, pre = (lane_set_[0] >> 3) & 3;
	// in clock recovery the first drive setting is no adjustment
	uint32_t adj = adjustments_ ? adjustments_ - 1 : 0;
	// fails_at_540000 rejects only LINK_BW_SET 0x14.
	bool rate_ok = !(training.fails_at_540000 && link_bw_ == 0x14) && link_rate_khz() <= caps.max_rate_khz &&
		       lane_count() >= 1 && lane_count() <= caps.max_lanes;
	// Training patterns are expected with scrambling disabled (bit 0x20 set).
	if (pattern_ && !(pattern_raw_ & 0x20) && !scramble_warned_) {
		complain("training pattern " + std::to_string(pattern_) + " with scrambling enabled");
		scramble_warned_ = true;
	}
	bool levels = drive_matches();
	if (pattern_ == 1) {
		// same_swing never completes clock recovery, and at least one drive write is always
		// required.
		cr_done_ = rate_ok && wire_matches() && levels && !training.same_swing && adjustments_ &&
			   adj >= training.cr_adjustments;
		eq_done_ = false;
		// Asks one swing step higher each time, stopping at 3; same_swing keeps asking for 0.
		request_swing_ = training.same_swing ? 0 : uint8_t(std::min(swing + 1, 3));
		request_pre_ = 0;
	} else if (pattern_ == 2 || pattern_ == 3) {
		// Clock recovery lost here stays lost until pattern 1 is entered again, so EQ can't
		// finish.
		if (training.loses_cr_in_eq || !wire_matches() || !levels)
			cr_done_ = false;
		// Unlike clock recovery, every drive write in this phase counts, so eq_adjustments = 2
		// needs two writes.
		eq_done_ = cr_done_ && adjustments_ >= training.eq_adjustments;
		request_swing_ = swing;
		// Pre-emphasis rises by one but never past 3 - swing; with swing 2 the request stops at 1.
		request_pre_ = uint8_t(std::min(pre + 1, 3 - swing));
	}
}

uint8_t DpSink::read_byte(uint32_t address)
{
	switch (address) {
	case 0x000:
		return caps.dpcd_rev;
	case 0x001:
		// 540000 kHz reads as 20 (0x14), the LINK_BW_SET code for that rate.
		return uint8_t(caps.max_rate_khz / 27000);
	case 0x002:
		return uint8_t(caps.max_lanes | (caps.enhanced_framing ? 0x80 : 0) | (caps.tps3 ? 0x40 : 0));
	case 0x00e:
		return caps.aux_rd_interval;
	case LINK_BW_SET:
		return link_bw_;
	case LANE_COUNT_SET:
		return lane_count_;
	case TRAINING_PATTERN_SET:
		return pattern_raw_;
	case 0x103:
	case 0x104:
	case 0x105:
	case 0x106:
		return lane_set_[address - 0x103];
	case LANE0_1_STATUS:
	case LANE0_1_STATUS + 1: {
		uint8_t v = 0;
		for (unsigned k = 0; k < 2; k++) {
			unsigned lane = (address - LANE0_1_STATUS) * 2 + k;
			if (lane >= lane_count())
				continue;
			// Each lane gets a nibble: bit 0 is clock recovery and bits 1-2 equalisation and
			// symbol lock. Lanes beyond the configured count read 0.
			uint8_t s = (cr_done_ ? 1 : 0) | (eq_done_ ? 6 : 0);
			v |= uint8_t(s << (4 * k));
		}
		return v;
	}
	case LANE_ALIGN:
		return eq_done_ ? 1 : 0;
	case SINK_STATUS:
		return trained() ? 1 : 0;
	case ADJUST_REQUEST_LANE0_1:
	case ADJUST_REQUEST_LANE0_1 + 1: {
		// Both lane nibbles carry the same request: swing in bits 0-1, pre-emphasis in bits 2-3.
		uint8_t n = uint8_t(request_swing_ | request_pre_ << 2);
		return uint8_t(n | n << 4);
	}
	case SET_POWER:
		return set_power_;
	case ESI1:
		return esi1_;
	case CEC_CAP:
		return caps.cec ? 1 : 0;
	case CEC_CONTROL:
		return cec_control_;
	case CEC_RX_INFO:
		// The length reads as size minus one, and an empty buffer reads 0.
		return cec_rx_.empty() ? 0 : uint8_t(cec_rx_.size() - 1);
	case CEC_IRQ_FLAGS:
		return cec_irq_flags_;
	default:
		if (address >= CEC_RX_BUFFER && address < CEC_RX_BUFFER + 16) {
			size_t i = address - CEC_RX_BUFFER;
			return i < cec_rx_.size() ? cec_rx_[i] : 0;
		}
		return 0;
	}
}

void DpSink::write_byte(uint32_t address, uint8_t value)
{
	switch (address) {
	case LINK_BW_SET:
		link_bw_ = value;
		// Changing rate or lane count voids any training done.
		cr_done_ = eq_done_ = false;
		break;
	case LANE_COUNT_SET:
		lane_count_ = value;
		cr_done_ = eq_done_ = false;
		break;
	case TRAINING_PATTERN_SET: {
		uint8_t p = value & 3;
		// Entering a different nonzero pattern restarts the adjustment count. Going to pattern 0
		// keeps eq_done_, which lets trained() become true.
		if (p != pattern_ && p)
			adjustments_ = 0;
		if (p == 1)
			cr_done_ = eq_done_ = false;
		pattern_ = p;
		pattern_raw_ = value;
		// A new pattern write rearms the one-time scrambling report.
		scramble_warned_ = false;
		break;
	}
	case 0x103:
	case 0x104:
	case 0x105:
	case 0x106: {
		// MAX_SWING_REACHED with swing 3, MAX_PRE-EMPHASIS_REACHED when swing and pre-emphasis pass 2
		unsigned s = value & 3, q = (value >> 3) & 3;
		// For value 0x03, swing 3 and pre 0 give 3 > 2, so both flags are expected: 0x24. A
		// mismatch is reported, but the value is stored anyway.
		uint8_t flags = uint8_t((s == 3 ? 0x04 : 0) | (s + q > 2 ? 0x20 : 0));
		if ((value & 0x24) != flags) {
			char text[96];
			std::snprintf(text, sizeof(text), "TRAINING_LANE%u_SET 0x%02x: swing %u pre %u wants flags 0x%02x",
				      address - 0x103, value, s, q, flags);
			complain(text);
		}
		lane_set_[address - 0x103] = value;
		drive_warned_ = false;
		break;
	}
	case SET_POWER:
		set_power_ = value;
		break;
	case ESI1:
		// ESI1 and CEC_IRQ_FLAGS are write-one-to-clear.
		esi1_ &= uint8_t(~value);
		break;
	case CEC_CONTROL:
		cec_control_ = value;
		break;
	case CEC_IRQ_FLAGS:
		cec_irq_flags_ &= uint8_t(~value);
		break;
	default:
		break;
	}
}

DpSink::AuxResult DpSink::aux(uint8_t request, uint32_t address, std::span<const uint8_t> data, size_t read_len)
{
	AuxResult r;
	// Bit 3 set selects a native DPCD request; codes without it are I2C over AUX.
	if (request & 0x8) {
		if (request == NATIVE_READ) {
			if (address >= LANE0_1_STATUS && address < LANE0_1_STATUS + 6)
				status_reads_++;
			// Status is recomputed only when the read overlaps 0x202-0x207. Native reads always
			// ACK, and unimplemented bytes read 0.
			if (address <= ADJUST_REQUEST_LANE0_1 + 1 && address + read_len > LANE0_1_STATUS)
				update_status();
			for (size_t i = 0; i < read_len; i++)
				r.data.push_back(read_byte(uint32_t(address + i)));
			r.reply = Reply::ack;
			return r;
		}
		// Any other native code, such as a read request with extra bits, is refused.
		if (request != NATIVE_WRITE)
			return {Reply::nack, {}};
		bool drive = false;
		for (size_t i = 0; i < data.size(); i++) {
			uint32_t a = uint32_t(address + i);
			write_byte(a, data[i]);
			drive |= a >= 0x103 && a <= 0x106;
		}
		// Drive bytes inside a longer write, for example a burst from 0x102, still count as an
		// adjustment.
		if (drive)
			drive_changed();
		writes_.push_back({address, {data.begin(), data.end()}});
		r.reply = Reply::ack;
		return r;
	}

	// I2C over AUX
	bool mot = request & I2C_MOT;
	bool read = request & I2C_READ;
	// The segment pointer always answers; the EDID address answers only when an EDID exists.
	bool present = address == DDC_SEGMENT || (address == DDC_ADDR && !edid.empty());
	if (!present) {
		i2c_open_ = mot;
		return {Reply::nack, {}};
	}
	if (read && address == DDC_ADDR) {
		for (size_t i = 0; i < read_len; i++) {
			// Segment 1 offset 0 reads byte 256, and bytes past the EDID read 0xff. A read
			// addressed to the segment pointer returns no data but is acknowledged.
			size_t at = size_t(ddc_segment_) * 256 + ddc_offset_;
			r.data.push_back(at < edid.size() ? edid[at] : 0xff);
			// The 8-bit offset wraps from 255 to 0 without advancing the segment.
			ddc_offset_++;
		}
	} else if (!read && !data.empty()) {
		if (address == DDC_SEGMENT)
			ddc_segment_ = data[0];
		else
			ddc_offset_ = data[0];
	}
	// The offset survives the stop, so a later read continues where it left off.
	if (!mot) {
		// a stop ends the transaction and the segment pointer with it
		i2c_open_ = false;
		ddc_segment_ = 0;
	} else {
		i2c_open_ = true;
	}
	r.reply = Reply::ack;
	return r;
}

} // namespace vesk::hw
