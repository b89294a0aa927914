// modemkeeper: the loader's control commands and boot channel, the modem's
// commands through the mailbox, its sleep notices and the status line.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kthread.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/ktime.h>
#include <linux/timekeeping.h>

#include "boot.h"
#include "core/sched.h"
#include "kernel_fixture.h"
#include "machine.h"
#include "mm/phys_space.h"
#include "printk/dyndbg.h"
#include "printk/log.h"
#include "fs/user.h"
#include "handset_fixture.h"
#include "mm/phys_space.h"
#include "modem/modem.h"
#include "module/loader.h"
#include "pmu/pmu.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "modemkeeper_fixture.h"
#include "mm/failslab.h"
#include "seed_sweep.h"

namespace {

using namespace modemtest;

TEST_F(Modemkeeper, AFreshDeviceShowsAStoppedModem)
{
	start();
	// A fresh device shows every field at 0, in this fixed order; status_field finds a field by "
	// name " inside this line.
	EXPECT_EQ(status(), "state 0 pmu 0 mem_ok 0 ap_status 0x00000000 cp_status 0x00000000 msg 0x0000 count 0 "
			    "sbd 0 ipc 0 init_end 0 rx 0 dropped 0\n");
	// The carve-out base and size match MEM and MEM_SIZE in the fixture.
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP carve-out 0x00000000f2000000 + 0xb800000, PMU says off"));
	// The probe creates all five misc nodes.
	for (const char *node : {"/dev/umts_boot0", "/dev/umts_atbridge", "/dev/umts_ipc0", "/dev/umts_ipc1",
				 "/dev/umts_rfs0"})
		EXPECT_TRUE(user.exists(node)) << node;
	// The probe sets the mailbox mask word to 0xfefa0000.
	EXPECT_EQ(cp->mbox(Modem::MASK), 0xfefa0000u);
	EXPECT_EQ(ctl(CP_STATE), 0);
	// A command number the driver does not know gives -ENOTTY.
	EXPECT_EQ(ctl(0x6f99), -ENOTTY);
}

TEST_F(Modemkeeper, ABootloaderRunningModemIsReported)
{
	// The cp_running knob makes the PMU report a running modem at probe time.
	start({{PMU_NODE, "cp_running", "1"}});
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP carve-out 0x00000000f2000000 + 0xb800000, PMU says running"));
	// The first 14 characters cover "state 0 pmu 1 ": the PMU field reads 1 while the driver's own
	// state stays 0.
	EXPECT_EQ(status().substr(0, 14), "state 0 pmu 1 ");
}

TEST_F(Modemkeeper, ModemOnClearsTheWordsAndSetsTheConfiguration)
{
	start();
	cp->send(0x41); // a stale word from the last run
	// The run lets the interrupt for the stale word be handled before CP_ON clears it.
	run_ms(1);
	EXPECT_EQ(ctl(CP_ON), 0);
	EXPECT_EQ(cp->mbox(Modem::CP2AP_MSG), 0u);
	// CP_ON sets AP_STATUS to 0x00446a20; download start later adds bit 1, giving 0x00446a22.
	EXPECT_EQ(cp->mbox(Modem::AP_STATUS), 0x00446a20u);
	EXPECT_EQ(cp->ap2cp_cfg(), 1u);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: ap_status 0x00446a20"));
}

TEST_F(Modemkeeper, AStuckConfigurationFailsModemOn)
{
	// With this knob the modem model's AP2CP_CFG register never takes the written value.
	start({{MODEM_NODE, "ap2cp_cfg_stuck", "1"}});
	EXPECT_EQ(ctl(CP_ON), -EIO);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: AP2CP_CFG did not take"));
}

struct SecurityCase {
	const char *name;
	// Settings for the modem and PMU models.
	std::vector<vesk::handset::KnobSetting> knobs;
	// Mode passed to the security request.
	uint32_t mode;
	// Whether a mode 2 grant is made first.
	bool granted_before;
	// Expected return value of the request.
	long result;
	// Whether the status line must show mem_ok 1 afterwards.
	bool mem_ok;
};

class ModemkeeperSecurity : public Modemkeeper, public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(ModemkeeperSecurity, AnswersDecideTheResult)
{
	const SecurityCase &c = GetParam();
	start(c.knobs);
	if (c.granted_before) {
		ASSERT_EQ(security(2), 0);
	}
	// Every case sends the same two arguments, 0x1000 and 0x2000; only the mode and the models'
	// answers vary.
	EXPECT_EQ(security(c.mode, 0x1000, 0x2000), c.result);
	EXPECT_EQ(status().find("mem_ok 1") != std::string::npos, c.mem_ok);
}

// Only mode 2 sets mem_ok. Mode 7 succeeds without granting. Three busy answers still succeed
// while 5000 give -EIO. A PMU whose modem never runs or never becomes ready gives -ETIMEDOUT.
INSTANTIATE_TEST_SUITE_P(
	Answers, ModemkeeperSecurity,
	::testing::Values(
		SecurityCase{"grant", {}, 2, false, 0, true},
		SecurityCase{"grant_again_answers_11", {}, 2, true, 0, true},
		SecurityCase{"answer_11_fails_mode_0", {{MODEM_NODE, "answer", "11"}}, 0, false, -EIO, false},
		SecurityCase{"busy_then_done", {{MODEM_NODE, "busy_answers", "3"}}, 2, false, 0, true},
		SecurityCase{"endless_busy", {{MODEM_NODE, "busy_answers", "5000"}}, 2, false, -EIO, false},
		SecurityCase{"ctrl_read_fails", {{MODEM_NODE, "ctrl_read_fails", "1"}}, 2, false, -EIO, false},
		SecurityCase{"ctrl_write_fails", {{MODEM_NODE, "ctrl_write_fails", "1"}}, 2, false, -EIO, false},
		SecurityCase{"unknown_mode", {}, 3, false, -EINVAL, false},
		SecurityCase{"modem_never_runs", {{PMU_NODE, "cp_never_runs", "1"}}, 2, false, -ETIMEDOUT, false},
		SecurityCase{"modem_never_ready", {{PMU_NODE, "cp_never_ready", "1"}}, 2, false, -ETIMEDOUT, false},
		SecurityCase{"range_needs_no_grant", {}, 7, false, 0, false}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Modemkeeper, SecurityRequestsCarryTheirArgumentsInABracket)
{
	start();
	// The first request reaches the monitor as {2, 0, 0}.
	EXPECT_EQ(security(2), 0);
	// The offset 0x100 is turned into the physical address MEM + 0x100 = 0xf2000100; the length
	// 0x200 is passed unchanged.
	EXPECT_EQ(security(7, 0x100, 0x200), 0);
	EXPECT_EQ(security(1, 0x10, 0x20), -EIO); // no image there
	// MEM_SIZE - 0x100 plus 0x200 runs 0x100 bytes past the carve-out's end. The five entries
	// checked below show that this call and the other -EIO calls still reached the monitor.
	EXPECT_EQ(security(7, (uint32_t)MEM_SIZE - 0x100, 0x200), -EIO);
	EXPECT_EQ(security(0, 0x30, 0x40), -EIO);
	const auto &r = cp->secure_monitor().requests();
	ASSERT_EQ(r.size(), 5u);
	// The mode 0 request carries MEM itself as its first word and passes p1 and p2 unchanged.
	EXPECT_EQ(r[4], (std::array<uint64_t, 3>{MEM, 0x30, 0x40}));
	EXPECT_EQ(r[0], (std::array<uint64_t, 3>{2, 0, 0}));
	EXPECT_EQ(r[1], (std::array<uint64_t, 3>{7, MEM + 0x100, 0x200}));
	// The mode 1 request carries MEM | 1 = 0xf2000001 as its first word.
	EXPECT_EQ(r[2], (std::array<uint64_t, 3>{MEM | 1, 0x10, 0x20}));
	// After these requests the secure CP_CTRL_S register reads 8, as the log line below records (0
	// -> 8).
	EXPECT_EQ(cp->secure_monitor().cp_ctrl_s(), 8u);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP_CTRL_S 0x00000000 -> 0x00000008"));
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: security request mode 0x2, 0x0, 0x0"));
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: security request -> 0x0"));
	// The grant leaves the PMU reporting a running modem.
	EXPECT_TRUE(pmu->modem_running());
}

TEST_F(Modemkeeper, ChunksNeedTheGrantAndStayInsideTheMemory)
{
	start();
	std::vector<uint8_t> data(16, 0x5a);
	// Fields in order: the user pointer, image_size 16, offset 0, the two unused words and len 16.
	Chunk c{reinterpret_cast<uint64_t>(data.data()), 16, 0, {0, 0}, 16};
	// Without a grant, chunks are refused.
	EXPECT_EQ(user.ioctl(fd, CP_CHUNK, &c), -EPERM);
	ASSERT_EQ(security(2), 0);
	struct {
		uint32_t image_size, offset, len;
		long result;
	} cases[] = {
		{16, 0x100, 16, 0},
		{16, (uint32_t)MEM_SIZE - 16, 16, 0},
		{16, (uint32_t)MEM_SIZE - 15, 16, -EINVAL},
		{(uint32_t)MEM_SIZE + 1, 0, 16, -EINVAL},
		{16, 0, (uint32_t)MEM_SIZE + 1, -EINVAL},
	};
	// Worked bounds: 16 bytes at MEM_SIZE - 16 end exactly at the carve-out's end and are taken,
	// while MEM_SIZE - 15 would end one byte past it. An image_size or len above MEM_SIZE is
	// refused whatever the offset.
	for (const auto &k : cases) {
		c = {reinterpret_cast<uint64_t>(data.data()), k.image_size, k.offset, {0, 0}, k.len};
		EXPECT_EQ(user.ioctl(fd, CP_CHUNK, &c), k.result) << k.offset << " " << k.len;
	}
	EXPECT_EQ(mem32(0x100), 0x5a5a5a5au);
	// The last word of the carve-out comes from the last 4 bytes of the chunk placed at MEM_SIZE -
	// 16.
	EXPECT_EQ(mem32(MEM_SIZE - 4), 0x5a5a5a5au);
	// A null chunk pointer fails the copy from user space with -EFAULT.
	EXPECT_EQ(user.ioctl(fd, CP_CHUNK, static_cast<Chunk *>(nullptr)), -EFAULT);
	// A reset drops the grant, so the same chunk is refused again.
	EXPECT_EQ(ctl(CP_RESET), 0);
	c = {reinterpret_cast<uint64_t>(data.data()), 16, 0, {0, 0}, 16};
	EXPECT_EQ(user.ioctl(fd, CP_CHUNK, &c), -EPERM);
}

// An image chunk may be as large as the carve-out; the copy goes through a
// small buffer, so a memory too fragmented for one large allocation still
// takes it, every byte in place.
TEST_F(Modemkeeper, ALargeChunkIsCopiedWithoutALargeAllocation)
{
	start();
	ASSERT_EQ(security(2), 0);
	// 3 * 65536 + 100 = 196708 bytes, more than three 64 KiB pieces.
	std::vector<uint8_t> data(3 * 65536 + 100);
	// Byte i is (i * 7 + i / 65536) truncated to 8 bits, so each 64 KiB piece differs from the
	// next and a misplaced piece fails the memcmp.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (uint8_t)(i * 7 + i / 65536);
	// During the ioctl, every allocation above 64 KiB fails.
	vesk::mm::set_failslab([](size_t size) { return size > 65536; });
	Chunk c{reinterpret_cast<uint64_t>(data.data()), (uint32_t)data.size(), 0x2000, {0, 0}, (uint32_t)data.size()};
	long r = user.ioctl(fd, CP_CHUNK, &c);
	// The failure hook is removed before the result is asserted, so a failing ASSERT cannot leave
	// it installed.
	vesk::mm::set_failslab(nullptr);
	ASSERT_EQ(r, 0);
	EXPECT_EQ(std::memcmp(vesk::phys().ram_ptr(MEM + 0x2000, data.size()), data.data(), data.size()), 0);
}

TEST_F(Modemkeeper, ResetOfAStoppedModemTouchesNoPower)
{
	start();
	std::vector<uint32_t> writes;
	// Records every write to the PMU's CP configuration register during the reset.
	pmu->on_write(Pmu::CP_CONFIGURATION, [&](uint32_t v) { writes.push_back(v); });
	EXPECT_EQ(ctl(CP_RESET), 0);
	EXPECT_TRUE(writes.empty());
	// A stopped modem gets no reset notice.
	EXPECT_EQ(cp->reset_notices(), 0u);
}

TEST_F(Modemkeeper, ResetOfARunningModemStopsAndStartsIt)
{
	start({{PMU_NODE, "cp_running", "1"}});
	std::vector<uint32_t> writes, option;
	// Only bit 0 of each write is kept: 0 then 1 means power off, then power on.
	pmu->on_write(Pmu::CP_CONFIGURATION, [&](uint32_t v) { writes.push_back(v & 1); });
	pmu->on_write(Pmu::CP_OPTION, [&](uint32_t v) { option.push_back(v); });
	EXPECT_EQ(ctl(CP_RESET), 0);
	EXPECT_EQ(writes, (std::vector<uint32_t>{0, 1}));
	// One write of the reset request to the option register.
	EXPECT_EQ(option, (std::vector<uint32_t>{Pmu::CP_RESET_REQ}));
	EXPECT_EQ(cp->reset_notices(), 1u);
	// Bit 0 of the mailbox CTRL word is set after the restart.
	EXPECT_EQ(cp->mbox(Modem::CTRL) & 1, 1u);
	EXPECT_TRUE(pmu->modem_running());
}

TEST_F(Modemkeeper, AModemThatNeverStopsFailsTheReset)
{
	// A running modem whose PMU never reports it stopped.
	start({{PMU_NODE, "cp_running", "1"}, {PMU_NODE, "cp_never_stops", "1"}});
	std::vector<uint32_t> writes;
	pmu->on_write(Pmu::CP_CONFIGURATION, [&](uint32_t v) { writes.push_back(v & 1); });
	EXPECT_EQ(ctl(CP_RESET), -ETIMEDOUT);
	// Only the power-off write happens: the wait times out before any power-on.
	EXPECT_EQ(writes, (std::vector<uint32_t>{0}));
	// Bit 0 of CTRL is still 1 after the failed reset.
	EXPECT_EQ(cp->mbox(Modem::CTRL) & 1, 1u);
}

TEST_F(Modemkeeper, BootOnWaitsForTheBootRom)
{
	start();
	ASSERT_EQ(ctl(CP_ON), 0);
	ASSERT_EQ(security(2), 0);
	// Boot on needs CP_ON and the grant first; with them the boot ROM reports cp_status 1.
	EXPECT_EQ(ctl(CP_BOOT_ON), 0);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: cp_status 1"));
	EXPECT_EQ(ctl(CP_STATE), 1);
}

TEST_F(Modemkeeper, BootOnTimesOutWithoutTheBootRom)
{
	// Without CP_ON or a grant, the running modem's boot ROM never reports in.
	start({{PMU_NODE, "cp_running", "1"}});
	EXPECT_EQ(ctl(CP_BOOT_ON), -ETIMEDOUT);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP status never came up"));
	// The state moves to booting even though the wait timed out.
	EXPECT_EQ(ctl(CP_STATE), 1);
}

TEST_F(Modemkeeper, DownloadStartNeedsBootingAndSetsTheMagic)
{
	start();
	// In state 0 download start is refused.
	EXPECT_EQ(ctl(CP_DL_START), -EPERM);
	ASSERT_EQ(ctl(CP_ON), 0);
	ASSERT_EQ(security(2), 0);
	ASSERT_EQ(ctl(CP_BOOT_ON), 0);
	// These words are set to 7 so that their clearing by download start can be seen.
	for (uint32_t off : {0x04, 0x18, 0x1c, 0x20, 0x24})
		set_mem32(SBD + off, 7);
	EXPECT_EQ(ctl(CP_DL_START), 0);
	// Download start writes this word at the start of the shared area.
	EXPECT_EQ(mem32(SBD), 0x424f4f54u);
	for (uint32_t off : {0x04, 0x18, 0x1c, 0x20, 0x24})
		EXPECT_EQ(mem32(SBD + off), 0u) << off;
	// Download start adds bit 1 to AP_STATUS: 0x00446a20 becomes 0x00446a22.
	EXPECT_EQ(cp->mbox(Modem::AP_STATUS), 0x00446a22u);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: dl start, ap_status 0x00446a22"));
}

TEST_F(Modemkeeper, BootWritesFrameAndRoundThePayload)
{
	// boot_tx_stalled keeps the modem from consuming frames, so they stay in the TX ring for
	// boot_tx_take.
	start({{MODEM_NODE, "boot_tx_stalled", "1"}});
	// 65 bytes is one over the 64-byte payload limit.
	char buf[65] = {};
	// Boot writes are refused before booting.
	EXPECT_EQ(user.write(fd, buf, 1), -EPERM);
	to_booting();
	EXPECT_EQ(user.write(fd, buf, 0), -EINVAL);
	EXPECT_EQ(user.write(fd, buf, 65), -EINVAL);
	std::memset(buf, 0xab, sizeof(buf));
	EXPECT_EQ(user.write(fd, buf, 64), 64);
	// The TX write index at SBD+0x18 moves by 68: a 4-byte header plus 64 payload bytes.
	EXPECT_EQ(mem32(SBD + 0x18), 68u);
	EXPECT_EQ(user.write(fd, "\x01\x02\x03", 3), 3);
	// Worked: 3 payload bytes plus the 4-byte header make 7, rounded up to 8, so the index goes
	// from 68 to 76.
	EXPECT_EQ(mem32(SBD + 0x18), 76u);
	auto frames = cp->boot_tx_take();
	ASSERT_EQ(frames.size(), 2u);
	// The frame is fc d7, then the length 7 as a little-endian 16-bit value, then the payload; the
	// length counts the unrounded 7.
	EXPECT_EQ(frames[1], (std::vector<uint8_t>{0xfc, 0xd7, 7, 0, 1, 2, 3}));
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: boot tx fc d7 07 00 01 02 03"));
}

TEST_F(Modemkeeper, BootWritesFitExactlyAndWrap)
{
	start({{MODEM_NODE, "boot_tx_stalled", "1"}});
	to_booting();
	char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	// 8 free bytes: an 8-byte frame (4 payload) fits, 5 payload (12 bytes) does not.
	set_mem32(SBD + 0x18, 0x1fd000 - 4);
	set_mem32(SBD + 0x1c, 5);
	EXPECT_EQ(user.write(fd, buf, 5), -ENOSPC);
	// The 8-byte frame wraps: 0x1fd000 - 4 + 8 passes the ring size by 4, so the write index ends
	// at 4.
	EXPECT_EQ(user.write(fd, buf, 4), 4);
	EXPECT_EQ(mem32(SBD + 0x18), 4u);
	// The header filled the last 4 bytes before the end, so the payload 1, 2, 3, 4 sits at the
	// ring's first bytes and reads little-endian as 0x04030201.
	EXPECT_EQ(mem32(SBD + 0x3000), 0x04030201u); // the payload wrapped to the start
	// A read index equal to the ring size is out of range, so the write fails with -EIO.
	set_mem32(SBD + 0x1c, 0x1fd000);
	EXPECT_EQ(user.write(fd, buf, 4), -EIO);
}

struct ReadCase {
	const char *name;
	// Bytes the modem model puts in the RX ring.
	std::vector<uint8_t> frame;
	// Size of the read buffer.
	size_t count;
	long result;
	// Expected RX read index at SBD+0x24 afterwards.
	uint32_t rp_after;
};

class ModemkeeperBootRead : public Modemkeeper, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ModemkeeperBootRead, HeaderRuleAndAdvance)
{
	const ReadCase &c = GetParam();
	start();
	to_booting();
	cp->boot_rx_push(c.frame);
	std::vector<uint8_t> out(c.count);
	EXPECT_EQ(user.read(fd, out.data(), c.count), c.result);
	// The read index advances by the whole frame, including any rounding, or, for the bad cases,
	// past what was pushed.
	EXPECT_EQ(mem32(SBD + 0x24), c.rp_after);
}

// 0xf8 lacks bit 2, so a 6-byte frame advances by 6, while 0xfc has bit 2 set and a 6-byte frame
// advances by 8. In short_buffer, 2 of the 10 payload bytes are returned and the whole 14-byte
// frame is consumed.
INSTANTIATE_TEST_SUITE_P(
	Frames, ModemkeeperBootRead,
	::testing::Values(ReadCase{"plain", {0xf8, 0xd7, 6, 0, 0xaa, 0xbb}, 64, 2, 6},
			  ReadCase{"cfg_f9_length_5_is_empty", {0xf9, 0xd7, 5, 0, 0}, 64, 0, 5},
			  ReadCase{"cfg_fb_length_6_is_empty", {0xfb, 0xd7, 6, 0, 0, 0}, 64, 0, 6},
			  ReadCase{"rounded_with_bit_2", {0xfc, 0xd7, 6, 0, 1, 2}, 64, 2, 8},
			  ReadCase{"short_buffer", {0xf8, 0xd7, 14, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, 2, 14},
			  ReadCase{"length_69_is_bad", std::vector<uint8_t>(69, 0xf8), 64, -EIO, 69},
			  ReadCase{"low_config_is_bad", {0x12, 0xd7, 6, 0, 0, 0}, 64, -EIO, 6},
			  // the header claims 10 bytes, the modem has published 6: not all there
			  ReadCase{"longer_than_published_is_bad", {0xf8, 0xd7, 10, 0, 1, 2}, 64, -EIO, 6}),
	[](const auto &info) { return std::string(info.param.name); });

struct RxIndexCase {
	const char *name;
	// Values written into the RX write index at SBD+0x20 and the RX read index at SBD+0x24 before
	// the read.
	uint32_t wp, rp;
};

class ModemkeeperBootRxIndex : public Modemkeeper, public ::testing::WithParamInterface<RxIndexCase> {};

TEST_P(ModemkeeperBootRxIndex, OutOfTheRingFailsTheReadAndMovesNothing)
{
	const RxIndexCase &c = GetParam();
	start();
	to_booting();
	set_mem32(SBD + 0x20, c.wp);
	set_mem32(SBD + 0x24, c.rp);
	char b[8];
	// An out-of-range index fails the read and neither index is touched.
	EXPECT_EQ(user.read(fd, b, sizeof(b)), -EIO);
	EXPECT_EQ(mem32(SBD + 0x20), c.wp);
	EXPECT_EQ(mem32(SBD + 0x24), c.rp);
}

// The cases put an index at or past 0x200000.
INSTANTIATE_TEST_SUITE_P(Indices, ModemkeeperBootRxIndex,
			 ::testing::Values(RxIndexCase{"write_at_the_size", 0x200000, 0},
					   RxIndexCase{"read_at_the_size", 8, 0x200000},
					   RxIndexCase{"both_beyond", 0x300000, 0x200004}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Modemkeeper, ABootReadTimesOut)
{
	start();
	to_booting();
	char b[4];
	uint64_t t0 = ktime_get();
	EXPECT_EQ(user.read(fd, b, 4), -ETIMEDOUT);
	// The read waits at least 4 s before giving up.
	EXPECT_GE(ktime_get() - t0, 4000000000ull);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: boot rx timeout, tx 0/0"));
}

TEST_F(Modemkeeper, ASignalEndsAWaitingBootRead)
{
	start();
	to_booting();
	task_struct *reader = vesk::sched().current();
	// A signal reaches the blocked reader 100 ms into its wait.
	modem_at(100, [reader] { vesk::sched().signal(reader); });
	char b[4];
	uint64_t t0 = ktime_get();
	long r = user.read(fd, b, 4);
	// Either errno is accepted, depending on how the user layer returns an interrupted call.
	EXPECT_TRUE(r == -ERESTARTSYS || r == -EINTR) << r;
	// The read must end within 10 ms of the signal.
	EXPECT_LT(ktime_get() - t0, 110000000ull);
	// The pending flag is cleared so the signal does not cut short the test's later waits.
	reader->sigpending = false;
}

struct BadReplyCase {
	const char *kind;
	const char *header; // the four header bytes as logged
};

class ModemkeeperBadReply : public Modemkeeper, public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(ModemkeeperBadReply, DropsEverythingPending)
{
	// The knob value picks which malformed reply the modem sends to the handshake.
	start({{MODEM_NODE, "boot_frames_bad", GetParam().kind}});
	to_booting();
	ASSERT_EQ(user.write(fd, "HELO", 4), 4);
	char b[64];
	EXPECT_EQ(user.read(fd, b, sizeof(b)), -EIO);
	// After a bad frame the read index catches up with the write index: everything pending is
	// dropped.
	EXPECT_EQ(mem32(SBD + 0x24), mem32(SBD + 0x20));
	// The logged header bytes show each kind: length 0x45 (69) for long, config byte 0xf0 for
	// config, length 3 for short.
	EXPECT_EQ(log_matching(std::string("boot rx bad frame ") + GetParam().header).size(), 1u) << dmesg();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ModemkeeperBadReply,
			 ::testing::Values(BadReplyCase{"long", "f8 d7 45 00"}, BadReplyCase{"config", "f0 d7 0c 00"},
					   BadReplyCase{"short", "f8 d7 03 00"}),
			 [](const auto &info) { return std::string(info.param.kind); });

struct StateCase {
	const char *name;
	long state;
	long dl_start, write, read;
};

class ModemkeeperStates : public Modemkeeper, public ::testing::WithParamInterface<StateCase> {};

// The boot channel works only while booting; the rest is accepted anywhere.
TEST_P(ModemkeeperStates, CommandsByState)
{
	const StateCase &c = GetParam();
	// Stalled TX keeps the booting case's write from being consumed.
	start({{MODEM_NODE, "boot_tx_stalled", "1"}});
	ASSERT_EQ(ctl(CP_ON), 0);
	ASSERT_EQ(security(2), 0);
	if (c.state >= 1) {
		ASSERT_EQ(ctl(CP_BOOT_ON), 0);
		// In the booting case a frame is queued so the read returns its 2 payload bytes instead of
		// waiting.
		if (c.state == 1)
			cp->boot_rx_push({0xf8, 0xd7, 6, 0, 1, 2});
	}
	// The online and crashed cases follow the same path as to_online: download start, then init
	// start (1) and start (8).
	if (c.state >= 2) {
		ASSERT_EQ(ctl(CP_DL_START), 0);
		cp->send_cmd(1);
		run_ms(1);
		cp->send_cmd(8);
		run_ms(1);
	}
	if (c.state == 3) {
		// Command 9 is one of the two crash commands, as the message cases show.
		cp->send_cmd(9);
		run_ms(1);
	}
	EXPECT_EQ(ctl(CP_STATE), c.state);
	char b[8] = {};
	// Read, write and download start are tried in this order in every state; only booting accepts
	// them.
	EXPECT_EQ(user.read(fd, b, sizeof(b)), c.read);
	EXPECT_EQ(user.write(fd, b, 4), c.write);
	EXPECT_EQ(ctl(CP_DL_START), c.dl_start);
	EXPECT_EQ(ctl(CP_STATE), c.state);
	// Reset returns any state to 0, and boot on then brings it to 1.
	EXPECT_EQ(ctl(CP_RESET), 0);
	EXPECT_EQ(ctl(CP_STATE), 0);
	EXPECT_EQ(ctl(CP_BOOT_ON), 0);
	EXPECT_EQ(ctl(CP_STATE), 1);
}

INSTANTIATE_TEST_SUITE_P(States, ModemkeeperStates,
			 ::testing::Values(StateCase{"off", 0, -EPERM, -EPERM, -EPERM},
					   StateCase{"booting", 1, 0, 4, 2},
					   StateCase{"online", 2, -EPERM, -EPERM, -EPERM},
					   StateCase{"crashed", 3, -EPERM, -EPERM, -EPERM}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Modemkeeper, AnIpcMagicThatDoesNotStickKeepsTheModemBooting)
{
	// With this knob the IPC magic the driver writes is overwritten, so the driver's check of it
	// fails.
	start({{MODEM_NODE, "ipc_magic_clobbered", "1"}});
	to_booting();
	cp->send_cmd(1);
	run_ms(1);
	cp->send_cmd(8);
	run_ms(1);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: IPC magic did not stick"));
	EXPECT_EQ(ctl(CP_STATE), 1);
	// The SBD was built but the IPC was not marked up.
	EXPECT_NE(status().find("sbd 1 ipc 0 init_end 0"), std::string::npos) << status();
	EXPECT_EQ(ctl(CP_BOOT_DONE), -ETIMEDOUT);
	// msg 0x00c8 is the start word: 0xc0 | 8, as the message cases spell it.
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP not up: init_start 1 sbd 1 msg 0x00c8 cp_status 0x00000002"));
}

TEST_F(Modemkeeper, InitStartBuildsTheSbdOnce)
{
	start();
	to_booting();
	cp->send_cmd(1);
	run_ms(1);
	// Worked: desc end 28124 is 0x6ddc and buffers end 4366336 is 0x42a000.
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: SBD: 10 links, desc end 28124, buffers end 4366336"));
	// Building the SBD is answered with the single word 0xcd.
	EXPECT_EQ(cp->messages(), (std::vector<uint32_t>{0xcd}));
	EXPECT_EQ(mem32(SBD + 0x804), 10u);
	EXPECT_EQ(mem32(SBD + 0x808), 0xf0cu);
	// link 9 downlink: its address array entries
	EXPECT_EQ(mem32(SBD + 0x80c + 16 * 9 + 8 + 4), 0x6ddcu - 1024 * 8);
	// The second word of that array's first entry points at 0x428000 + 8.
	EXPECT_EQ(mem32(SBD + 0x6ddc - 1024 * 8 + 4), 0x428000u + 8);
	// zero-copy slots hold their buffer's address
	EXPECT_EQ(mem32(SBD + 0x428000 + 8), 0x05f00a82u);
	EXPECT_EQ(mem32(SBD + 0x428000 + 8 * 1023), 0x0617f682u);
	// Link 9's 16-bit read index starts at 1023.
	EXPECT_EQ(mem32(SBD + 0xf34 + 2 * 9) & 0xffff, 1023u);
	// A second init start without a crash leaves the SBD alone and sends nothing.
	cp->send_cmd(1);
	run_ms(1);
	EXPECT_EQ(cp->messages().size(), 1u);
	// a crash forgets the SBD; the next init start builds it anew
	cp->send_cmd(7);
	run_ms(1);
	EXPECT_EQ(ctl(CP_STATE), 3);
	cp->send_cmd(1);
	run_ms(1);
	EXPECT_EQ(cp->messages(), (std::vector<uint32_t>{0xcd, 0xcd}));
}

TEST_F(Modemkeeper, StartGoesOnlineAndInitEndWaitsForBothNodes)
{
	start();
	to_online();
	EXPECT_EQ(ctl(CP_STATE), 2);
	// Start writes 0xaa at the shared area's start and 1 just after it.
	EXPECT_EQ(mem32(SBD), 0xaau);
	EXPECT_EQ(mem32(SBD + 4), 1u);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP_START: online"));
	// Once online, boot done returns at once.
	EXPECT_EQ(ctl(CP_BOOT_DONE), 0);
	int ipc0 = user.open("/dev/umts_ipc0", O_RDWR);
	// With only umts_ipc0 open, INIT_END (0xc2) is still held back.
	EXPECT_EQ(cp->messages(), (std::vector<uint32_t>{0xcd}));
	int rfs0 = user.open("/dev/umts_rfs0", O_RDWR);
	EXPECT_EQ(cp->messages(), (std::vector<uint32_t>{0xcd, 0xc2}));
	// The string compare needs the NUL inside the 4 bytes read at SBD+0x30.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(vesk::phys().ram_ptr(MEM + SBD + 0x30, 4))), "CL0");
	EXPECT_EQ(mem32(SBD + 0x2c), 4u);
	user.close(ipc0);
	user.close(rfs0);
	// count 2 is the init-start and start words; msg holds the last of them.
	EXPECT_EQ(status(), "state 2 pmu 1 mem_ok 1 ap_status 0x00446a22 cp_status 0x00000002 msg 0x00c8 count 2 "
			    "sbd 1 ipc 1 init_end 1 rx 0 dropped 0\n");
}

TEST_F(Modemkeeper, InitEndCarriesTheWindowWord)
{
	start({{MODEM_NODE, "w0", "0x12345678"}, {MODEM_NODE, "w1", "0x9abcdef0"}});
	to_online();
	int ipc0 = user.open("/dev/umts_ipc0", O_RDWR);
	int rfs0 = user.open("/dev/umts_rfs0", O_RDWR);
	// With these knob values the window words come out as 0xedac at 0x7f8 and 0x0ef01234 at 0x7fc.
	EXPECT_EQ(mem32(SBD + 0x7f8), 0xedacu);
	EXPECT_EQ(mem32(SBD + 0x7fc), 0x0ef01234u);
	user.close(ipc0);
	user.close(rfs0);
}

TEST_F(Modemkeeper, BootDoneTimesOutWithoutStart)
{
	start();
	to_booting();
	// Without the modem's init start and start, boot done times out; its log line shows every flag
	// still 0.
	EXPECT_EQ(ctl(CP_BOOT_DONE), -ETIMEDOUT);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP not up: init_start 0 sbd 0 msg 0x0000 cp_status 0x00000002"));
}

TEST_F(Modemkeeper, BootOnFromOnlineForgetsTheIpc)
{
	start();
	to_online();
	EXPECT_EQ(ctl(CP_BOOT_ON), 0);
	// Boot on from online clears both the SBD and IPC flags.
	EXPECT_NE(status().find("sbd 0 ipc 0"), std::string::npos);
}

TEST_F(Modemkeeper, SleepReachesTheModemOnlyWhileTheIpcIsUp)
{
	start();
	to_booting();
	uint32_t ap = cp->mbox(Modem::AP_STATUS);
	// sleep suspends and resumes the system; while the modem is only booting, nothing reaches it.
	ASSERT_EQ(sleep(10), 0);
	EXPECT_TRUE(cp->sleep_notices().empty());
	EXPECT_EQ(cp->mbox(Modem::AP_STATUS), ap);
	EXPECT_EQ(cp->mbox(Modem::AP_TIME), 0u);

	cp->send_cmd(1);
	run_ms(1);
	cp->send_cmd(8);
	run_ms(1);
	// The run is longer than the 1000 ms each message word holds, so the suspend is not blocked.
	run_ms(2000); // past the message holds
	ASSERT_EQ(sleep(10), 0);
	// Two notices: one going to sleep with ap_active false and one on resume with it true.
	ASSERT_EQ(cp->sleep_notices().size(), 2u);
	EXPECT_FALSE(cp->sleep_notices()[0].ap_active);
	EXPECT_TRUE(cp->sleep_notices()[1].ap_active);
	// Resume sets bit 5 (0x20) of AP_STATUS.
	EXPECT_EQ(cp->mbox(Modem::AP_STATUS) & 0x20, 0x20u);
}

struct TimeCase {
	int64_t sec, nsec;
	uint32_t word;
};

class ModemkeeperTime : public Modemkeeper, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(ModemkeeperTime, TheTimeWordCountsWithinTheHour)
{
	start();
	to_online();
	run_ms(1500); // past the message holds
	timespec64 ts{GetParam().sec, GetParam().nsec};
	// The wall clock is set just before the suspend, so the notice carries a time word derived
	// from it.
	ASSERT_EQ(do_settimeofday64(&ts), 0);
	ASSERT_EQ(sleep(10), 0);
	ASSERT_FALSE(cp->sleep_notices().empty());
	// The word in the first notice is compared whole; the on-the-hour case expects 0.
	EXPECT_EQ(cp->sleep_notices()[0].time_word, GetParam().word);
}

// 2027-01-01 12:34:56.789012, 13:59:59.999999 and 14:00:00 UTC
INSTANTIATE_TEST_SUITE_P(Words, ModemkeeperTime,
			 ::testing::Values(TimeCase{1798806896, 789012000, 0x830c0a14},
					   TimeCase{1798811999, 999999000, 0xe0ff423f},
					   TimeCase{1798812000, 0, 0}),
	[](const auto &i) { return std::to_string(i.param.sec) + "s_" + std::to_string(i.param.nsec) + "ns"; });

TEST_F(Modemkeeper, EachMessageHoldsTheSystemForWakeMs)
{
	start();
	cp->send(0x41);
	run_ms(1);
	uint64_t t0 = ktime_get();
	EXPECT_EQ(user.read_file("/sys/power/wakeup_count").empty(), false);
	// Reading wakeup_count blocks while a message hold is active; 990 ms leaves slack under the
	// 1000 ms hold.
	EXPECT_GE(ktime_get() - t0, 990000000ull);
	EXPECT_NE(status().find("msg 0x0041 count 1"), std::string::npos);
}

TEST_F(Modemkeeper, ZeroWakeMsHoldsNothingButTheWakelockStillDoes)
{
	// wake_ms=0 turns off the per-message hold.
	start({}, "wake_ms=0");
	// Dynamic debug is enabled so the wakelock held and released lines reach the log.
	vesk::dyndbg_enable_module("modemkeeper", true);
	cp->send(0x41);
	run_ms(1);
	EXPECT_LT(count_read_ms(), 1u);
	// Two interrupts with the bit set hold once; the clear releases.
	cp->set_wakelock(true);
	run_ms(1);
	// A second interrupt with the bit still set adds no second hold; the single "held" line below
	// shows it.
	cp->set_wakelock(true);
	run_ms(1);
	modem_at(500, [this] { cp->set_wakelock(false); });
	// The release comes 500 ms after it is scheduled; 497 leaves a few ms of slack.
	EXPECT_GE(count_read_ms(), 497u);
	EXPECT_EQ(log_matching("CP wakelock held").size(), 1u);
	EXPECT_EQ(log_matching("CP wakelock released").size(), 1u);
	// Taken after the count was written: the freeze is refused.
	ASSERT_EQ(user.write_file("/sys/power/wakeup_count", user.read_file("/sys/power/wakeup_count")), 0);
	// Taking the wakelock after the count was written makes the later freeze fail with -EBUSY.
	cp->set_wakelock(true);
	run_ms(1);
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), -EBUSY);
	EXPECT_TRUE(log_has("PM: active wakeup source: cp_wakelock"));
	cp->set_wakelock(false);
	run_ms(1);
	// Once the wakelock is released, the suspend goes through.
	EXPECT_EQ(sleep(10), 0);
}

TEST_F(Modemkeeper, TheWakelockOutlivesAMessageHoldAndResetEndsIt)
{
	start();
	cp->set_wakelock(true);
	run_ms(1);
	cp->send(0x41); // its 1000 ms hold ends long before the wakelock
	run_ms(1);
	modem_at(3000, [this] { cp->set_wakelock(false); });
	// The wakelock alone keeps the read waiting until its release, about 3000 ms later.
	EXPECT_GE(count_read_ms(), 2998u);

	ASSERT_EQ(user.write_file("/sys/power/wakeup_count", user.read_file("/sys/power/wakeup_count")), 0);
	cp->set_wakelock(true);
	run_ms(1);
	cp->send(0x41);
	// 1500 ms is past the message hold, so the -EBUSY comes from the wakelock alone.
	run_ms(1500);
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), -EBUSY);
	// A reset modem holds nothing any more.
	EXPECT_EQ(ctl(CP_RESET), 0);
	// After the reset nothing holds: the read returns in under 1 ms.
	EXPECT_LT(count_read_ms(), 1u);
	EXPECT_EQ(sleep(10), 0);
}

