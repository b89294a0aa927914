// modemkeeper's traffic: the channel devices against the modem's IPC rings,
// reassembly of downlink frames, the uplink rule and its mends.
#include "modemkeeper_fixture.h"

#include <linux/delay.h>
#include <linux/skbuff.h>
#include <linux/poll.h>

#include "printk/log.h"

namespace {

using namespace modemtest;

// The full read and write mask handed to poll; each test compares the subset the driver returns.
constexpr unsigned ALL = EPOLLIN | EPOLLRDNORM | EPOLLOUT | EPOLLWRNORM;

// Link numbers name the rings; ChannelWrites checks that a write on node n arrives on link n + 1,
// so ipc0, ipc1 and rfs0 sit on links 1, 2 and 3.
constexpr unsigned IPC0_LINK = 1, IPC1_LINK = 2, RFS0_LINK = 3;
// Channel bytes carried in frame headers; each selects one of the three device nodes.
constexpr uint8_t CH_IPC0 = 0xeb, CH_IPC1 = 0xec, CH_RFS0 = 0xf5;

// Deterministic bytes for exact comparisons, wrapping mod 256: seed 1 gives 1, 14, 27, …, and a
// different seed gives a different frame of the same length.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (uint8_t)(i * 13 + seed);
	return v;
}

class ModemTraffic : public Modemkeeper {
protected:
	// -1 marks a node that is not open; TearDown closes only non-negative descriptors, so a test
	// that closes one itself must reset it to -1.
	int ipc0 = -1, ipc1 = -1, rfs0 = -1;

	// Online with every channel open and INIT_END sent.
	void online(const std::vector<vesk::handset::KnobSetting> &knobs = {}, const std::string &args = "")
	{
		start(knobs, args);
		to_online();
		// O_NONBLOCK makes a read of an empty queue return -EAGAIN at once, which the emptiness
		// checks rely on.
		ipc0 = user.open("/dev/umts_ipc0", O_RDWR | O_NONBLOCK);
		ipc1 = user.open("/dev/umts_ipc1", O_RDWR | O_NONBLOCK);
		rfs0 = user.open("/dev/umts_rfs0", O_RDWR | O_NONBLOCK);
		ASSERT_GE(ipc0, 0);
		ASSERT_GE(ipc1, 0);
		ASSERT_GE(rfs0, 0);
	}
	void TearDown() override
	{
		// Channels are closed before the base teardown runs.
		for (int f : {ipc0, ipc1, rfs0})
			if (f >= 0)
				user.close(f);
		Modemkeeper::TearDown();
	}
	// The default count is above the largest payload of 262138 bytes, so one read takes any frame
	// whole. A failed read also returns an empty vector, so an error compares equal to a zero-byte
	// frame.
	std::vector<uint8_t> read_frame(int f, size_t count = 300000)
	{
		std::vector<uint8_t> b(count);
		long n = user.read(f, b.data(), count);
		if (n < 0)
			return {};
		b.resize((size_t)n);
		return b;
	}
	// A frame far larger than one pass: fed as the AP frees slots.
	void send_big(unsigned link, const std::vector<uint8_t> &frame)
	{
		// Chunks match the slot size of the link: 2048 bytes on the rfs0 link, 4096 on the others.
		size_t slot = link == RFS0_LINK ? 2048 : 4096, at = 0;
		while (at < frame.size()) {
			size_t n = std::min(slot, frame.size() - at);
			// dl_slot refuses a chunk when the ring is full; `at` then stays put, so the same
			// chunk is retried after the doorbell lets the AP drain the ring.
			if (!cp->dl_slot(link, std::vector<uint8_t>(frame.begin() + (long)at, frame.begin() + (long)(at + n)))) {
				doorbell(); // the ring is full: let the AP take what is there
				continue;
			}
			at += n;
		}
		// Rings the doorbell once more so the AP takes the chunks queued since the last one.
		doorbell();
	}
};

// One downlink frame, where its payload should appear, and the rx and dropped counters and log
// line expected afterwards.
struct ReassemblyCase {
	const char *name;
	unsigned link;
	std::vector<uint8_t> frame;
	int node;                     // 0 ipc0, 1 ipc1, 2 rfs0: where the payload shows
	std::vector<uint8_t> payload; // what a read returns (none: nothing queued)
	long rx, dropped;
	const char *log;
};

