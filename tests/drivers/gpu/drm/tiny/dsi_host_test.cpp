// The panel's commands reach the S6E3FA7 through scanhost's DSI host: packets
// built as the DSI core picks them, payload words little-endian, and every
// stuck FIFO wait ending in -ETIMEDOUT with one register dump per device.
#include "scanhost_rig.h"

#include "core/sched.h"
#include "fs/user.h"
#include "module/loader.h"
#include "printk/log.h"

#include <cstdio>

namespace vesk::test {
namespace {

// Fixture: every test starts with scanhost loaded and the panel driver bound to the DSI device
// that panel_dsi returns.
class DsiHost : public ScanhostRig {
protected:
	void SetUp() override
	{
		boot();
		ASSERT_EQ(load(), 0);
		register_panel_driver();
		ASSERT_NE(panel_dsi(), nullptr);
	}
	// Formats a register value as the 0x%08x text used in the log lines.
	static std::string hex(uint32_t v)
	{
		char b[16];
		std::snprintf(b, sizeof(b), "0x%08x", v);
		return b;
	}
};

struct Write {
	const char *what;
	size_t len;
	std::vector<std::string> words; // payload words, then the header
};

class DcsWrite : public DsiHost, public ::testing::WithParamInterface<Write> {};

// Bytes are cmd, 1, 2, 3, ...: the command byte then a counting payload.
std::vector<uint8_t> bytes_of(size_t len, uint8_t cmd)
{
	// For example, bytes_of(5, 0x2c) gives 2c 01 02 03 04; values wrap past 255, so byte 492 is
	// 0xec.
	std::vector<uint8_t> b(len);
	for (size_t i = 0; i < len; i++)
		b[i] = i ? uint8_t(i) : cmd;
	return b;
}

// The header word is little-endian: the data type in the low byte, then two data bytes, or the
// word count for a long packet. One byte goes out as DCS short write 0x05, two as 0x15 with the
// parameter, and four or more as long write 0x39. Payload bytes are packed four to a word with the
// last word zero-padded, so a fifth byte alone becomes 0x00000004.
const Write writes[] = {
	{"short_no_parameter", 1, {"W4 0x19080058 = 0x00002c05"}},
	{"short_one_parameter", 2, {"W4 0x19080058 = 0x00012c15"}},
	{"long_4", 4, {"W4 0x1908005c = 0x0302012c", "W4 0x19080058 = 0x00000439"}},
	{"long_5", 5, {"W4 0x1908005c = 0x0302012c", "W4 0x1908005c = 0x00000004", "W4 0x19080058 = 0x00000539"}},
};

TEST_P(DcsWrite, GoesOutAsOnePacketAndReturnsItsLength)
{
	const Write &w = GetParam();
	auto bytes = bytes_of(w.len, 0x2c);
	phys().enable_trace(true);
	// The write returns the number of bytes sent, and the panel model must have received exactly
	// those bytes.
	EXPECT_EQ(mipi_dsi_dcs_write_buffer(panel_dsi(), bytes.data(), bytes.size()), ssize_t(w.len));
	EXPECT_EQ(display_writes(phys().take_trace()), w.words);
	ASSERT_FALSE(out->panel().commands().empty());
	EXPECT_EQ(out->panel().commands().back(), bytes);
}

INSTANTIATE_TEST_SUITE_P(Lengths, DcsWrite, ::testing::ValuesIn(writes),
			 [](const auto &info) { return std::string(info.param.what); });

TEST_F(DsiHost, LongestCommandPassesWordByWordWithTheLastPadded)
{
	// 497 bytes fill 124 payload words plus one padded word that holds the last byte.
	auto bytes = bytes_of(497, 0x2c);
	bytes[496] = 0xa5;
	phys().enable_trace(true);
	EXPECT_EQ(mipi_dsi_dcs_write_buffer(panel_dsi(), bytes.data(), bytes.size()), 497);
	auto w = display_writes(phys().take_trace());
	ASSERT_EQ(w.size(), 125u + 1);
	EXPECT_EQ(w[0], "W4 0x1908005c = 0x0302012c");
	// Bytes 492 to 495 are 0xec to 0xef, packed low byte first.
	EXPECT_EQ(w[123], "W4 0x1908005c = 0xefeeedec");
	EXPECT_EQ(w[124], "W4 0x1908005c = 0x000000a5");
	// The word count 497 is 0x01f1, held in header bytes 1 and 2 with the low byte first.
	EXPECT_EQ(w[125], "W4 0x19080058 = 0x0001f139");
	EXPECT_EQ(out->panel().commands().back(), bytes);
}

TEST_F(DsiHost, MultiContextStopsAtTheFirstErrorAndSkipsItsDelays)
{
	struct mipi_dsi_multi_context ctx = {.dsi = panel_dsi()};
	out->panel().clear_commands();
	// now() counts nanoseconds, so 20'000'000 is the 20 ms of the msleep.
	uint64_t t0 = now();
	mipi_dsi_dcs_write_seq_multi(&ctx, 0x2c, 0x01, 0x02);
	mipi_dsi_dcs_set_display_on_multi(&ctx);
	mipi_dsi_msleep(&ctx, 20);
	EXPECT_EQ(ctx.accum_err, 0);
	EXPECT_GE(now() - t0, 20'000'000u);
	EXPECT_EQ(out->panel().commands(), (std::vector<std::vector<uint8_t>>{{0x2c, 0x01, 0x02}, {0x29}}));

	set("hdr_fifo_stuck_full", "1");
	// With the header FIFO stuck full the tear-on write times out, and accum_err keeps -ETIMEDOUT,
	// which is -110.
	mipi_dsi_dcs_set_tear_on_multi(&ctx, MIPI_DSI_DCS_TEAR_MODE_VBLANK);
	EXPECT_EQ(ctx.accum_err, -ETIMEDOUT);
	EXPECT_TRUE(log_has("test-panel 19030000.decon.0: failed to set tear on: -110"));
	t0 = now();
	// After an error the multi helpers return at once, so simulated time does not move.
	mipi_dsi_dcs_exit_sleep_mode_multi(&ctx);
	mipi_dsi_msleep(&ctx, 120);
	mipi_dsi_usleep_range(&ctx, 5000, 6000);
	EXPECT_EQ(now(), t0) << "nothing is sent or waited for after an error";
	EXPECT_EQ(ctx.accum_err, -ETIMEDOUT);
}

TEST_F(DsiHost, ReplyExpectingMessageIsRefusedWithoutTouchingTheFifos)
{
	u8 cmd = MIPI_DCS_GET_POWER_MODE, reply = 0;
	struct mipi_dsi_msg msg = {};
	msg.type = MIPI_DSI_DCS_READ;
	msg.tx_buf = &cmd;
	msg.tx_len = 1;
	msg.rx_buf = &reply;
	msg.rx_len = 1;
	phys().enable_trace(true);
	struct mipi_dsi_host *host = panel_dsi()->host;
	// The host has no read path: a message that expects a reply fails before any register is
	// touched.
	EXPECT_EQ(host->ops->transfer(host, &msg), -EOPNOTSUPP);
	EXPECT_TRUE(phys().take_trace().empty());
}

// The packet builder refuses a bad type or channel; what it lets through but
// a DSI header cannot describe the host refuses itself.
TEST_F(DsiHost, BadMessagesAreRefusedBeforeTheFifos)
{
	u8 data[3] = {0x2c, 1, 2};
	// Type 0x3f and channel 4 fail the packet builder; the channel has two header bits, so 4 is
	// out of range.
	struct mipi_dsi_msg bad_type = {.type = 0x3f, .tx_len = 1, .tx_buf = data};
	struct mipi_dsi_msg bad_channel = {.channel = 4, .type = MIPI_DSI_DCS_SHORT_WRITE, .tx_len = 1, .tx_buf = data};
	// A short write with a parameter takes exactly two bytes, and too_long's 0x10000 is more than
	// a 16-bit word count can hold.
	struct mipi_dsi_msg long_short = {.type = MIPI_DSI_DCS_SHORT_WRITE_PARAM, .tx_len = 3, .tx_buf = data};
	struct mipi_dsi_msg no_buffer = {.type = MIPI_DSI_DCS_LONG_WRITE, .tx_len = 3};
	struct mipi_dsi_msg short_no_buffer = {.type = MIPI_DSI_DCS_SHORT_WRITE, .tx_len = 1};
	struct mipi_dsi_msg too_long = {.type = MIPI_DSI_DCS_LONG_WRITE, .tx_len = 0x10000, .tx_buf = data};
	struct mipi_dsi_host *host = panel_dsi()->host;
	phys().enable_trace(true);
	for (auto *msg : {&bad_type, &bad_channel, &long_short, &no_buffer, &short_no_buffer, &too_long})
		EXPECT_EQ(host->ops->transfer(host, msg), -EINVAL);
	// A zero-length DCS write is refused as well.
	EXPECT_EQ(mipi_dsi_dcs_write_buffer(panel_dsi(), data, 0), -EINVAL);
	EXPECT_TRUE(phys().take_trace().empty());
}

TEST_F(DsiHost, PacketTypesFollowTheLength)
{
	struct mipi_dsi_packet p;
	u8 data[3] = {0x2c, 0x11, 0x22};
	struct mipi_dsi_msg generic0 = {.channel = 1, .type = MIPI_DSI_GENERIC_SHORT_WRITE_0_PARAM};
	ASSERT_EQ(mipi_dsi_create_packet(&p, &generic0), 0);
	// The channel sits in the top two bits: 1 << 6 | 0x03 = 0x43, and a short packet is four
	// bytes.
	EXPECT_EQ(p.header[0], 0x43);
	EXPECT_EQ(p.size, 4u);
	struct mipi_dsi_msg lng = {.type = MIPI_DSI_GENERIC_LONG_WRITE, .tx_len = 3, .tx_buf = data};
	ASSERT_EQ(mipi_dsi_create_packet(&p, &lng), 0);
	// Generic long write 0x29 with word count 3 in header bytes 1 and 2, low byte first; the size
	// is 4 header bytes plus 3 payload bytes.
	EXPECT_EQ(p.header[0], 0x29);
	EXPECT_EQ(p.header[1], 3);
	EXPECT_EQ(p.header[2], 0);
	EXPECT_EQ(p.payload_length, 3u);
	EXPECT_EQ(p.size, 7u);

	out->panel().clear_commands();
	// generic_write picks the packet type by length and returns the length written.
	EXPECT_EQ(mipi_dsi_generic_write(panel_dsi(), data, 1), 1);
	EXPECT_EQ(mipi_dsi_generic_write(panel_dsi(), data, 2), 2);
	EXPECT_EQ(mipi_dsi_generic_write(panel_dsi(), data, 3), 3);
	EXPECT_EQ(out->panel().commands(),
		  (std::vector<std::vector<uint8_t>>{{0x2c}, {0x2c, 0x11}, {0x2c, 0x11, 0x22}}));
}

struct Stuck {
	const char *knob;
	size_t len;
	uint32_t fifoctrl;
};

class StuckFifo : public DsiHost, public ::testing::WithParamInterface<Stuck> {};

const Stuck stuck[] = {
	{"hdr_fifo_stuck_full", 1, 0x00000c00},
	{"payload_fifo_stuck_full", 8, 0x00000600},
	{"hdr_fifo_never_drains", 1, 0x00000000},
};

TEST_P(StuckFifo, TimesOutAfter100MsWithOneDumpPerDevice)
{
	const Stuck &s = GetParam();
	set(s.knob, "1");
	auto bytes = bytes_of(s.len, 0x2c);
	// The warning carries FIFOCTRL in the format hex() produces.
	const std::string warning = std::string(DEV) + "DSIM FIFO stuck (FIFOCTRL " + hex(s.fifoctrl) + ")";
	// Counts the lines that start a register dump.
	auto dumps = [&] {
		size_t n = 0;
		for (const auto &l : log_lines())
			n += l.rfind(std::string(DEV) + "[drm] stuck: TE ", 0) == 0;
		return n;
	};

	uint64_t t0 = now();
	EXPECT_EQ(mipi_dsi_dcs_write_buffer(panel_dsi(), bytes.data(), bytes.size()), -ETIMEDOUT);
	// The first timeout also prints the register dump, which takes 50 ms; what remains must be the
	// 100 ms FIFO wait, within 1 ms.
	uint64_t took = now() - t0 - 50'000'000; // the dump's own 50 ms
	EXPECT_GE(took, 100'000'000u);
	EXPECT_LT(took, 101'000'000u);
	EXPECT_EQ(log_count(warning), 1u);
	EXPECT_EQ(dumps(), 1u);
	bool dump_lines = false;
	for (const auto &l : log_lines())
		dump_lines |= l.rfind(std::string(DEV) + "[drm] stuck: decon+0200 08e80438 ", 0) == 0;
	EXPECT_TRUE(dump_lines);

	t0 = now();
	// The second stuck write warns again but prints no dump, so it takes under 101 ms.
	EXPECT_EQ(mipi_dsi_dcs_write_buffer(panel_dsi(), bytes.data(), bytes.size()), -ETIMEDOUT);
	EXPECT_LT(now() - t0, 101'000'000u) << "no second dump";
	EXPECT_EQ(dumps(), 1u);
	EXPECT_EQ(log_count(warning), 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, StuckFifo, ::testing::ValuesIn(stuck),
			 [](const auto &info) { return std::string(info.param.knob); });

TEST_F(DsiHost, StuckWarningsAreRateLimited)
{
	set("hdr_fifo_stuck_full", "1");
	u8 cmd = 0x2c;
	// Twelve stuck writes give only ten warnings; the rate limit drops the last two.
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(mipi_dsi_dcs_write_buffer(panel_dsi(), &cmd, 1), -ETIMEDOUT);
	EXPECT_EQ(log_count(std::string(DEV) + "DSIM FIFO stuck (FIFOCTRL 0x00000c00)"), 10u);
}

TEST_F(DsiHost, PanelDeviceCarriesItsDriversAttributesAndGoesWithTheHost)
{
	User user;
	EXPECT_EQ(user.read_file("/sys/bus/mipi-dsi/devices/19030000.decon.0/lanes"), "4\n");
	// No panel is registered for the card, so attaching defers the probe.
	EXPECT_EQ(mipi_dsi_attach(panel_dsi()), -EPROBE_DEFER) << "no panel registered for the card";
	// Removing the host module takes the panel device and its sysfs entry with it.
	ASSERT_EQ(rmmod("scanhost"), 0);
	EXPECT_EQ(panel_dsi(), nullptr) << "the panel driver was unbound";
	EXPECT_FALSE(user.exists("/sys/bus/mipi-dsi/devices/19030000.decon.0"));
}

} // namespace
} // namespace vesk::test