TEST_F(Modemkeeper, UnbindLeavesOpenFilesWithENODEV)
{
	start();
	int ipc0 = user.open("/dev/umts_ipc0", O_RDWR);
	ASSERT_GE(ipc0, 0);
	ASSERT_EQ(user.write_file("/sys/bus/platform/drivers/modemkeeper/unbind", "17b00000.modem"), 0);
	// An unbound device leaves open files in place but fails their calls with -ENODEV.
	EXPECT_EQ(ctl(CP_STATE), -ENODEV);
	char b[4];
	EXPECT_EQ(user.read(fd, b, 4), -ENODEV);
	EXPECT_EQ(user.read(ipc0, b, 4), -ENODEV);
	// Closing still succeeds after the unbind.
	EXPECT_EQ(user.close(ipc0), 0);
	cp->send(0x41); // masked: nothing runs
	run_ms(1);
	ASSERT_EQ(user.write_file("/sys/bus/platform/drivers/modemkeeper/bind", "17b00000.modem"), 0);
	// A rebind creates the boot node again.
	EXPECT_TRUE(user.exists("/dev/umts_boot0"));
}

// A caller inside the driver when the device is unbound: it ends at once
// with ENODEV, without touching the mapping that goes with the binding.
struct WaiterCase {
	const char *name;
	std::vector<vesk::handset::KnobSetting> knobs;
	int stage; // reached first: 0 as probed, 1 in the boot ROM, 2 online
	const char *node;
	// The call made on the node the thread opens.
	long (*call)(vesk::User &u, int f);
};