// Fixture for the Reassembly cases below: each case sends one frame and checks where it lands, the
// counters and the log.
class Reassembly : public ModemTraffic, public ::testing::WithParamInterface<ReassemblyCase> {};

TEST_P(Reassembly, FramesReachTheirChannel)
{
	const ReassemblyCase &c = GetParam();
	online();
	// Only the "largest" case passes this threshold; it is fed slot by slot as the ring empties.
	if (c.frame.size() > 30000) {
		send_big(c.link, c.frame);
	} else {
		ASSERT_TRUE(cp->dl_send(c.link, c.frame));
		doorbell();
	}
	int fds[3] = {ipc0, ipc1, rfs0};
	// An empty expected payload means no node may have anything queued: every read must give
	// -EAGAIN.
	if (c.payload.empty()) {
		for (int f : fds) {
			char b[8];
			EXPECT_EQ(user.read(f, b, sizeof(b)), -EAGAIN);
		}
	} else {
		EXPECT_EQ(read_frame(fds[c.node]), c.payload);
	}
	EXPECT_EQ(status_field("rx"), c.rx);
	EXPECT_EQ(status_field("dropped"), c.dropped);
	// A case with an empty log string skips the log check.
	if (*c.log) {
		EXPECT_TRUE(log_has(std::string("modemkeeper 17b00000.modem: ") + c.log)) << dmesg();
	}
	// The read index catches up with the write index whether the frame was delivered, dropped or
	// refused: no slot is left behind.
	EXPECT_EQ(cp->dl_rp(c.link), cp->dl_wp(c.link));
}

// Builds a frame from raw header bytes and a pattern payload, for headers that ipc_frame would not
// produce.
std::vector<uint8_t> with_header(std::vector<uint8_t> hdr, size_t payload)
{
	auto p = pattern(payload);
	hdr.insert(hdr.end(), p.begin(), p.end());
	return hdr;
}

// Refused headers (one_byte_too_large, low_configuration) log "bad frame" and count neither rx nor
// dropped. Frames that are accepted and then discarded (shorter_than_its_header,
// channel_without_device) count both. control_byte is delivered and logs its control byte.
INSTANTIATE_TEST_SUITE_P(
	Frames, Reassembly,
	::testing::Values(
		ReassemblyCase{"one_slot", IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(100)), 0, pattern(100), 1, 0, ""},
		ReassemblyCase{"three_slots", IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(10000)), 0, pattern(10000), 1,
			       0, ""},
		ReassemblyCase{"u32_length", IPC1_LINK, Modem::ipc_frame(CH_IPC1, pattern(5000), 0xfa), 1,
			       pattern(5000), 1, 0, ""},
		ReassemblyCase{"largest", RFS0_LINK, Modem::ipc_frame(CH_RFS0, pattern(262144 - 6), 0xfa), 2,
			       pattern(262144 - 6), 1, 0, ""},
		ReassemblyCase{"one_byte_too_large", RFS0_LINK, with_header({0xfa, CH_RFS0, 0x01, 0x00, 0x04, 0x00}, 4090),
			       0, {}, 0, 0, "ring 3 bad frame fa f5 01 00 04 00"},
		ReassemblyCase{"shorter_than_its_header", IPC0_LINK, {0xfa, CH_IPC0, 5, 0, 0, 0}, 0, {}, 1, 1, ""},
		ReassemblyCase{"control_byte", IPC0_LINK, Modem::ipc_frame(CH_IPC0, {1, 2, 3, 4, 5}, 0xfb, 0x42), 0,
			       {1, 2, 3, 4, 5}, 1, 0, "ch 235 multi-frame ctl 0x42"},
		ReassemblyCase{"low_configuration", IPC0_LINK, {0x12, CH_IPC0, 8, 0, 1, 2, 3, 4}, 0, {}, 0, 0,
			       "ring 1 bad frame 12 eb 08 00 01 02"},
		ReassemblyCase{"channel_without_device", 0, Modem::ipc_frame(0x23, pattern(10)), 0, {}, 1, 1, ""}),
	[](const auto &info) { return std::string(info.param.name); });

struct GarbageCase {
	const char *name;
	size_t hello; // the firmware's frame behind the garbage (0: none)
};

// Fixture for the FirmwareGarbage cases, one per size of the hello frame that follows the garbage
// slot.
class FirmwareGarbage : public ModemTraffic, public ::testing::WithParamInterface<GarbageCase> {};

