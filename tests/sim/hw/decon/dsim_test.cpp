// The DSI master: packets from its FIFOs reach the panel byte for byte at the
// link's pace, FIFOCTRL tells the driver where they are, misuse is reported.
#include "display_rig.h"

namespace vesk::hw::test {
namespace {

// Masking the trigger keeps frames off the link, so only the packets each test queues are sent.
class DsimLink : public DisplayRig {
protected:
	DsimLink() { set("trigger_masked", "1"); } // no frames in the way

	MmioDevice &dsim() { return decon.dsim().regs(); }
	// Gives deterministic payload bytes of any length. Byte 0 is 0x2C and each following byte adds
	// 37 modulo 256, so byte 1 is 0x51.
	static std::vector<uint8_t> bytes(size_t n)
	{
		std::vector<uint8_t> b(n);
		for (size_t i = 0; i < n; i++)
			b[i] = uint8_t(0x2c + i * 37); // 2Ch: memory write, no key needed
		return b;
	}
};

TEST_F(DsimLink, LongPacketDrainsAtTheLinkRateAndArrivesByteExact)
{
	// 497 bytes take 125 words: 124 full words plus one holding a single byte.
	const std::vector<uint8_t> cmd = bytes(497);
	EXPECT_EQ(fifoctrl(), Dsim::FIFOCTRL_HDR_EMPTY);
	// Packs the bytes little-endian, four to a word.
	for (size_t i = 0; i < cmd.size(); i += 4) {
		uint32_t w = 0;
		for (size_t b = 0; b < 4 && i + b < cmd.size(); b++)
			w |= uint32_t(cmd[i + b]) << (8 * b);
		// Only the last word has i + 4 past the end, so it gets 0xAB in its unused top byte. The
		// word count in the header makes the model drop that byte.
		wr(dsim(), Dsim::DSIM_PAYLOAD_FIFO, w | (i + 4 > cmd.size() ? 0xab000000u : 0));
	}
	EXPECT_EQ(decon.dsim().payload_words_queued(), 125u) << "a 497-byte payload fits";
	// FIFOCTRL still reads header-empty, because a packet is only started by its header.
	EXPECT_EQ(fifoctrl(), Dsim::FIFOCTRL_HDR_EMPTY) << "payload alone sends nothing";
	uint64_t t0 = clock.now_ns();
	// The word count 497 sits in bits 8 and up, and the data type sits in the low byte.
	wr(dsim(), Dsim::DSIM_HDR_FIFO,
	   0xee000000 | 497 << 8 | dsi::DCS_LONG_WRITE); // the ECC byte is ignored
	// While the packet is on the link, FIFOCTRL reads 0.
	EXPECT_EQ(fifoctrl(), 0u);

	// 4 header + 497 payload + 2 checksum bytes at 600 MB/s, plus HS entry and exit.
	const uint64_t on_wire = 500 + 839;
	// 503 bytes at 600 MB/s take 838.3 ns, counted as 839; the 500 is HS entry and exit. packet_ns
	// must agree with the timing the run below observes.
	EXPECT_EQ(Dsim::packet_ns(DsiPacket{dsi::DCS_LONG_WRITE, 0xf1, 0x01, cmd}), on_wire);
	// One nanosecond short, the packet has neither arrived nor freed the header FIFO.
	clock.run_until(t0 + on_wire - 1);
	EXPECT_EQ(fifoctrl(), 0u);
	EXPECT_TRUE(panel.commands().empty());
	clock.run_until(t0 + on_wire);
	EXPECT_EQ(fifoctrl(), Dsim::FIFOCTRL_HDR_EMPTY);
	EXPECT_EQ(panel.commands(), (std::vector<std::vector<uint8_t>>{cmd}))
		<< "padding dropped by word count";
	EXPECT_TRUE(checker.empty());
}

TEST_F(DsimLink, WritesOfEveryLengthArriveAsSent)
{
	// send_dcs sends lengths 1 and 2 as short writes and longer ones through the payload FIFO.
	// This list covers last words that are partly filled (3, 5, 497 bytes) and fully filled (4, 8,
	// 496 bytes).
	const std::vector<std::vector<uint8_t>> cmds = {
		{0x28}, {0x35, 0x00}, bytes(3), bytes(4), bytes(5), bytes(8), bytes(496), bytes(497),
	};
	dcs_writes(cmds);
	EXPECT_EQ(panel.commands(), cmds);
	// Each command goes out as exactly one packet.
	EXPECT_EQ(decon.dsim().packets_sent(), cmds.size());
	EXPECT_TRUE(checker.empty());
}

TEST_F(DsimLink, GenericShortWritesCarryTheirParameters)
{
	// Each header carries 0x1234 in bits 8 and up. The panel keeps as many parameter bytes as the
	// type holds, low byte first: none, then 34, then 34 12.
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::GENERIC_SHORT_WRITE_0 | 0x1234 << 8);
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::GENERIC_SHORT_WRITE_1 | 0x1234 << 8);
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::GENERIC_SHORT_WRITE_2 | 0x1234 << 8);
	// A long write with word count 0 arrives as an empty command.
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::GENERIC_LONG_WRITE); // no payload
	drain();
	EXPECT_EQ(panel.commands(), (std::vector<std::vector<uint8_t>>{{}, {0x34}, {0x34, 0x12}, {}}));
	EXPECT_TRUE(checker.empty());
}