struct WaiterRun {
	const WaiterCase *c;
	// 1 means the call has not ended yet; the polling loop and the assertions rely on it.
	long result = 1;
	uint64_t ended_ns = 0;
};

int waiter_thread(void *arg)
{
	auto *run = static_cast<WaiterRun *>(arg);
	vesk::User u;
	// The thread opens its own file, so it blocks on its own file rather than the fixture's fd.
	int f = u.open(run->c->node, O_RDWR);
	// A failed open is stored as the result, so it fails the final check.
	run->result = f < 0 ? f : run->c->call(u, f);
	// The time is taken before the close, so only the call itself is measured.
	run->ended_ns = ktime_get();
	if (f >= 0)
		u.close(f);
	return 0;
}

class ModemkeeperUnbindWaiter : public Modemkeeper, public ::testing::WithParamInterface<WaiterCase> {};

TEST_P(ModemkeeperUnbindWaiter, EndsAtOnceWithENODEV)
{
	const WaiterCase &c = GetParam();
	start(c.knobs);
	if (c.stage == 1)
		to_booting();
	else if (c.stage == 2)
		to_online();
	WaiterRun run{&c};
	kthread_run(waiter_thread, &run, "loader");
	// After 20 ms the call must still be blocked inside the driver.
	run_ms(20);
	ASSERT_EQ(run.result, 1) << "still waiting";
	uint64_t t0 = ktime_get();
	ASSERT_EQ(user.write_file("/sys/bus/platform/drivers/modemkeeper/unbind", "17b00000.modem"), 0);
	// Polls for at most 100 * 10 ms = 1 s.
	for (int i = 0; i < 100 && run.result == 1; i++)
		run_ms(10);
	EXPECT_EQ(run.result, -ENODEV);
	// The call must end within 50 ms of the unbind.
	EXPECT_LT(run.ended_ns - t0, 50'000'000u);
	// Neither timeout message is logged, so the waiter was woken rather than timing out.
	EXPECT_TRUE(log_matching("CP not up").empty());
	EXPECT_TRUE(log_matching("boot rx timeout").empty());
	ASSERT_EQ(user.write_file("/sys/bus/platform/drivers/modemkeeper/bind", "17b00000.modem"), 0);
	int again = user.open("/dev/umts_boot0", O_RDWR);
	ASSERT_GE(again, 0);
	// After the rebind the state starts at 0 again.
	EXPECT_EQ(user.ioctl(again, CP_STATE), 0);
	user.close(again);
}