// The firmware's first downlink after INIT_END starts with a slot whose header
// is garbage: that slot is dropped with one error, and what follows it on the
// ring still reaches the channel whole.
TEST_P(FirmwareGarbage, IsDroppedAndWhatFollowsArrives)
{
	const GarbageCase &c = GetParam();
	// These knobs make the simulated firmware send the garbage slot and, behind it, a hello of the
	// given size.
	start({{MODEM_NODE, "dl_bad_frame", "1"}, {MODEM_NODE, "hello_bytes", std::to_string(c.hello)}});
	// Booted through the firmware rather than to_online, so the firmware's own first downlink is
	// what the ring carries.
	boot_firmware();
	ipc0 = user.open("/dev/umts_ipc0", O_RDWR | O_NONBLOCK);
	rfs0 = user.open("/dev/umts_rfs0", O_RDWR | O_NONBLOCK);
	ASSERT_GE(ipc0, 0);
	ASSERT_GE(rfs0, 0);
	run_ms(1);
	ASSERT_EQ(status_field("init_end"), 1);

	// Every record mentioning "bad frame" is collected, so the check below proves there was
	// exactly one.
	std::vector<const vesk::LogRecord *> errs;
	for (const auto &r : vesk::log().records)
		if (r.text.find("bad frame") != std::string::npos)
			errs.push_back(&r);
	ASSERT_EQ(errs.size(), 1u) << dmesg();
	EXPECT_EQ(errs[0]->text, "modemkeeper 17b00000.modem: ring 1 bad frame 10 eb 08 00 01 02");
	// Level 3 is the printk error level, KERN_ERR.
	EXPECT_EQ(errs[0]->level, 3);

	// The garbage took one slot, the hello one per 4096 bytes: all consumed.
	uint32_t slots = 1 + (uint32_t)((c.hello ? c.hello + 4 : 0) + 4095) / 4096;
	EXPECT_EQ(cp->dl_wp(IPC0_LINK), slots);
	EXPECT_EQ(cp->dl_rp(IPC0_LINK), slots);
	if (c.hello) {
		// The firmware's hello uses i * 7 + 1, not pattern's formula.
		std::vector<uint8_t> hello(c.hello);
		for (size_t i = 0; i < hello.size(); i++)
			hello[i] = (uint8_t)(i * 7 + 1);
		EXPECT_EQ(read_frame(ipc0), hello);
	}
	char b[8];
	EXPECT_EQ(user.read(ipc0, b, sizeof(b)), -EAGAIN);
	// A slot without a frame header is no frame: neither received nor dropped.
	EXPECT_EQ(status_field("rx"), c.hello ? 1 : 0);
	EXPECT_EQ(status_field("dropped"), 0);

	// The link goes on carrying frames both ways.
	auto data = pattern(300, 4);
	// Echo is left on here, so the written frame comes back on the same channel within the 2 ms
	// run.
	ASSERT_EQ(user.write(ipc0, data.data(), data.size()), 300);
	run_ms(2);
	EXPECT_EQ(read_frame(ipc0), data);
	// Traffic after the garbage adds no further bad-frame errors.
	EXPECT_EQ(log_matching("bad frame").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Hellos, FirmwareGarbage,
			 ::testing::Values(GarbageCase{"three_slot_hello", 10000}, GarbageCase{"one_slot_hello", 100},
					   GarbageCase{"nothing_after", 0}),
			 [](const auto &info) { return std::string(info.param.name); });

// A zero-length frame is a real queue entry: the first read returns 0 and takes it, and the next
// finds the queue empty.
TEST_F(ModemTraffic, AnEmptyFrameReadsAsZeroBytes)
{
	online();
	ASSERT_TRUE(cp->dl_send(RFS0_LINK, Modem::ipc_frame(CH_RFS0, {})));
	doorbell();
	char b[8];
	EXPECT_EQ(user.read(rfs0, b, sizeof(b)), 0);
	EXPECT_EQ(user.read(rfs0, b, sizeof(b)), -EAGAIN);
}

// Only the first 4096 bytes of a 6000-byte frame come in the first pass; nothing is readable until
// a later doorbell brings the rest, so reassembly state survives between passes.
TEST_F(ModemTraffic, AFrameContinuesAcrossPasses)
{
	online();
	auto f = Modem::ipc_frame(CH_IPC0, pattern(6000));
	ASSERT_TRUE(cp->dl_slot(IPC0_LINK, std::vector<uint8_t>(f.begin(), f.begin() + 4096)));
	doorbell();
	EXPECT_EQ(user.read(ipc0, f.data(), 1), -EAGAIN);
	ASSERT_TRUE(cp->dl_slot(IPC0_LINK, std::vector<uint8_t>(f.begin() + 4096, f.end())));
	doorbell();
	EXPECT_EQ(read_frame(ipc0), pattern(6000));
}

TEST_F(ModemTraffic, AQueueTakesFramesUpTo1025)
{
	online();
	// Frames are sent in batches of 31 with a doorbell after each, so the ring drains between
	// batches.
	for (int sent = 0; sent < 1026;) {
		for (int i = 0; i < 31 && sent < 1026; i++, sent++)
			ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, {(uint8_t)sent, (uint8_t)(sent >> 8)})));
		doorbell();
	}
	EXPECT_EQ(status_field("rx"), 1026);
	EXPECT_EQ(status_field("dropped"), 1);
	int n = 0;
	uint8_t b[2];
	// The loop stops at the first read that does not return 2, here -EAGAIN once the queue is
	// empty.
	while (user.read(ipc0, b, 2) == 2)
		EXPECT_EQ(b[0] | b[1] << 8, n++);
	EXPECT_EQ(n, 1025);
}