TEST_F(DsimLink, QueuedPacketsGoOutOneAfterAnother)
{
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::DCS_SHORT_WRITE_0 | 0x28 << 8);
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::DCS_SHORT_WRITE_0 | 0x10 << 8);
	EXPECT_EQ(decon.dsim().headers_queued(), 2u);
	// PACKET_OVERHEAD_NS + 7 covers one short packet, so exactly one has arrived and the second is
	// still on its way.
	clock.run_for(Dsim::PACKET_OVERHEAD_NS + 7);
	EXPECT_EQ(panel.commands().size(), 1u);
	EXPECT_EQ(fifoctrl(), 0u) << "one still queued";
	clock.run_for(Dsim::PACKET_OVERHEAD_NS + 7);
	EXPECT_EQ(fifoctrl(), Dsim::FIFOCTRL_HDR_EMPTY);
	// The second command, 0x10, put the panel to sleep, which shows it too arrived.
	EXPECT_TRUE(panel.asleep());
}

struct PortReadCase {
	uint32_t offset;
	const char *report;
};

TEST_F(DsimLink, ReadingAFifoPortIsReported)
{
	static const PortReadCase cases[] = {
		{Dsim::DSIM_HDR_FIFO, "read of write-only register DSIM_HDR_FIFO"},
		{Dsim::DSIM_PAYLOAD_FIFO, "read of write-only register DSIM_PAYLOAD_FIFO"},
		{Dsim::DSIM_RX_FIFO, "read of DSIM_RX_FIFO with no read request sent"},
	};
	for (const auto &c : cases) {
		// Each bad read returns 0 and logs one violation; take() empties the checker before the
		// next case.
		EXPECT_EQ(rd(dsim(), c.offset), 0u);
		EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{{"dsim", c.report}}));
	}
	// Word offsets 0x58, 0x5C and 0x60 are left out. Every other word in the first 0x100 bytes
	// must read without a report.
	for (uint32_t off = 0; off < 0x100; off += 4)
		if (off < 0x58 || off > 0x60)
			(void)rd(dsim(), off);
	EXPECT_TRUE(checker.empty()) << "the rest of the block reads without complaint";
}

TEST_F(DsimLink, PayloadFifoOverflowIsReported)
{
	set("hdr_fifo_never_drains", "1");
	// No header ever leaves, so payload words stay queued. FULL must stay clear until the last
	// slot is filled.
	for (size_t i = 0; i < Dsim::PAYLOAD_FIFO_WORDS; i++) {
		EXPECT_EQ(fifoctrl() & Dsim::FIFOCTRL_PAYLOAD_FULL, 0u);
		wr(dsim(), Dsim::DSIM_PAYLOAD_FIFO, uint32_t(i));
	}
	// HDR_EMPTY is still set because no header was written.
	EXPECT_EQ(fifoctrl(), Dsim::FIFOCTRL_HDR_EMPTY | Dsim::FIFOCTRL_PAYLOAD_FULL);
	wr(dsim(), Dsim::DSIM_PAYLOAD_FIFO, 0x1234);
	EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{
					  {"dsim", "payload FIFO overflow: 0x00001234 written while full"}}));
}

TEST_F(DsimLink, HeaderFifoOverflowIsReported)
{
	set("hdr_fifo_never_drains", "1");
	// Fills every header slot while nothing drains.
	for (size_t i = 0; i < Dsim::HDR_FIFO_ENTRIES; i++)
		wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::DCS_SHORT_WRITE_0 | 0x29 << 8);
	EXPECT_EQ(fifoctrl(), Dsim::FIFOCTRL_HDR_FULL);
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::DCS_SHORT_WRITE_0 | 0x28 << 8);
	// The report quotes the header word as written: 0x28 in bits 8 and up, with the short-write
	// type in the low byte.
	EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{
					  {"dsim", "header FIFO overflow: 0x00002805 written while full"}}));
	set("hdr_fifo_never_drains", "0");
	// Once draining is allowed the queued packets go out. The overflowing write was never queued,
	// so exactly HDR_FIFO_ENTRIES packets arrive.
	drain();
	EXPECT_EQ(panel.commands().size(), Dsim::HDR_FIFO_ENTRIES);
}