// boot_on needs a running modem that never reports, as in the boot-on timeout test, so it waits
// from the probed state.
INSTANTIATE_TEST_SUITE_P(
	Calls, ModemkeeperUnbindWaiter,
	::testing::Values(
		WaiterCase{"boot_done", {}, 1, "/dev/umts_boot0",
			   [](vesk::User &u, int f) { return u.ioctl(f, CP_BOOT_DONE); }},
		WaiterCase{"boot_read", {}, 1, "/dev/umts_boot0",
			   [](vesk::User &u, int f) {
				   char b[4];
				   return u.read(f, b, sizeof(b));
			   }},
		WaiterCase{"boot_on", {{PMU_NODE, "cp_running", "1"}}, 0, "/dev/umts_boot0",
			   [](vesk::User &u, int f) { return u.ioctl(f, CP_BOOT_ON); }},
		WaiterCase{"channel_read", {}, 2, "/dev/umts_ipc1",
			   [](vesk::User &u, int f) {
				   char b[4];
				   return u.read(f, b, sizeof(b));
			   }}),
	[](const auto &info) { return std::string(info.param.name); });

// Mailbox bits the bootloader left pending are cleared at probe, not taken
// for the modem's news.
TEST_F(Modemkeeper, BitsLeftPendingByTheBootloaderAreNotHandled)
{
	// The model starts with these upper-half mailbox bits already pending.
	start({{MODEM_NODE, "pending_at_boot", "0x01050000"}});
	run_ms(1);
	// The probe clears the upper 16 status bits.
	EXPECT_EQ(cp->mbox(Modem::STATUS) & 0xffff0000u, 0u);
	EXPECT_EQ(status_field("count"), 0);
	EXPECT_LT(count_read_ms(), 1u) << "neither a message hold nor the wakelock";
}