// Large frames fill a queue long before 1025 of them: a reader that does not
// keep up holds at most 4 MiB of payload; the next frame is dropped and
// counted, and a read makes room again.
TEST_F(ModemTraffic, AQueueHoldsAtMostFourMebibytesOfPayload)
{
	online();
	const size_t payload = 262144 - 6; // the largest frame, u32 length
	// Seeds 0 to 16 make each of the 17 frames distinguishable.
	for (uint8_t i = 0; i < 17; i++)
		send_big(RFS0_LINK, Modem::ipc_frame(CH_RFS0, pattern(payload, i), 0xfa));
	EXPECT_EQ(status_field("rx"), 17);
	// 16 × 262138 = 4194208 bytes, 96 short of 4194304, so a 17th frame would pass the limit and
	// is dropped.
	EXPECT_EQ(status_field("dropped"), 1) << "16 such frames are 96 bytes short of 4 MiB";
	// Reading one frame frees room, so the frame with seed 17 is accepted and dropped stays at 1.
	EXPECT_EQ(read_frame(rfs0), pattern(payload, 0));
	send_big(RFS0_LINK, Modem::ipc_frame(CH_RFS0, pattern(payload, 17), 0xfa));
	EXPECT_EQ(status_field("dropped"), 1);
	// Seeds 1 to 15 follow in order, then 17; the dropped frame with seed 16 never appears.
	for (uint8_t i = 1; i < 16; i++)
		EXPECT_EQ(read_frame(rfs0), pattern(payload, i));
	EXPECT_EQ(read_frame(rfs0), pattern(payload, 17));
}

// A crash leaves half a frame in reassembly; the SBD built anew on the next
// init start forgets it, so the first frame of the new IPC is not appended to it.
TEST_F(ModemTraffic, ARebuiltSbdAbandonsAnUnfinishedFrame)
{
	online();
	auto f = Modem::ipc_frame(CH_IPC0, pattern(6000));
	// Half of a 6000-byte frame is left in reassembly when the crash comes.
	ASSERT_TRUE(cp->dl_slot(IPC0_LINK, std::vector<uint8_t>(f.begin(), f.begin() + 4096)));
	doorbell();
	crash_and_restart();
	ASSERT_EQ(ctl(CP_STATE), 2);
	// The restart leaves the read index of the ring at 0.
	EXPECT_EQ(cp->dl_rp(IPC0_LINK), 0u);
	// If the leftover half were kept, this frame would be appended to it and either fail to read
	// whole or log a bad frame.
	ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(100, 3))));
	doorbell();
	EXPECT_EQ(read_frame(ipc0), pattern(100, 3));
	char b[8];
	EXPECT_EQ(user.read(ipc0, b, sizeof(b)), -EAGAIN);
	EXPECT_EQ(status_field("rx"), 1);
	EXPECT_EQ(status_field("dropped"), 0);
	EXPECT_TRUE(log_matching("bad frame").empty()) << dmesg();
}

