// The BCM4775 sensor hub: a microcontroller behind SPI whose ROM takes a
// patch into RAM and jumps into it, and whose patched firmware runs the
// sensors. Lines: "pwr-en", "mcu-req" and "ap-sleep" in, "mcu-resp" and
// "host-req" out, plus its supply; dead while unpowered.
//
// On SPI it speaks SSI transactions ('X' writes that also return queued
// bytes, 'P' polls and fetches), TL frames inside them (byte stuffing, CRC-8,
// a sync handshake after autobaud bytes, cumulative acknowledgements of
// reliable frames) and RPC items inside the frames. The patched firmware adds
// SSP: commands answered or asked for their data, time syncs, sensors
// switched on and off and sampled at their intervals into data messages, and
// text; its stream is cut into items at seeded random points.
//
// Misuse is reported to the protocol checker: traffic while unpowered, a
// wrong SPI mode, an 'X' length unlike the transfer's, a bad host CRC, more
// than 8 reliable frames unacknowledged, patch writes outside RAM, SSP before
// the sensor core was started, an unrequested data record.
#pragma once

#include "bcm4775_image.h"
#include "hub_sensors.h"
#include "spi/spi_peer.h"
#include "support/model.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vesk::hw {

class Bcm4775 : public Model, public SpiPeer {
public:
	enum class Mode { off, rom_booting, rom, crashed, firmware };

	struct SspCommand {
		uint8_t cmd;
		bool write;
		uint16_t length;
		std::vector<uint8_t> data; // a write's data record
		bool operator==(const SspCommand &) const = default;
	};

	// One reliable frame from the host: its reliable sequence and its RPC items' sizes.
	struct ReliableFrame {
		uint8_t seq;
		std::vector<size_t> item_sizes;
		size_t unacknowledged; // frames sent and not acknowledged, this one included
	};

	// One frame from the host as it came over the wire (markers and stuffing
	// included) and its body after unstuffing.
	struct HostFrame {
		std::vector<uint8_t> wire;
		std::vector<uint8_t> body;
	};
	// One 'X' transaction: the bytes the host offered and those the hub took.
	struct SsiWrite {
		uint16_t offered, accepted;
		bool operator==(const SsiWrite &) const = default;
	};
	static constexpr size_t HISTORY = 256; // frames and writes kept

	Bcm4775(std::string name, ModelContext &ctx);

	// The lines and the supply, as the board drives them.
	void set_supply(bool on);
	void set_pwr_en(bool level);
	void set_mcu_req(bool level);
	void set_ap_sleep(bool level);
	std::function<void(bool)> mcu_resp_out;
	std::function<void(bool)> host_req_out;

	void spi_select(unsigned mode, unsigned bits) override;
	void spi_deselect() override;
	uint8_t spi_exchange(uint8_t mosi) override;

