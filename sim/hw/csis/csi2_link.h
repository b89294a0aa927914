// A MIPI CSI-2 D-PHY link: frame start and end short packets and RAW10
// long packets (virtual channel, data type, word count, CRC-16 checksum)
// carried over 1 to 4 lanes at a bit rate per lane. The transmitter end is a
// test peer that sends frames on the virtual clock, the way an image sensor
// streams; the receiver end is a CSI-2 receiver model.
#pragma once

#include "support/clock.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vesk::hw {

struct Csi2LinkConfig {
	unsigned lanes = 4;
	unsigned lane_mbps = 2054; // bit rate per data lane
};

constexpr uint8_t CSI2_DT_RAW10 = 0x2b;

// CRC-16 of a long packet's payload (polynomial x^16 + x^12 + x^5 + 1, reflected, seed 0xffff).
uint16_t csi2_crc16(std::span<const uint8_t> data);
// RAW10 packing: each four pixels in five bytes (the last pixels of a width
// that is not a multiple of four are not sent).
void pack_raw10(std::span<const uint16_t> values, std::vector<uint8_t> &out);

// What a receiver sees of the link.
class Csi2Receiver {
public:
	virtual ~Csi2Receiver() = default;
	virtual void frame_start(unsigned vc, uint16_t frame, const Csi2LinkConfig &link) = 0;
	// One line: RAW10 payload (4 pixels in 5 bytes) and the checksum sent with it.
	virtual void long_packet(unsigned vc, uint8_t dt, std::span<const uint8_t> payload, uint16_t crc) = 0;
	virtual void frame_end(unsigned vc, uint16_t frame) = 0;
};

// The sending end: frames of width x height RAW10 pixels at a frame rate.
class Csi2Transmitter {
public:
	using Pixel = std::function<uint16_t(uint32_t frame, uint32_t x, uint32_t y)>;
	using Line = std::function<void(uint32_t frame, uint32_t y, std::span<uint16_t> out)>;

	explicit Csi2Transmitter(Clock &clock) : clock_(clock) {}
	~Csi2Transmitter() { stop(); }

	void connect(Csi2Receiver *rx) { rx_ = rx; }
	Csi2LinkConfig link;
	uint32_t width = 1920, height = 1080;
	unsigned vc = 0;
	double fps = 30;
	// Frames follow each other at the frame rate; back to back, each frame
	// starts in the same instant as the previous one ends.
	bool back_to_back = false;
	// Pixel values (10 bits); the default is a pattern of frame, column and row.
	Pixel pixel;
	// Or a whole line of them at once, for sources that work out per line
	// what each pixel would otherwise look up again.
	Line line;
	// The next n lines go out with a wrong checksum.
	unsigned corrupt_lines = 0;
	// Phase-detection data: after every pd_every-th line, one line of
	// pd_width pixels on virtual channel 1 (0: none).
	unsigned pd_every = 0;
	uint32_t pd_width = 0;

	void start();
	void stop();
	bool streaming() const { return streaming_; }
	uint32_t frames_sent() const { return frames_sent_; }
	uint16_t value(uint32_t frame, uint32_t x, uint32_t y) const;
	// Time on the wire of one line, and of a frame's lines, in ns.
	uint64_t line_ns() const;

private:
	void send_frame();
	struct PackedLine {
		std::vector<uint8_t> bytes;
		uint16_t crc = 0;
	};
	const PackedLine &default_line(uint32_t frame, uint32_t y);

	Clock &clock_;
	Csi2Receiver *rx_ = nullptr;
	std::vector<uint16_t> values_;
	bool streaming_ = false;
	Clock::EventId next_ = 0, end_ = 0;
	uint32_t frames_sent_ = 0;
	uint16_t frame_no_ = 0;
	std::vector<uint8_t> line_;
	std::vector<PackedLine> default_lines_;
	uint32_t default_lines_width_ = 0;
};

} // namespace vesk::hw