// The second slot of a 3000-byte rfs0 frame claims 3000 bytes, more than a 2048-byte slot holds;
// the half-built frame is abandoned and counted as dropped, and the next whole frame is delivered
// normally.
TEST_F(ModemTraffic, ABadSlotInsideAFrameAbandonsIt)
{
	online();
	auto f = Modem::ipc_frame(CH_RFS0, pattern(3000));
	ASSERT_TRUE(cp->dl_slot(RFS0_LINK, std::vector<uint8_t>(f.begin(), f.begin() + 2048)));
	ASSERT_TRUE(cp->dl_slot(RFS0_LINK, std::vector<uint8_t>(f.begin() + 2048, f.end()), 3000)); // size too big
	ASSERT_TRUE(cp->dl_send(RFS0_LINK, Modem::ipc_frame(CH_RFS0, pattern(20, 9))));
	doorbell();
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: ring 3 slot 1 bad len 3000"));
	EXPECT_EQ(read_frame(rfs0), pattern(20, 9));
	EXPECT_EQ(status_field("rx"), 1);
	EXPECT_EQ(status_field("dropped"), 1);
}

struct BadSlotCase {
	const char *name;
	// Each case overrides one field of the slot entry and passes -1 for the other.
	int64_t size, addr;
	const char *log;
};

// Fixture for the BadSlots cases, each with one field of the slot entry made unacceptable.
class BadSlots : public ModemTraffic, public ::testing::WithParamInterface<BadSlotCase> {};

// A slot the AP must not take: skipped, its read index advanced, the next taken.
TEST_P(BadSlots, AreSkipped)
{
	const BadSlotCase &c = GetParam();
	online();
	// The bad slot comes first and a good frame follows it; rp reaching 2 shows both slots were
	// consumed.
	ASSERT_TRUE(cp->dl_slot(IPC1_LINK, Modem::ipc_frame(CH_IPC1, pattern(8)), c.size, c.addr));
	ASSERT_TRUE(cp->dl_send(IPC1_LINK, Modem::ipc_frame(CH_IPC1, pattern(8, 5))));
	doorbell();
	EXPECT_TRUE(log_has(std::string("modemkeeper 17b00000.modem: ") + c.log)) << dmesg();
	EXPECT_EQ(read_frame(ipc1), pattern(8, 5));
	EXPECT_EQ(cp->dl_rp(IPC1_LINK), 2u);
}

// In both address cases the log names the slot's length, 12, though the address is what is wrong.
INSTANTIATE_TEST_SUITE_P(Slots, BadSlots,
			 ::testing::Values(BadSlotCase{"longer_than_its_buffer", 4097, -1, "ring 2 slot 0 bad len 4097"},
					   BadSlotCase{"past_the_window", -1, 0x4ffffc, "ring 2 slot 0 bad len 12"},
					   BadSlotCase{"address_that_wraps", -1, 0xfffff800, "ring 2 slot 0 bad len 12"}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModemTraffic, ADirtyDownlinkRingIsLeftAlone)
{
	online();
	ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(8))));
	// false selects the read index, as the dl_rp check shows; rp 32 lies past wp 1.
	cp->set_dl_index(IPC0_LINK, false, 32);
	doorbell();
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: ring 1 DL dirty rp 32 wp 1"));
	// The AP leaves the index where it found it and delivers nothing from that ring.
	EXPECT_EQ(cp->dl_rp(IPC0_LINK), 32u);
	EXPECT_EQ(status_field("rx"), 0);
	// The other rings are still served.
	ASSERT_TRUE(cp->dl_send(RFS0_LINK, Modem::ipc_frame(CH_RFS0, pattern(8))));
	doorbell();
	EXPECT_EQ(read_frame(rfs0), pattern(8));
}

TEST_F(ModemTraffic, DoorbellsBeforeTheSbdDoNothing)
{
	// Only booting, so no SBD exists yet when the modem rings.
	start();
	to_booting();
	cp->doorbell();
	run_ms(1);
	EXPECT_EQ(status_field("rx"), 0);
	EXPECT_EQ(status_field("count"), 1);
}

struct WriteCase {
	const char *name;
	int node;
	size_t count;
	long result;
};

