// A MIPI DSI link between a host (the SoC's DSI master) and a peripheral (a
// panel's driver IC): packets as they cross the wire, the pixel stream of a
// command-mode frame, and the tearing-effect line back to the host.
#pragma once

#include "irq_line.h"
#include "picture.h"

#include <cstdint>
#include <vector>

namespace vesk::hw {

// Data types of the packets a host sends in command mode.
namespace dsi {
constexpr uint8_t GENERIC_SHORT_WRITE_0 = 0x03;
constexpr uint8_t GENERIC_SHORT_WRITE_1 = 0x13;
constexpr uint8_t GENERIC_SHORT_WRITE_2 = 0x23;
constexpr uint8_t DCS_SHORT_WRITE_0 = 0x05;
constexpr uint8_t DCS_SHORT_WRITE_1 = 0x15;
constexpr uint8_t GENERIC_LONG_WRITE = 0x29;
constexpr uint8_t DCS_LONG_WRITE = 0x39;
} // namespace dsi

struct DsiPacket {
	uint8_t id = 0;     // data identifier: virtual channel in bits 6-7, data type below
	uint8_t b1 = 0;     // word count low byte, or first parameter of a short packet
	uint8_t b2 = 0;     // word count high byte, or second parameter
	std::vector<uint8_t> payload; // long packets: exactly word_count() bytes

	uint8_t data_type() const { return id & 0x3f; }
	uint8_t channel() const { return id >> 6; }
	uint16_t word_count() const { return uint16_t(b1 | b2 << 8); }
	// Long packets are the data types 0xX9 to 0xXE.
	static bool is_long_type(uint8_t data_type)
	{
		uint8_t low = data_type & 0x0f;
		return low >= 0x9 && low <= 0xe;
	}
	bool is_long() const { return is_long_type(data_type()); }
	// Bytes on the wire: header with ECC, and payload with its checksum.
	size_t wire_bytes() const { return is_long() ? 4 + payload.size() + 2 : 4; }
};

class DsiPeripheral {
public:
	virtual ~DsiPeripheral() = default;
	// A packet has arrived whole.
	virtual void dsi_packet(const DsiPacket &packet) = 0;
	// The last line of a command-mode frame has arrived.
	virtual void dsi_frame(const Picture &frame) = 0;
	// The tearing-effect output; the host listens for its rising edges.
	virtual IrqLine &te_line() = 0;
};

} // namespace vesk::hw