struct MessageCase {
	const char *name;
	uint32_t msg;
	long state;                // afterwards
	const char *flags;         // "sbd %d ipc %d init_end %d" afterwards
	std::vector<uint32_t> sent; // what the AP told the modem in answer
	// Text after the device prefix; the test checks it against the one modemkeeper line logged.
	const char *log;           // "" for none
	// printk level of that line: 6 for info, 3 for error.
	int level;
};

class ModemkeeperMessages : public Modemkeeper, public ::testing::WithParamInterface<MessageCase> {};

// One message word from an online modem, with both INIT_END nodes open.
TEST_P(ModemkeeperMessages, WordsDecideWhatTheApDoes)
{
	const MessageCase &c = GetParam();
	start();
	to_online();
	int ipc0 = user.open("/dev/umts_ipc0", O_RDWR);
	int rfs0 = user.open("/dev/umts_rfs0", O_RDWR);
	size_t before = cp->messages().size();
	size_t logged = vesk::log().records.size();
	// Baselines, so only what this one message causes is compared.
	long count = status_field("count");
	cp->send(c.msg);
	run_ms(1);
	EXPECT_EQ(status_field("count"), count + 1);
	// Only the words sent after the baseline are compared.
	EXPECT_EQ(std::vector<uint32_t>(cp->messages().begin() + (long)before, cp->messages().end()), c.sent);
	EXPECT_EQ(ctl(CP_STATE), c.state);
	EXPECT_NE(status().find(c.flags), std::string::npos) << status();
	std::vector<const vesk::LogRecord *> news;
	for (size_t i = logged; i < vesk::log().records.size(); i++)
		if (vesk::log().records[i].text.find("modemkeeper") != std::string::npos)
			news.push_back(&vesk::log().records[i]);
	// An empty log text means no modemkeeper line may appear.
	if (*c.log) {
		ASSERT_EQ(news.size(), 1u) << dmesg();
		EXPECT_EQ(news[0]->text, std::string("modemkeeper 17b00000.modem: ") + c.log);
		EXPECT_EQ(news[0]->level, c.level);
	} else {
		EXPECT_TRUE(news.empty()) << dmesg();
	}
	user.close(ipc0);
	user.close(rfs0);
}