class ChannelWrites : public ModemTraffic, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ChannelWrites, FitTheLinksSlot)
{
	const WriteCase &c = GetParam();
	// Echo off, so each written frame stays on the uplink and can be inspected there.
	online({{MODEM_NODE, "echo", "0"}});
	int fds[3] = {ipc0, ipc1, rfs0};
	auto data = pattern(c.count);
	EXPECT_EQ(user.write(fds[c.node], data.data(), c.count), c.result);
	run_ms(1);
	if (c.result > 0) {
		ASSERT_EQ(cp->ul_frames().size(), 1u);
		// ul_frames records each uplink frame with its link, which must be node + 1.
		EXPECT_EQ(cp->ul_frames()[0].link, (unsigned)c.node + 1);
		EXPECT_EQ(cp->ul_frames()[0].payload, data);
		// A successful write ends with message 0x81 to the modem.
		EXPECT_EQ(cp->messages().back(), 0x81u);
	} else {
		EXPECT_TRUE(cp->ul_frames().empty());
	}
}

// Writes may be 4 bytes shorter than the link's slot (4092 of 4096, 2044 of 2048); one byte more
// is -EMSGSIZE, and an empty write returns 0 and sends nothing.
INSTANTIATE_TEST_SUITE_P(Sizes, ChannelWrites,
			 ::testing::Values(WriteCase{"ipc0_4092", 0, 4092, 4092}, WriteCase{"ipc0_4093", 0, 4093, -EMSGSIZE},
					   WriteCase{"ipc1_4092", 1, 4092, 4092}, WriteCase{"rfs0_2044", 2, 2044, 2044},
					   WriteCase{"rfs0_2045", 2, 2045, -EMSGSIZE}, WriteCase{"empty", 0, 0, 0}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModemTraffic, WritesNeedTheModemOnline)
{
	start();
	int f = user.open("/dev/umts_ipc0", O_RDWR);
	// Before online even an empty write is refused.
	EXPECT_EQ(user.write(f, "", 0), -EPERM);
	EXPECT_EQ(user.write(f, "x", 1), -EPERM);
	to_online();
	EXPECT_EQ(user.write(f, "", 0), 0);
	cp->send_cmd(9);
	run_ms(1);
	// send_cmd(9) takes the modem out of online, and writes are refused again.
	EXPECT_EQ(user.write(f, "x", 1), -EPERM);
	user.close(f);
}

TEST_F(ModemTraffic, AFullRingRefusesWithoutWaiting)
{
	// The stall stops the modem from taking uplink slots for 100 ms.
	online({{MODEM_NODE, "ul_stall_ms", "100"}});
	int f = user.open("/dev/umts_ipc1", O_RDWR); // blocking: it still does not wait
	for (int i = 0; i < 15; i++)
		ASSERT_EQ(user.write(f, "abcd", 4), 4) << i;
	// The 16th write finds the ring full and fails with -EAGAIN even on this blocking descriptor.
	EXPECT_EQ(user.write(f, "abcd", 4), -EAGAIN);
	run_ms(100);
	EXPECT_EQ(cp->ul_frames().size(), 15u);
	// Once the stall ends and the 15 frames are taken, writing works again.
	EXPECT_EQ(user.write(f, "abcd", 4), 4);
	user.close(f);
}

TEST_F(ModemTraffic, ADirtyUplinkRingGivesEIO)
{
	online();
	// false selects the write index, set to 16; the write is refused with -EIO and wp stays 0.
	cp->set_ul_index(RFS0_LINK, false, 16);
	EXPECT_EQ(user.write(rfs0, "abcd", 4), -EIO);
	EXPECT_EQ(cp->ul_wp(RFS0_LINK), 0u);
}

// An address entry is shared memory: one that points outside the window
// must not make the AP write there.
TEST_F(ModemTraffic, AnUplinkAddressOutsideTheWindowIsRefused)
{
	online();
	for (uint32_t bad : {0xfffff800u, 0x4ff001u}) {
		uint32_t entry = mem32(SBD + 0x80c + 16 * IPC0_LINK + 4); // the address array of link 1 uplink
		uint32_t wp = cp->ul_wp(IPC0_LINK);
		// The address entry for the next uplink slot is replaced with the bad value; the write
		// must fail without moving wp.
		set_mem32(SBD + entry + 4 * wp, bad);
		auto data = pattern(4092);
		EXPECT_EQ(user.write(ipc0, data.data(), data.size()), -EIO);
		EXPECT_EQ(cp->ul_wp(IPC0_LINK), wp);
		// The entry is restored to its home address before the next bad value or the final write.
		set_mem32(SBD + entry + 4 * wp, (uint32_t)cp->sbd_home(IPC0_LINK, 0, wp));
	}
	// This word within the range of the second bad address stays zero, so the refused write stored
	// nothing there.
	EXPECT_EQ(mem32(SBD + 0x4ff004), 0u);
	EXPECT_EQ(user.write(ipc0, "ok", 2), 2);
}

TEST_F(ModemTraffic, EchoedFramesComeBack)
{
	online();
	// With the default echo, an uplink frame returns on the same channel.
	auto data = pattern(4092, 3);
	ASSERT_EQ(user.write(ipc1, data.data(), data.size()), 4092);
	run_ms(2);
	EXPECT_EQ(read_frame(ipc1), data);
}

TEST_F(ModemTraffic, AShortReadTakesTheWholeFrameAndWarns)
{
	online();
	ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(10))));
	ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(4, 7))));
	doorbell();
	auto ten = pattern(10);
	// A 3-byte read returns the first 3 bytes and discards the rest of the 10-byte frame with a
	// warning; the next read gets the next frame.
	EXPECT_EQ(read_frame(ipc0, 3), std::vector<uint8_t>(ten.begin(), ten.begin() + 3));
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: ch 235: read 3 of 10 bytes"));
	EXPECT_EQ(read_frame(ipc0), pattern(4, 7));
}

