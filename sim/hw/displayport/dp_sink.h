// A DisplayPort monitor as its receiver shows itself on the AUX channel:
// DPCD receiver capabilities, link configuration and training status,
// I2C over AUX to its EDID (with the segment pointer), and CEC tunnelling.
// Training is scripted in the receiver's terms: how many drive adjustments
// it needs before its clock recovers and before its channel equalises, and
// the ways real receivers fail.
#pragma once

#include "support/picture.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vesk::hw {

class DpSink {
public:
	// AUX request codes (the top nibble of an AUX header).
	static constexpr uint8_t I2C_WRITE = 0x0, I2C_READ = 0x1, I2C_MOT = 0x4, NATIVE_WRITE = 0x8,
				 NATIVE_READ = 0x9;

	struct Caps {
		uint8_t dpcd_rev = 0x12;
		uint32_t max_rate_khz = 540000;
		uint8_t max_lanes = 4;
		bool enhanced_framing = true;
		bool tps3 = true;
		uint8_t aux_rd_interval = 0; // DPCD 0x00E
		bool cec = false;
	};
	struct Training {
		uint32_t cr_adjustments = 0; // drive changes before the clock recovers
		uint32_t eq_adjustments = 0; // drive changes before the channel equalises
		bool same_swing = false;     // asks the same swing level for ever, never recovers
		bool loses_cr_in_eq = false; // clock recovery drops during equalisation
		bool fails_at_540000 = false;
	};

	enum class Reply { ack, nack, defer, none };
	struct AuxResult {
		Reply reply = Reply::none;
		std::vector<uint8_t> data; // read data
	};

	// One AUX transaction. read_len for reads; data for writes.
	AuxResult aux(uint8_t request, uint32_t address, std::span<const uint8_t> data, size_t read_len);

	// What the source's main link carries: rate from its PHY, lanes, the
	// training pattern on the wire (0: none) and each lane's drive levels
	// (swing in bits 0-1, pre-emphasis in bits 3-4, as TRAINING_LANEx_SET).
	void set_main_link(uint32_t rate_khz, uint32_t lanes, uint32_t pattern, std::array<uint8_t, 4> drive = {});
	// Where the receiver tells of a source that breaks the protocol.
	std::function<void(const std::string &)> report;
	// A frame of the video stream.
	void receive_frame(const Picture &picture);

	// What the source says about its audio: the rate recovered from its
	// clock words, the stream's channels and word length (IEC 60958 code),
	// the channel status and channel map it sends alongside.
	struct AudioInfo {
		uint32_t recovered_hz = 0;
		uint32_t channels = 0;
		uint32_t word_length_code = 0; // 0x2 16-bit, 0xa 20-bit, 0xb 24-bit
		uint32_t cs0 = 0, cs1 = 0;     // channel status, first and second word
		uint32_t map0 = 0, map1 = 0;
	};
	// One audio frame (one sample per channel, left-aligned to 32 bits); the
	// sink takes it only while the video stream runs. Returns a complaint
	// about the stream's description, empty when it is consistent.
	std::string receive_audio(const AudioInfo &info, std::span<const int32_t> frame);
	const std::vector<int32_t> &audio_samples() const { return audio_; }
	uint32_t audio_rate() const { return audio_rate_; }
	uint32_t audio_channels() const { return audio_channels_; }
	// The stream's word length in bits (16, 20 or 24), 0 before any audio.
	uint32_t audio_bits() const { return audio_bits_; }
	void clear_audio() { audio_.clear(); }

	Caps caps;
	Training training;
	std::vector<uint8_t> edid; // empty: no EDID (DDC does not acknowledge)
	// The monitor's CEC bus: a message for the source raises the CEC interrupt.
	void cec_receive(std::span<const uint8_t> msg);

	// The test's view.
	const Picture &picture() const { return picture_; }
	uint64_t frames() const { return frames_; }
	uint8_t dpcd(uint32_t address) const;
	bool trained() const; // equalised on every configured lane, no pattern
	uint32_t link_rate_khz() const { return link_bw_ * 27000; }
	uint32_t lane_count() const { return lane_count_ & 0x1f; }
	uint32_t status_reads() const { return status_reads_; }
	uint32_t drive_writes() const { return drive_writes_; }
	// Native DPCD writes seen, as (address, bytes).
	struct Write {
		uint32_t address;
		std::vector<uint8_t> bytes;
	};
	const std::vector<Write> &writes() const { return writes_; }
	void clear_log()
	{
		writes_.clear();
		status_reads_ = 0;
		drive_writes_ = 0;
	}
	// Forgets the link state, as a re-plug does.
	void reset_link();

private:
	uint8_t read_byte(uint32_t address);
	void write_byte(uint32_t address, uint8_t value);
	void drive_changed();
	void update_status();
	bool wire_matches() const;

	uint8_t link_bw_ = 0, lane_count_ = 0, pattern_ = 0, pattern_raw_ = 0;
	std::array<uint8_t, 4> lane_set_{};
	uint32_t adjustments_ = 0; // drive writes in the current phase
	bool cr_done_ = false, eq_done_ = false;
	uint8_t request_swing_ = 0, request_pre_ = 0;
	uint8_t set_power_ = 1;
	uint32_t wire_rate_ = 0, wire_lanes_ = 0, wire_pattern_ = 0;
	std::array<uint8_t, 4> wire_drive_{};
	bool drive_warned_ = false, scramble_warned_ = false;
	void complain(const std::string &text);
	bool drive_matches();

	// DDC
	uint8_t ddc_segment_ = 0, ddc_offset_ = 0;
	bool i2c_open_ = false;

	// CEC tunnelling
	uint8_t cec_control_ = 0, cec_irq_flags_ = 0, esi1_ = 0;
	std::vector<uint8_t> cec_rx_;

	Picture picture_;
	uint64_t frames_ = 0;
	std::vector<int32_t> audio_;
	uint32_t audio_rate_ = 0, audio_channels_ = 0, audio_bits_ = 0;
	uint32_t status_reads_ = 0, drive_writes_ = 0;
	std::vector<Write> writes_;
};

// EDIDs of test monitors: 128 bytes (1920x1080 preferred) or 256 with a CEA
// extension (adding 3840x2160 and a second 1920x1080@60 timing).
std::vector<uint8_t> make_edid(unsigned blocks);

} // namespace vesk::hw