// Message words are 0xc0 | cmd: 0xc5 logs "cmd 0x05", and a repeated start resends INIT_END 0xc2.
// Either crash leaves init_end set but clears sbd and ipc.
INSTANTIATE_TEST_SUITE_P(
	Words, ModemkeeperMessages,
	::testing::Values(
		MessageCase{"plain_word", 0x41, 2, "sbd 1 ipc 1 init_end 1", {}, "", 0},
		MessageCase{"unknown_command", 0xc5, 2, "sbd 1 ipc 1 init_end 1", {}, "unhandled CP cmd 0x05", 6},
		MessageCase{"init_start_again", 0xc1, 2, "sbd 1 ipc 1 init_end 1", {}, "", 0},
		MessageCase{"start_again", 0xc8, 2, "sbd 1 ipc 1 init_end 1", {0xc2}, "cmd 0x02 -> CP", 6},
		MessageCase{"crash_7", 0xc7, 3, "sbd 0 ipc 0 init_end 1", {}, "CP crashed (cmd 0x07), cp_status 0x00000002",
			    3},
		MessageCase{"crash_9", 0xc9, 3, "sbd 0 ipc 0 init_end 1", {}, "CP crashed (cmd 0x09), cp_status 0x00000002",
			    3}),
	[](const auto &info) { return std::string(info.param.name); });

// INIT_END goes out when the IPC is up and both umts_ipc0 and umts_rfs0 are
// open, whichever comes last; its data block is written only the first time
// after a reset.
TEST_F(Modemkeeper, InitEndFollowsTheLastOfStartAndOpensAndWritesItsDataOnce)
{
	start();
	to_booting();
	int ipc0 = user.open("/dev/umts_ipc0", O_RDWR);
	int rfs0 = user.open("/dev/umts_rfs0", O_RDWR);
	// Both nodes are open, but no word goes out before the IPC is up.
	EXPECT_TRUE(cp->messages().empty()) << "the IPC is not up yet";
	cp->send_cmd(1);
	run_ms(1);
	cp->send_cmd(8);
	run_ms(1);
	EXPECT_EQ(cp->messages(), (std::vector<uint32_t>{0xcd, 0xc2}));
	EXPECT_EQ(mem32(SBD + 0x2c), 4u);

	// The modem asks again: INIT_END again, its data left as the modem has it.
	set_mem32(SBD + 0x2c, 0x1234);
	// The modem's repeated start makes the driver send INIT_END again.
	cp->send_cmd(8);
	run_ms(1);
	EXPECT_EQ(cp->messages(), (std::vector<uint32_t>{0xcd, 0xc2, 0xc2}));
	EXPECT_EQ(mem32(SBD + 0x2c), 0x1234u);

	// A crash keeps INIT_END sent: the restarted IPC gets it without the data.
	crash_and_restart();
	// crash_and_restart sends 7, 1 and 8: init start rebuilds the SBD (0xcd) and start brings
	// INIT_END (0xc2), with the block left at 0x1234.
	EXPECT_EQ(cp->messages(), (std::vector<uint32_t>{0xcd, 0xc2, 0xc2, 0xcd, 0xc2}));
	EXPECT_EQ(mem32(SBD + 0x2c), 0x1234u);

	// A reset forgets it: the next start writes the block anew.
	ASSERT_EQ(ctl(CP_RESET), 0);
	EXPECT_NE(status().find("sbd 0 ipc 0 init_end 0"), std::string::npos) << status();
	// The reset dropped the grant, so it is asked for again before boot on.
	ASSERT_EQ(security(2), 0);
	ASSERT_EQ(ctl(CP_BOOT_ON), 0);
	ASSERT_EQ(ctl(CP_DL_START), 0);
	cp->send_cmd(1);
	run_ms(1);
	cp->send_cmd(8);
	run_ms(1);
	EXPECT_EQ(cp->messages().back(), 0xc2u);
	// After a reset the block is written anew, so the word at 0x2c is back to 4.
	EXPECT_EQ(mem32(SBD + 0x2c), 4u);
	user.close(ipc0);
	user.close(rfs0);
}