TEST_F(ModemTraffic, ABlockingReadWaitsForAFrame)
{
	online();
	int f = user.open("/dev/umts_ipc1", O_RDWR);
	// The frame arrives 50 ms in, so the blocking read must wait at least that long (50,000,000 ns
	// on ktime).
	modem_at(50, [this] {
		cp->dl_send(IPC1_LINK, Modem::ipc_frame(CH_IPC1, pattern(6)));
		cp->doorbell();
	});
	uint64_t t0 = ktime_get();
	EXPECT_EQ(read_frame(f), pattern(6));
	EXPECT_GE(ktime_get() - t0, 50000000ull);
	user.close(f);
}

TEST_F(ModemTraffic, ACrashEndsABlockedReadAfterTheQueue)
{
	online();
	int f = user.open("/dev/umts_ipc1", O_RDWR);
	// send_cmd(7) at 20 ms brings the crash that should end the blocked read with -EIO.
	modem_at(20, [this] { cp->send_cmd(7); });
	// A reader the crash never woke is cut short after a second.
	task_struct *self = vesk::sched().current();
	// A safety signal after one second, so a read the crash fails to wake returns instead of
	// hanging the test.
	uint64_t watchdog = vesk::sched().add_event(vesk::sched().now() + 1000000000ull, vesk::EventClass::Hardware,
						    [self] { vesk::sched().signal(self); });
	char b[8];
	EXPECT_EQ(user.read(f, b, sizeof(b)), -EIO);
	// The pending signal is cleared and the event cancelled so neither outlasts this test.
	self->sigpending = false;
	vesk::sched().cancel_event(watchdog);
	user.close(f);
}

TEST_F(ModemTraffic, FramesQueuedBeforeACrashStayReadable)
{
	online();
	ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(5))));
	doorbell();
	cp->send_cmd(9);
	run_ms(1);
	// After the crash a queued frame still shows as readable next to EPOLLERR | EPOLLHUP, but
	// writes are no longer offered.
	EXPECT_EQ(user.poll(ipc0, ALL, 0), (long)(EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLHUP));
	EXPECT_EQ(read_frame(ipc0), pattern(5));
	char b[8];
	// Once the queue is empty, reads fail with -EIO and poll drops EPOLLIN.
	EXPECT_EQ(user.read(ipc0, b, sizeof(b)), -EIO);
	EXPECT_EQ(user.poll(ipc0, ALL, 0), (long)(EPOLLERR | EPOLLHUP));
}

