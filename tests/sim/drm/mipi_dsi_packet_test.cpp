// The kernel's MIPI DSI packet builder: it checks the type and the channel,
// and nothing about the length; a host that cannot send a message refuses it.
#include <drm/drm_mipi_dsi.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// header is the first three bytes expected when result is 0. size is expected to be the four
// header bytes plus payload_length.
struct PacketCase {
	const char *what;
	struct mipi_dsi_msg msg;
	int result;
	std::vector<u8> header; // when built
	size_t payload_length, size;
};

// The case claiming 0x10002 bytes also points here; it passes because the builder stores the
// pointer without reading the payload.
const u8 data[4] = {0x2c, 0x11, 0x22, 0x33};

TEST(MipiDsiPacket, BuildsWhatTheKernelBuilds)
{
	static const PacketCase cases[] = {
		{"short, no parameter", {.channel = 1, .type = MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM}, 0, {0x43, 0, 0}, 0, 4},
		{"short, two bytes", {.type = MIPI_DSI_DCS_SHORT_WRITE_PARAM, .tx_len = 2, .tx_buf = data},
		 0, {0x15, 0x2c, 0x11}, 0, 4},
		{"short carrying three bytes keeps two",
		 {.type = MIPI_DSI_DCS_SHORT_WRITE_PARAM, .tx_len = 3, .tx_buf = data}, 0, {0x15, 0x2c, 0x11}, 0, 4},
		{"long", {.type = MIPI_DSI_DCS_LONG_WRITE, .tx_len = 3, .tx_buf = data}, 0, {0x39, 3, 0}, 3, 7},
		{"long without a buffer", {.type = MIPI_DSI_DCS_LONG_WRITE, .tx_len = 3}, 0, {0x39, 3, 0}, 3, 7},
		{"long over 65535 bytes: the count wraps",
		 {.type = MIPI_DSI_GENERIC_LONG_WRITE, .tx_len = 0x10002, .tx_buf = data}, 0, {0x29, 2, 0}, 0x10002,
		 0x10006},
		{"unknown type", {.type = 0x3f, .tx_len = 1, .tx_buf = data}, -EINVAL, {}, 0, 0},
		{"channel 4", {.channel = 4, .type = MIPI_DSI_DCS_SHORT_WRITE, .tx_len = 1, .tx_buf = data}, -EINVAL, {}, 0,
		 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct mipi_dsi_packet p = {};
		// ASSERT stops the case, so a refused message never reaches the checks on p.
		ASSERT_EQ(mipi_dsi_create_packet(&p, &c.msg), c.result);
		if (c.result)
			continue;
		// The first byte puts the channel in its top two bits over the type: channel 1 with type
		// 0x03 gives 0x43. For long packets, bytes 1 and 2 are the length low byte first, so
		// 0x10002 keeps only 2.
		EXPECT_EQ(std::vector<u8>(p.header, p.header + 3), c.header);
		EXPECT_EQ(p.header[3], 0) << "the ECC byte is the host's";
		EXPECT_EQ(p.payload_length, c.payload_length);
		EXPECT_EQ(p.size, c.size);
		if (c.payload_length) {
			// The payload is the caller's buffer itself, not a copy.
			EXPECT_EQ(p.payload, static_cast<const u8 *>(c.msg.tx_buf));
		}
	}
	struct mipi_dsi_msg msg = {.type = MIPI_DSI_DCS_SHORT_WRITE};
	EXPECT_EQ(mipi_dsi_create_packet(nullptr, &msg), -EINVAL);
}

} // namespace