struct LifeCase {
	const char *name;
	// Names matched in the test body; an unknown name fails it.
	std::vector<const char *> steps; // after online: modem commands and loader commands
	long state;
	const char *flags;
	// Whether the suspend produces the two sleep notices.
	bool told; // a suspend reaches the modem
};

class ModemkeeperLife : public Modemkeeper, public ::testing::WithParamInterface<LifeCase> {};

// Where an online modem ends up after a crash, a reset, a new boot or a new
// start, and whether the AP's sleep still reaches it.
TEST_P(ModemkeeperLife, StatesAndTheSleepNotices)
{
	const LifeCase &c = GetParam();
	start();
	to_online();
	for (std::string step : c.steps) {
		if (step == "crash") {
			cp->send_cmd(7);
		} else if (step == "init_start") {
			cp->send_cmd(1);
		} else if (step == "cp_start") {
			cp->send_cmd(8);
		} else if (step == "reset") {
			ASSERT_EQ(ctl(CP_RESET), 0);
		} else {
			ASSERT_EQ(step, "boot_on");
			ASSERT_EQ(ctl(CP_BOOT_ON), 0);
		}
		// Each step gets 1 ms, so the driver handles it before the next one.
		run_ms(1);
	}
	EXPECT_EQ(ctl(CP_STATE), c.state);
	EXPECT_NE(status().find(c.flags), std::string::npos) << status();
	// Waits past the 1000 ms message hold so the suspend below can proceed.
	run_ms(1500); // past the message holds
	// Noted so the no-notice cases can show that neither word changed.
	uint32_t ap = cp->mbox(Modem::AP_STATUS), time = cp->mbox(Modem::AP_TIME);
	ASSERT_EQ(sleep(10), 0);
	if (c.told) {
		ASSERT_EQ(cp->sleep_notices().size(), 2u);
		EXPECT_FALSE(cp->sleep_notices()[0].ap_active);
		EXPECT_TRUE(cp->sleep_notices()[1].ap_active);
	} else {
		EXPECT_TRUE(cp->sleep_notices().empty());
		EXPECT_EQ(cp->mbox(Modem::AP_STATUS), ap);
		EXPECT_EQ(cp->mbox(Modem::AP_TIME), time);
	}
}

// A start right after a crash marks the IPC up without rebuilding the SBD (sbd 0 ipc 1), and the
// modem still gets the notices.
INSTANTIATE_TEST_SUITE_P(
	Steps, ModemkeeperLife,
	::testing::Values(LifeCase{"online", {}, 2, "sbd 1 ipc 1", true},
			  LifeCase{"crashed", {"crash"}, 3, "sbd 0 ipc 0", false},
			  LifeCase{"crashed_then_started", {"crash", "init_start", "cp_start"}, 2, "sbd 1 ipc 1", true},
			  LifeCase{"start_right_after_a_crash", {"crash", "cp_start"}, 2, "sbd 0 ipc 1", true},
			  LifeCase{"crashed_then_reset", {"crash", "reset"}, 0, "mem_ok 0", false},
			  LifeCase{"crashed_then_booting", {"crash", "boot_on"}, 1, "sbd 0 ipc 0", false},
			  LifeCase{"reset", {"reset"}, 0, "sbd 0 ipc 0 init_end 0", false},
			  LifeCase{"new_boot", {"boot_on"}, 1, "sbd 0 ipc 0", false}),
	[](const auto &info) { return std::string(info.param.name); });

// Boot done waits without the command lock and clears the reset request.
TEST_F(Modemkeeper, BootDoneWaitsUnlockedAndClearsTheResetRequest)
{
	// A running modem makes the reset go through a stop and a start, which leaves the reset
	// request set in CP_OPTION.
	start({{PMU_NODE, "cp_running", "1"}});
	ASSERT_EQ(ctl(CP_RESET), 0);
	ASSERT_EQ(pmu->regs().value(Pmu::CP_OPTION) & Pmu::CP_RESET_REQ, Pmu::CP_RESET_REQ);
	ASSERT_EQ(ctl(CP_ON), 0);
	ASSERT_EQ(security(2), 0);
	// cp_status is forced to 2 before boot on.
	cp->set_cp_status(2);
	ASSERT_EQ(ctl(CP_BOOT_ON), 0);
	ASSERT_EQ(ctl(CP_DL_START), 0);
	// Static because a lambda with no captures, which kthread_run takes as a plain function, can
	// still reach it.
	static long done;
	// 1 means boot done has not returned yet.
	done = 1;
	kthread_run(
		[](void *) {
			vesk::User u;
			int f = u.open("/dev/umts_boot0", O_RDWR);
			done = u.ioctl(f, CP_BOOT_DONE);
			u.close(f);
			return 0;
		},
		nullptr, "loader");
	run_ms(10);
	EXPECT_EQ(done, 1) << "still waiting";
	// The waiting boot done has already cleared the reset request.
	EXPECT_EQ(pmu->regs().value(Pmu::CP_OPTION) & Pmu::CP_RESET_REQ, 0u);
	uint64_t t0 = ktime_get();
	EXPECT_EQ(ctl(CP_STATE), 1);
	int ipc0 = user.open("/dev/umts_ipc0", O_RDWR);
	EXPECT_GE(ipc0, 0);
	// CP_STATE and the open both return within 1 ms, so the waiting boot done holds no lock they
	// need.
	EXPECT_LT(ktime_get() - t0, 1000000ull) << "nothing waited for the boot-done command";
	cp->send_cmd(1);
	run_ms(1);
	cp->send_cmd(8);
	run_ms(1);
	// After init start and start, the boot done in the thread returns 0.
	EXPECT_EQ(done, 0);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP up, cp_status 0x00000002"));
	user.close(ipc0);
}

// The modem's wakelock ends with the device: an unbound driver holds nothing.
TEST_F(Modemkeeper, UnbindReleasesAHeldWakelock)
{
	// wake_ms=0 means only the wakelock can hold the system.
	start({}, "wake_ms=0");
	ASSERT_EQ(user.write_file("/sys/power/wakeup_count", user.read_file("/sys/power/wakeup_count")), 0);
	cp->set_wakelock(true);
	run_ms(1);
	EXPECT_EQ(user.write_file("/sys/power/state", "freeze"), -EBUSY);
	user.close(fd);
	// fd is set to -1 so TearDown does not close it again.
	fd = -1;
	ASSERT_EQ(user.write_file("/sys/bus/platform/drivers/modemkeeper/unbind", "17b00000.modem"), 0);
	// After the unbind the wakelock is gone: the read returns in under 1 ms.
	EXPECT_LT(count_read_ms(), 1u);
	EXPECT_EQ(sleep(10), 0);
}

// The board's reserved memory decides what the driver can offer.
class ModemkeeperOnBoard : public Modemkeeper {
protected:
	// The dtb file name; subclasses change it in SetUp before the base SetUp loads the board.
	std::string board = "no-spare";
	std::string board_dtb() const override { return std::string(MODEM_DTB_DIR) + "/" + board + ".dtb"; }
};

TEST_F(ModemkeeperOnBoard, WithoutModemSpareLinkNineDownlinkStaysUnserved)
{
	start();
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: no modem_spare: no pktproc DL"));
	to_booting();
	cp->send_cmd(1);
	run_ms(1);
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: SBD: 10 links, desc end 28124, buffers end 4366336"));
	// Link 9's read and write indices stay 0 without modem_spare, while with it the read index
	// starts at 1023.
	EXPECT_EQ(mem32(SBD + 0xf34 + 2 * 9) & 0xffff, 0u); // read index
	EXPECT_EQ(mem32(SBD + 0xf48 + 2 * 9) & 0xffff, 0u); // write index
	EXPECT_EQ(mem32(SBD + 0x428000 + 8), 0u);          // no zero-copy address words
	EXPECT_EQ(cp->messages(), (std::vector<uint32_t>{0xcd}));
}