TEST_F(ModemTraffic, PollFollowsTheState)
{
	start();
	int f = user.open("/dev/umts_ipc0", O_RDWR | O_NONBLOCK);
	// Before online nothing at all is reported.
	EXPECT_EQ(user.poll(f, ALL, 0), 0);
	to_online();
	EXPECT_EQ(user.poll(f, ALL, 0), (long)(EPOLLOUT | EPOLLWRNORM));
	ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(5))));
	doorbell();
	EXPECT_EQ(user.poll(f, ALL, 0), (long)(EPOLLIN | EPOLLRDNORM | EPOLLOUT | EPOLLWRNORM));
	user.close(f);
}

TEST_F(ModemTraffic, APollerWakesOnAFrame)
{
	online();
	modem_at(30, [this] {
		cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(5)));
		cp->doorbell();
	});
	// The 1000 ms timeout is far beyond the 30 ms at which the frame arrives, so the poll must be
	// woken.
	EXPECT_EQ(user.poll(ipc0, EPOLLIN | EPOLLRDNORM, 1000), (long)(EPOLLIN | EPOLLRDNORM));
}

TEST_F(ModemTraffic, TheFirstOpenDiscardsAndTheLastCloseEmpties)
{
	online();
	ASSERT_TRUE(cp->dl_send(IPC1_LINK, Modem::ipc_frame(CH_IPC1, pattern(5))));
	doorbell();
	int second = user.open("/dev/umts_ipc1", O_RDWR | O_NONBLOCK);
	// Both openers read from one queue, so the frame queued before the second open reaches it.
	EXPECT_EQ(read_frame(second), pattern(5)); // openers share one queue
	ASSERT_TRUE(cp->dl_send(IPC1_LINK, Modem::ipc_frame(CH_IPC1, pattern(6))));
	doorbell();
	user.close(second);
	user.close(ipc1);
	ipc1 = user.open("/dev/umts_ipc1", O_RDWR | O_NONBLOCK);
	char b[8];
	// The frame queued before the last close is gone after reopening.
	EXPECT_EQ(user.read(ipc1, b, sizeof(b)), -EAGAIN);
	// Nobody open: frames are dropped.
	user.close(ipc1);
	// Reset so TearDown does not close this descriptor a second time.
	ipc1 = -1;
	ASSERT_TRUE(cp->dl_send(IPC1_LINK, Modem::ipc_frame(CH_IPC1, pattern(6))));
	doorbell();
	// With no opener left, the frame is counted as dropped.
	EXPECT_EQ(status_field("dropped"), 1);
}

TEST_F(ModemTraffic, UnbindWakesABlockedReaderWithENODEV)
{
	online();
	int f = user.open("/dev/umts_ipc0", O_RDWR);
	ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(5))));
	doorbell();
	ASSERT_EQ(read_frame(f), pattern(5));
	// A separate kthread unbinds the device 10 ms later, while the read below is blocked.
	kthread_run(
		[](void *) {
			msleep(10);
			vesk::User u;
			return u.write_file("/sys/bus/platform/drivers/modemkeeper/unbind", "17b00000.modem");
		},
		nullptr, "unbinder");
	char b[8];
	// The blocked reader is woken with -ENODEV, and poll then reports only error and hangup.
	EXPECT_EQ(user.read(f, b, sizeof(b)), -ENODEV);
	EXPECT_EQ(user.poll(f, EPOLLIN, 0), (long)(EPOLLERR | EPOLLHUP));
	user.close(f);
}

TEST_F(ModemTraffic, QueuedFramesGoWithTheModuleAndLeaveNoBuffer)
{
	online();
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(cp->dl_send(IPC0_LINK, Modem::ipc_frame(CH_IPC0, pattern(5))));
	auto f = Modem::ipc_frame(CH_RFS0, pattern(3000));
	// Half an rfs0 frame is left in reassembly along with the three queued ipc0 frames.
	ASSERT_TRUE(cp->dl_slot(RFS0_LINK, std::vector<uint8_t>(f.begin(), f.begin() + 2048))); // half a frame
	doorbell();
	for (int f2 : {ipc0, ipc1, rfs0})
		user.close(f2);
	ipc0 = ipc1 = rfs0 = -1;
	// The fixture's own fd is closed too, and reset so teardown skips it.
	user.close(fd);
	fd = -1;
	ASSERT_EQ(vesk::rmmod("modemkeeper"), 0);
	// Unloading must leave no work item running at exit and no socket buffer, whether queued or
	// half reassembled.
	EXPECT_TRUE(take_bugs("work-at-exit").empty());
	EXPECT_EQ(vesk_skbs_alive(), 0u);
}

} // namespace