	// The test's and the handset's view.
	Mode mode() const { return mode_; }
	bool powered() const { return supply_ && pwr_en_; }
	bool mcu_resp() const { return mcu_resp_; }
	bool host_req() const { return host_req_; }
	const std::vector<SspCommand> &commands() const { return commands_; }
	const std::vector<ReliableFrame> &reliable_frames() const { return reliable_frames_; }
	const std::deque<HostFrame> &host_frames() const { return host_frames_; }
	const std::deque<SsiWrite> &ssi_writes() const { return ssi_writes_; }
	const std::vector<uint64_t> &ap_sleep_pulses_ns() const { return ap_sleep_pulses_; }
	const std::vector<uint64_t> &time_syncs_ns() const { return time_syncs_; }
	const std::vector<unsigned> &stray_reports() const { return stray_reports_; }
	unsigned resume_commands() const { return resume_commands_; }
	// 'P' polls: the host asking what the hub has queued.
	uint64_t ssi_polls() const { return ssi_polls_; }
	// Reliable frames sent again for want of an acknowledgement.
	uint64_t frames_resent() const { return resent_; }
	unsigned power_ups() const { return power_ups_; }
	unsigned jumps() const { return jumps_; }
	// The host has started the sensor core (0x2B) since power-up; it answers SSP once running.
	bool sensor_core_requested() const { return core_requested_; }
	bool sensor_core_running() const { return core_running_; }
	unsigned mcu_req_pulses() const { return mcu_req_rises_ ? mcu_req_rises_ - 1 : 0; }
	uint64_t patch_bytes() const { return patch_bytes_; }
	std::map<uint8_t, uint32_t> enabled_sensors() const { return enabled_; }
	// The hub's clock: the host's boot-time clock as last synced, run on.
	uint64_t hub_clock_ns() const;
	// A sensor's next samples, as the hub reports them, in place of what it measures.
	void set_sample(uint8_t type, std::vector<uint8_t> bytes) { samples_[type] = std::move(bytes); }
	// What the sensors measure: the pose, light, distance, and motion scripts.
	bcm4775::HubSensors &physics() { return physics_; }
	// Samples sent to the host, of each type.
	uint64_t samples_sent(uint8_t type) const { return samples_sent_.count(type) ? samples_sent_.at(type) : 0; }
	// When the last sample of a type was queued for the host.
	uint64_t last_sample_ns(uint8_t type) const { return last_sample_ns_.count(type) ? last_sample_ns_.at(type) : 0; }
	// Queues raw bytes for the host as the hub would (a test's frames).
	void queue_raw(const std::vector<uint8_t> &bytes);
	// Queues one TL frame with this payload.
	void queue_frame(const std::vector<uint8_t> &payload);
	// Queues SSP stream bytes for the host, cut like the firmware's.
	void queue_ssp(const std::vector<uint8_t> &stream);

	// The bytes of one sample of a sensor type (0: the firmware has no such sensor).
	static uint8_t sample_length(uint8_t type);

private:
	enum class Ssi { none, write, read, bad };

	void power_changed(bool was);
	void rom_ready();
	void update_mcu_resp();
	void update_host_req();
	void report(std::string text);

	// Host to hub.
	void host_bytes(const std::vector<uint8_t> &bytes);
	void host_frame(const std::vector<uint8_t> &body);
	void rpc(uint8_t id, const uint8_t *data, size_t len);
	void jump(uint32_t addr);
	void ssp_in(const uint8_t *data, size_t len);
	void apply(const SspCommand &c);
	void read_answer(uint8_t cmd, uint16_t len, std::vector<uint8_t> &out);

	// Hub to host.
	// Returns the frame's sequence byte; rel_seq >= 0 makes it a reliable frame.
	uint8_t send_frame(const std::vector<uint8_t> &payload, uint16_t ext, bool rel_ack, int rel_seq = -1);
	void send_reliable(std::vector<uint8_t> payload);
	void arm_resend();
	void go_back();
	void host_acked(uint8_t frame_seq);
	void reset_reliable_out();
	void send_item(uint8_t id, const std::vector<uint8_t> &data);
	void send_ssp_message(uint16_t options, const std::vector<uint8_t> &body);
	void data_message(const std::vector<uint8_t> &items);
	void sample_tick(uint8_t type, uint64_t generation);
	void send_text();
	void core_started();

	ModelContext &ctx_;
	Mode mode_ = Mode::off;
	bool supply_ = false, pwr_en_ = false, mcu_req_ = false, ap_sleep_ = true;
	bool mcu_resp_ = false, host_req_ = false;
	unsigned mcu_req_rises_ = 0;
	uint64_t ap_sleep_fell_ns_ = 0;
	uint64_t power_generation_ = 0;

	// The SSI transaction under way.
	bool in_select_ = false;
	bool reported_unpowered_ = false;
	Ssi ssi_ = Ssi::none;
	size_t pos_ = 0;
	uint16_t n_ = 0, c_ = 0, a_ = 0, send_count_ = 0;
	std::vector<uint8_t> accepted_;