class ModemkeeperSmallCarveout : public ModemkeeperOnBoard {
protected:
	void SetUp() override
	{
		// Set before the base SetUp, so board_dtb already returns this board.
		board = "small-carveout";
		ModemkeeperOnBoard::SetUp();
	}
};

TEST_F(ModemkeeperSmallCarveout, AMemoryShortOfTheSharedAreaIsRefused)
{
	// Only the power-up, because the probe is expected to fail and start's open would fail with
	// it.
	power_up();
	// modprobe still returns 0 even though the device's probe fails.
	ASSERT_EQ(vesk::modprobe("modemkeeper"), 0);
	EXPECT_FALSE(user.exists("/dev/umts_boot0"));
	EXPECT_FALSE(log_matching("memory-region below 0xb700000 bytes").empty()) << dmesg();
}

// A modem node the driver cannot work with: the probe fails with its reason
// and leaves no device node behind.
class ModemkeeperBadNode : public ModemkeeperOnBoard, public ::testing::WithParamInterface<std::pair<const char *, const char *>> {
protected:
	void SetUp() override
	{
		board = GetParam().first;
		ModemkeeperOnBoard::SetUp();
	}
};

TEST_P(ModemkeeperBadNode, IsRefusedWithItsReason)
{
	power_up();
	ASSERT_EQ(vesk::modprobe("modemkeeper"), 0);
	for (const char *node : {"/dev/umts_boot0", "/dev/umts_atbridge", "/dev/umts_ipc0"})
		EXPECT_FALSE(user.exists(node)) << node;
	EXPECT_FALSE(user.exists("/sys/class/net/rmnet0"));
	auto lines = log_matching(GetParam().second);
	ASSERT_EQ(lines.size(), 1u) << dmesg();
	// rfind at position 0 returning 0 means the line begins with the device prefix.
	EXPECT_EQ(lines[0].rfind("modemkeeper 17b00000.modem: ", 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Boards, ModemkeeperBadNode,
			 ::testing::Values(std::pair{"no-memory-region", "no memory-region"},
					   std::pair{"memory-not-reserved", "memory-region not reserved"},
					   std::pair{"no-pmu", "no PMU"}),
			 [](const auto &info) {
				 std::string n = info.param.first;
				 // Dashes are replaced because GoogleTest parameter names allow only letters,
				 // digits and underscores.
				 std::replace(n.begin(), n.end(), '-', '_');
				 return n;
			 });

const struct file_operations squatter_fops = {.owner = THIS_MODULE};
// A misc device registered under umts_rfs0 before the driver loads.
struct miscdevice squatter = {.minor = MISC_DYNAMIC_MINOR, .name = "umts_rfs0", .fops = &squatter_fops};

TEST_F(Modemkeeper, AFailedProbeLeavesNothingThatFailsTheNext)
{
	power_up();
	// Holding umts_rfs0 makes the driver's registration of that channel fail during probe.
	ASSERT_EQ(misc_register(&squatter), 0); // the last channel's name is taken
	ASSERT_EQ(vesk::modprobe("modemkeeper"), 0);
	for (const char *node : {"/dev/umts_boot0", "/dev/umts_atbridge", "/dev/umts_ipc0", "/dev/umts_ipc1"})
		EXPECT_FALSE(user.exists(node)) << node;
	// One duplicate-name report is expected, and take_bugs consumes it.
	EXPECT_EQ(take_bugs("duplicate-name").size(), 1u);
	misc_deregister(&squatter);
	// With the name free again, a manual bind succeeds, so the failed probe left nothing
	// registered behind.
	ASSERT_EQ(user.write_file("/sys/bus/platform/drivers/modemkeeper/bind", "17b00000.modem"), 0) << dmesg();
	EXPECT_TRUE(user.exists("/dev/umts_rfs0"));
	cp->send(0x41);
	run_ms(1);
	// The mailbox interrupt works on the rebound device.
	EXPECT_NE(status().find("msg 0x0041 count 1"), std::string::npos);
}

// Under shaken schedules: what the modem does between the AP's first and last
// step must find the AP ready.
constexpr unsigned SHAKEN_SEEDS = 8;

class ModemkeeperShaken : public Modemkeeper, public ::testing::WithParamInterface<uint64_t> {
protected:
	void SetUp() override
	{
		// Seeds outside this run's sweep are skipped before any machine is built.
		if (!vesk::test::seed_swept(GetParam(), SHAKEN_SEEDS))
			GTEST_SKIP() << "left out of this run's sweep";
		vesk::KernelConfig config = vesk::test::fixture_config();
		config.firmware_dir = VESK_FIRMWARE_DIR;
		config.seed = GetParam();
		// Each seed gets its own machine with shaking turned on, so each one produces a different
		// interleaving.
		config.shake = true;
		machine_ = std::make_unique<vesk::handset::Machine>(config);
		machine_->kernel().report_hook = nullptr;
		std::string err;
		ASSERT_TRUE(machine_->load_board(board_dtb(), err)) << err;
	}
};

TEST_P(ModemkeeperShaken, ACrashRightAfterTheMailboxIsClearedFindsTheChannelsReady)
{
	power_up();
	bool cleared = false, sent = false;
	vesk::phys().enable_trace(true);
	vesk::phys().trace_hook = [&](const vesk::IoTraceEntry &e) {
		// The check runs before cleared is set, so the clearing write itself does not trigger the
		// crash; the next non-barrier access does.
		if (cleared && !sent && e.op != vesk::IoOp::Barrier) {
			sent = true;
			cp->send_cmd(7);
		}
		// The write to the mailbox CLEAR register during probe is the marker.
		if (e.op == vesk::IoOp::Write && e.phys == 0x17b00000 + Modem::CLEAR)
			cleared = true;
	};
	ASSERT_EQ(vesk::modprobe("modemkeeper"), 0);
	// The hook is removed before the run, so it fires only during probe.
	vesk::phys().trace_hook = nullptr;
	vesk::phys().enable_trace(false);
	run_ms(1);
	fd = user.open("/dev/umts_boot0", O_RDWR);
	EXPECT_EQ(ctl(CP_STATE), 3);
	// The crash is handled with cp_status still 0, which shows the driver was ready for interrupts
	// right after clearing the mailbox.
	EXPECT_TRUE(log_has("modemkeeper 17b00000.modem: CP crashed (cmd 0x07), cp_status 0x00000000"));
}

struct Writer {
	int id;
	int done = 0;
};

TEST_P(ModemkeeperShaken, TwoLoadersWritingAtOnceKeepEveryFrameWhole)
{
	start({{MODEM_NODE, "boot_tx_stalled", "1"}});
	to_booting();
	// Static so the captureless thread lambda gets a pointer that stays valid after the loop.
	static Writer writers[2];
	for (int i = 0; i < 2; i++) {
		writers[i] = {i};
		kthread_run(
			[](void *data) {
				auto *w = static_cast<Writer *>(data);
				vesk::User u;
				int f = u.open("/dev/umts_boot0", O_RDWR);
				for (int n = 0; n < 20; n++) {
					// The length is 1 + (n * 7 + id * 13) % 64, from 1 to 64. For example, writer
					// 1 at n = 0 writes 14 bytes of value 2.
					std::vector<uint8_t> payload(1 + (n * 7 + w->id * 13) % 64, (uint8_t)(w->id + 1));
					if (u.write(f, payload.data(), payload.size()) == (long)payload.size())
						w->done++;
				}
				u.close(f);
				return 0;
			},
			&writers[i], "loader%d", i);
	}
	run_ms(10);
	// With the modem stalled, all 40 writes must still fit in the ring.
	EXPECT_EQ(writers[0].done + writers[1].done, 40);
	auto frames = cp->boot_tx_take();
	ASSERT_EQ(frames.size(), 40u);
	for (const auto &f : frames) {
		ASSERT_GE(f.size(), 5u);
		// Every payload byte after the 4-byte header must equal the first one, so a frame holding
		// bytes from both writers fails.
		EXPECT_EQ(std::count(f.begin() + 4, f.end(), f[4]), (long)f.size() - 4) << "a frame of two writers";
	}
}

// Each seed runs as its own case, named by seed_name.
INSTANTIATE_TEST_SUITE_P(Seeds, ModemkeeperShaken, vesk::test::seed_range(SHAKEN_SEEDS),
			 vesk::test::seed_name);

} // namespace
