// The CSI-2 link's checksum and RAW10 packing: what a receiver checks every
// line against, and what the sensor side puts on the wire.
#include "../fake_hw.h"

#include "csis/csi2_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::hw::test {
namespace {

// Each byte comes from two hex digits; a trailing odd digit is dropped, and "" gives an empty
// vector.
std::vector<uint8_t> hex(const char *s)
{
	std::vector<uint8_t> out;
	for (; s[0] && s[1]; s += 2)
		out.push_back((uint8_t)std::stoul(std::string(s, 2), nullptr, 16));
	return out;
}

// Bit by bit, as the receiver's shift register does it.
uint16_t crc_bitwise(const std::vector<uint8_t> &data)
{
	// Seeded with all ones, so empty data leaves 0xffff, as the third link example expects.
	uint16_t crc = 0xffff;
	for (uint8_t b : data) {
		crc ^= b;
		for (int k = 0; k < 8; k++)
			crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
	}
	return crc;
}

TEST(Csi2Checksum, MatchesTheLinkExamples)
{
	struct Case {
		const char *payload;
		uint16_t crc;
	};
	static const Case cases[] = {
		{"FF000002B9DCF372BBD4B85AC875C27C81F805DFFF000001", 0x00f0},
		{"FF0000001EF01EC74F8278C582E08C70D23C78E9FF000001", 0xe569},
		{"", 0xffff},
	};
	for (const auto &c : cases)
		EXPECT_EQ(csi2_crc16(hex(c.payload)), c.crc) << c.payload;
}

TEST(Csi2Checksum, EveryLengthAgreesWithTheShiftRegister)
{
	std::vector<uint8_t> data;
	uint32_t x = 12345;
	// Covers 71 lengths, 0 through 70, each a prefix of one fixed pseudo-random stream, so a
	// failure reproduces.
	for (size_t n = 0; n <= 70; n++) {
		EXPECT_EQ(csi2_crc16(data), crc_bitwise(data)) << n << " bytes";
		x = x * 1103515245u + 12345u;
		data.push_back((uint8_t)(x >> 16));
	}
}

TEST(Csi2Raw10, FourPixelsGoOutInFiveBytes)
{
	std::vector<uint8_t> out;
	pack_raw10(std::vector<uint16_t>{0x3ff, 0x001, 0x202, 0x17f}, out);
	// The first four bytes are each pixel's upper eight bits: 0x3ff→0xff, 0x001→0x00, 0x202→0x80,
	// 0x17f→0x5f. The fifth byte gathers the low two bits, pixel 0 in bits 0–1 up to pixel 3 in
	// bits 6–7.
	EXPECT_EQ(out, (std::vector<uint8_t>{0xff, 0x00, 0x80, 0x5f, 0x03 | 0x1 << 2 | 0x2 << 4 | 0x3 << 6}));
}

// Records each line as it arrives.
struct LineRecorder : Csi2Receiver {
	std::vector<std::vector<uint8_t>> lines;
	std::vector<uint16_t> crcs;
	void frame_start(unsigned, uint16_t, const Csi2LinkConfig &) override {}
	void long_packet(unsigned, uint8_t, std::span<const uint8_t> payload, uint16_t crc) override
	{
		lines.emplace_back(payload.begin(), payload.end());
		crcs.push_back(crc);
	}
	void frame_end(unsigned, uint16_t) override {}
};

TEST(Csi2Raw10, TheDefaultPatternGoesOutAsEachPixelsValue)
{
	FakeClock clock;
	LineRecorder rx;
	Csi2Transmitter tx(clock);
	tx.connect(&rx);
	tx.width = 36;
	tx.height = 40;
	tx.fps = 1000;
	tx.start();
	clock.run_for(40'000'000); // enough frames for lines to start past 1023 and again
	tx.stop();
	ASSERT_GE(rx.lines.size(), 3u * tx.height);
	for (size_t i = 0; i < rx.lines.size(); i++) {
		// Assumes lines arrive in order from frame 0 with none lost, so a line's index splits into
		// frame and row.
		uint32_t frame = (uint32_t)(i / tx.height), y = (uint32_t)(i % tx.height);
		std::vector<uint16_t> values(tx.width);
		for (uint32_t x = 0; x < tx.width; x++)
			values[x] = tx.value(frame, x, y);
		std::vector<uint8_t> want;
		pack_raw10(values, want);
		ASSERT_EQ(rx.lines[i], want) << "frame " << frame << " line " << y;
		// The reference here is the bitwise CRC, not csi2_crc16, so the transmitter's checksum is
		// checked independently.
		ASSERT_EQ(rx.crcs[i], crc_bitwise(want)) << "frame " << frame << " line " << y;
	}
}

} // namespace
} // namespace vesk::hw::test