// The link stalls once the set number of packets has gone out: what is
// queued after stays queued until the stall is lifted.
TEST_F(DsimLink, LinkStallsAfterTheSetNumberOfPackets)
{
	set("link_stalls_after", "3");
	// Queues the five short writes 0x20 to 0x24, giving each 100 µs to go out.
	for (uint8_t cmd = 0x20; cmd < 0x25; cmd++) {
		wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::DCS_SHORT_WRITE_0 | cmd << 8);
		clock.run_for(100'000);
	}
	// Only the first three, 0x20 to 0x22, get through before the stall.
	ASSERT_EQ(panel.commands().size(), 3u);
	EXPECT_EQ(panel.commands().back(), std::vector<uint8_t>{0x22});
	EXPECT_EQ(fifoctrl() & Dsim::FIFOCTRL_HDR_EMPTY, 0u);
	set("link_stalls_after", "-1");
	// Setting the knob to -1 lifts the stall, and the two queued packets follow.
	drain();
	EXPECT_EQ(panel.commands().size(), 5u);

	// 0: at once
	set("link_stalls_after", "0");
	// With the knob at 0 the very next packet stalls.
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::DCS_SHORT_WRITE_0 | 0x29 << 8);
	clock.run_for(100'000);
	EXPECT_EQ(panel.commands().size(), 5u);
	set("link_stalls_after", "-1");
	drain();
	EXPECT_EQ(panel.commands().size(), 6u);
	EXPECT_TRUE(checker.empty());
}

TEST_F(DsimLink, HeaderBeforeItsPayloadIsReported)
{
	wr(dsim(), Dsim::DSIM_PAYLOAD_FIFO, 0x000000b1);
	// Only one word (4 bytes) is queued, but the header claims 7, so writing the header is
	// reported.
	wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::DCS_LONG_WRITE | 7 << 8);
	EXPECT_EQ(checker.take(), (std::vector<ProtocolViolation>{
					  {"dsim", "long packet of 7 bytes with 4 payload bytes queued"}}));
}

struct FifoFaultCase {
	const char *knob;
	uint32_t idle;  // FIFOCTRL with nothing queued
	uint32_t after; // FIFOCTRL long after one short packet
	// How many commands reach the panel by the first FIFOCTRL check.
	size_t delivered;
};

TEST_F(DsimLink, FifoFaultsShowInFifoctrl)
{
	// When the header FIFO is stuck full, the guard below skips the write, so nothing is
	// delivered. A stuck-full payload FIFO does not block a short packet, so it arrives. When
	// headers never drain, FIFOCTRL reads 0 with the packet still queued.
	static const FifoFaultCase cases[] = {
		{"hdr_fifo_stuck_full", Dsim::FIFOCTRL_HDR_EMPTY | Dsim::FIFOCTRL_HDR_FULL,
		 Dsim::FIFOCTRL_HDR_EMPTY | Dsim::FIFOCTRL_HDR_FULL, 0},
		{"payload_fifo_stuck_full", Dsim::FIFOCTRL_HDR_EMPTY | Dsim::FIFOCTRL_PAYLOAD_FULL,
		 Dsim::FIFOCTRL_HDR_EMPTY | Dsim::FIFOCTRL_PAYLOAD_FULL, 1},
		{"hdr_fifo_never_drains", Dsim::FIFOCTRL_HDR_EMPTY, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.knob);
		set(c.knob, "1");
		// The panel keeps commands from earlier cases, so they are cleared before counting.
		panel.clear_commands();
		EXPECT_EQ(fifoctrl(), c.idle);
		// A driver that checks bit 11 first does not write while it is set.
		if (!(fifoctrl() & Dsim::FIFOCTRL_HDR_FULL))
			wr(dsim(), Dsim::DSIM_HDR_FIFO, dsi::DCS_SHORT_WRITE_0 | 0x29 << 8);
		// 100 ms is far more than one short packet needs.
		clock.run_for(100'000'000);
		EXPECT_EQ(fifoctrl(), c.after);
		EXPECT_EQ(panel.commands().size(), c.delivered);
		set(c.knob, "0");
		clock.run_for(1'000'000);
		EXPECT_EQ(fifoctrl(), Dsim::FIFOCTRL_HDR_EMPTY) << "the queue drains once the fault is gone";
	}
	EXPECT_TRUE(checker.empty());
}

} // namespace
} // namespace vesk::hw::test