	std::deque<uint8_t> out_;

	// TL, the hub's side.
	std::vector<uint8_t> frame_;
	bool in_frame_ = false, escape_ = false;
	unsigned autobaud_run_ = 0;
	bool autobaud_seen_ = false;
	uint8_t seq_out_ = 0;
	uint8_t expected_rel_ = 0, last_rel_taken_ = 0xff, last_ack_queued_ = 0xff;
	bool rel_ack_due_ = false;
	uint64_t ack_timer_ = 0;
	uint8_t last_host_seq_ = 0;
	bool host_seq_valid_ = false;
	unsigned reliable_seen_ = 0;
	unsigned frames_out_ = 0;
	uint8_t host_seq_next_ = 0;
	// Reliable frames to the host.
	struct Unacked {
		std::vector<uint8_t> payload;
		uint8_t rel_seq, frame_seq;
	};
	std::deque<Unacked> unacked_;
	std::deque<std::vector<uint8_t>> held_; // waiting for the window
	uint8_t rel_out_ = 0;
	std::array<int16_t, 256> frame_rel_{}; // frame sequence -> reliable sequence it carried, -1: none
	bool went_back_ = false; // the window filled and the hub went back once
	Clock::EventId resend_event_ = 0;
	uint64_t resent_ = 0;
	// mcu-req pulses while the host waits for mcu-resp.
	unsigned pulses_ = 0;
	uint64_t mcu_req_high_ns_ = 0, mcu_req_fell_ns_ = 0, pulse_wait_ns_ = 0;
	bool fell_unanswered_ = false;

	std::vector<uint8_t> ram_;
	bool core_requested_ = false, core_running_ = false;
	bool awaiting_data_ = false;
	SspCommand awaiting_;
	int64_t clock_offset_ns_ = 0;
	std::map<uint8_t, uint32_t> enabled_;
	std::map<uint8_t, uint64_t> sample_gen_;
	std::map<uint8_t, std::vector<uint8_t>> samples_;
	std::map<uint8_t, uint64_t> samples_sent_, last_sample_ns_;
	bcm4775::HubSensors physics_;
	std::mt19937 rng_, noise_rng_;

	std::vector<SspCommand> commands_;
	std::vector<ReliableFrame> reliable_frames_;
	std::deque<HostFrame> host_frames_;
	std::deque<SsiWrite> ssi_writes_;
	std::vector<uint8_t> wire_; // the frame coming in, as sent
	std::vector<uint64_t> ap_sleep_pulses_;
	std::vector<uint64_t> time_syncs_;
	std::vector<unsigned> stray_reports_;
	unsigned resume_commands_ = 0, power_ups_ = 0, jumps_ = 0;
	uint64_t ssi_polls_ = 0;
	uint64_t patch_bytes_ = 0;

	struct Knobs {
		uint64_t asic_version = bcm4775::ASIC_VERSION;
		uint64_t rom_version = 0x00010203;
		uint64_t fw_version = 545126;
		uint64_t fw_rev = 1207;
		uint64_t whoami = 0x55;
		uint64_t sensors = (1u << 0) | (1u << 4) | (1u << 7) | (1u << 9);
		bool rom_silent = false;
		int64_t mcu_resp_after_pulses = 0;
		int64_t rx_space = 4096;
		int64_t drops_reliable_frame = 0;
		uint64_t acks_every = 1;
		uint64_t ack_delay_ms = 2;
		int64_t corrupts_crc_every = 0;
		int64_t noise_bytes = 0;
		bool patch_crashes = false;
		int64_t sensor_core_start_ms = 300;
		bool ssp_stops_answering = false;
		uint64_t ssp_ignores_cmd = 0;
		bool host_req_stuck_high = false;
		std::string mcu_text;
		int64_t sensor_silent = -1;
		uint64_t seed = 1;
	} k_;
};

} // namespace vesk::hw
