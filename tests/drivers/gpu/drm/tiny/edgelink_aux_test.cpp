// edgelink's AUX channel at register level and the DPCD file of its
// debugfs directory.
#include "edgelink_rig.h"

#include "e9820_dp.h"

#include <linux/timekeeping.h>

#include "fs/user.h"

#include <fcntl.h>

namespace vesk::test {
namespace {

// Fixture that reaches the driver's AUX transfer hook on the device record directly, so each call
// is exactly one attempt and is never passed through the DRM helper's retry loop.
class Aux : public EdgelinkRig {
protected:
	// Boots, plugs the monitor, then powers the controller through debugfs; a failed ASSERT only
	// returns from this helper, so the calling test carries on.
	void powered()
	{
		start();
		plug();
		ASSERT_EQ(debugfs_write("power", "1"), 1);
	}
	ssize_t transfer(struct drm_dp_aux_msg *msg)
	{
		auto *r = record();
		return r->aux.transfer(&r->aux, msg);
	}
};

TEST_F(Aux, NativeReadPacksTheRequestWordAndUnpacksTheData)
{
	powered();
	u8 buf[5] = {};
	// The reply starts at 0xff, so the ACK check below proves the transfer wrote it.
	struct drm_dp_aux_msg msg = {.address = 0x000, .request = DP_AUX_NATIVE_READ, .reply = 0xff, .buffer = buf, .size = 5};
	auto trace = traced([&] { EXPECT_EQ(transfer(&msg), 5); });
	EXPECT_EQ(msg.reply, DP_AUX_NATIVE_REPLY_ACK);
	EXPECT_EQ(std::vector<u8>(buf, buf + 5), (std::vector<u8>{0x12, 0x14, 0xc4, 0x00, 0x00}));
	auto w = dp_writes(trace);
	// The order matters: 0x100c is written 0 both before the start write to 0x1004 and again after
	// it.
	std::vector<std::pair<uint32_t, uint32_t>> expected = {
		{0x1008, 1}, {0x1014, 0x100}, {0x1000, 0x3000}, {0x1010, 0x90000004}, {0x100c, 0}, {0x1004, 1}, {0x100c, 0},
	};
	EXPECT_EQ(w, expected);
}

TEST_F(Aux, NativeWriteSendsTheBytesLittleEndian)
{
	powered();
	u8 buf[6] = {0x14, 0x82, 0x21, 0x00, 0x00, 0x00};
	struct drm_dp_aux_msg msg = {.address = 0x100, .request = DP_AUX_NATIVE_WRITE, .buffer = buf, .size = 3};
	auto trace = traced([&] { EXPECT_EQ(transfer(&msg), 3); });
	auto w = dp_writes(trace);
	EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair(0x1010u, 0x80010002u)), w.end());
	EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair(0x1030u, 0x00218214u)), w.end())
		<< "a last partial word carries zeros past the message";
	// The bytes land at consecutive DPCD addresses, so the sink saw all three bytes, not only the
	// first word.
	EXPECT_EQ(dp->sink().dpcd(0x100), 0x14);
	EXPECT_EQ(dp->sink().dpcd(0x102), 0x21);
}

TEST_F(Aux, SeventeenBytesAreTooMany)
{
	powered();
	u8 buf[17] = {};
	struct drm_dp_aux_msg msg = {.address = 0, .request = DP_AUX_NATIVE_READ, .buffer = buf, .size = 17};
	// One byte over the 16-byte limit is refused before any register write.
	auto trace = traced([&] { EXPECT_EQ(transfer(&msg), -E2BIG); });
	EXPECT_TRUE(dp_writes(trace).empty());
}

TEST_F(Aux, AnAddressOnlyRequestSetsItsFlagAndReturnsZero)
{
	powered();
	// A zero size with a null buffer is an address-only I2C request; the middle-of-transaction
	// flag keeps it open.
	struct drm_dp_aux_msg msg = {.address = 0x50, .request = DP_AUX_I2C_WRITE | DP_AUX_I2C_MOT, .buffer = nullptr, .size = 0};
	auto trace = traced([&] { EXPECT_EQ(transfer(&msg), 0); });
	auto w = dp_writes(trace);
	EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair(0x100cu, 1u)), w.end());
	EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair(0x1010u, 0x40005000u)), w.end());
	// The flag at 0x100c is cleared again as the last write of the transfer.
	EXPECT_EQ(w.back(), std::make_pair(0x100cu, 0u));
}

TEST_F(Aux, WithTheControllerOffNothingIsTouched)
{
	start();
	plug();
	u8 buf[1];
	struct drm_dp_aux_msg msg = {.address = 0, .request = DP_AUX_NATIVE_READ, .buffer = buf, .size = 1};
	auto trace = traced([&] { EXPECT_EQ(transfer(&msg), -ENODEV); });
	// The trace holds reads as well as writes, so an empty trace means the controller was not
	// accessed at all.
	EXPECT_TRUE(trace.empty());
}

// Knob switches the sink fault on; result is the expected return, and the duration in microseconds
// must fall in [min_us, max_us).
struct AuxFault {
	const char *what;
	const char *knob;
	ssize_t result;
	uint64_t min_us, max_us;
};

class AuxFaults : public Aux, public ::testing::WithParamInterface<AuxFault> {};

TEST_P(AuxFaults, AreReportedWithoutRetries)
{
	powered();
	set(GetParam().knob, "1");
	u8 buf[1];
	struct drm_dp_aux_msg msg = {.address = 0, .request = DP_AUX_NATIVE_READ, .buffer = buf, .size = 1};
	uint64_t t0 = ktime_get_ns();
	EXPECT_EQ(transfer(&msg), GetParam().result);
	uint64_t us = (ktime_get_ns() - t0) / 1000;
	EXPECT_GE(us, GetParam().min_us);
	EXPECT_LT(us, GetParam().max_us);
	// A silent sink is expected to count no transactions, and a NACK exactly one.
	EXPECT_EQ(dp->aux_transactions(), GetParam().result == -EIO ? 1u : 0u) << "one request, no retry inside";
}

INSTANTIATE_TEST_SUITE_P(Sink, AuxFaults,
			 ::testing::Values(AuxFault{"no_answer", "aux_no_reply", -ETIMEDOUT, 50000, 51000},
					   AuxFault{"nack", "aux_nack", -EIO, 400, 1000}),
			 [](const auto &info) { return std::string(info.param.what); });

TEST_F(Aux, TheLibraryRetriesADeferringSink)
{
	powered();
	set("aux_defers", "3");
	User u;
	// Reading through the dpcd file goes through the DRM helper, which retries the three DEFER
	// replies that the direct hook would not.
	int fd = u.open("/sys/kernel/debug/edgelink/dpcd", O_RDONLY);
	ASSERT_GE(fd, 0);
	u8 rev = 0;
	EXPECT_EQ(u.read(fd, &rev, 1), 1);
	EXPECT_EQ(rev, 0x12);
	u.close(fd);
}

TEST_F(Aux, DpcdFileReadsAndWritesAtItsPosition)
{
	powered();
	User u;
	int fd = u.open("/sys/kernel/debug/edgelink/dpcd", O_RDWR);
	ASSERT_GE(fd, 0);
	u8 caps[20] = {};
	// Twenty bytes are asked for but one call returns 16, and the file position moves by that
	// amount.
	EXPECT_EQ(u.read(fd, caps, sizeof(caps)), 16) << "at most 16 bytes a call";
	EXPECT_EQ(caps[0], 0x12);
	EXPECT_EQ(caps[2], 0xc4);
	EXPECT_EQ(u.lseek(fd, 0, SEEK_CUR), 16);
	EXPECT_EQ(u.read(fd, caps, 0), 0) << "nothing asked, nothing moved";
	EXPECT_EQ(u.lseek(fd, 0x600, SEEK_SET), 0x600);
	const u8 d3 = 2;
	EXPECT_EQ(u.write(fd, &d3, 1), 1);
	EXPECT_EQ(dp->sink().dpcd(0x600), 2);
	EXPECT_EQ(u.lseek(fd, 0xffffe, SEEK_SET), 0xffffe);
	// The DPCD ends at 0x100000, so a read at 0xffffe gets 0x100000 − 0xffffe = 2 bytes; at the
	// end, reads return 0 and writes -ENOSPC.
	EXPECT_EQ(u.read(fd, caps, 8), 2) << "the DPCD ends at 0x100000";
	EXPECT_EQ(u.read(fd, caps, 8), 0);
	EXPECT_EQ(u.write(fd, &d3, 1), -ENOSPC);
	u.close(fd);

	ASSERT_EQ(debugfs_write("power", "0"), 1);
	// The open still succeeds after power-off; only the transfer itself refuses.
	fd = u.open("/sys/kernel/debug/edgelink/dpcd", O_RDONLY);
	EXPECT_EQ(u.read(fd, caps, 1), -ENODEV) << "the AUX transfer refuses an unpowered controller";
	u.close(fd);
}

struct EdidCase {
	const char *what;
	const char *edid;
	size_t size; // 0: the read fails
};

class EdidFile : public Aux, public ::testing::WithParamInterface<EdidCase> {};

TEST_P(EdidFile, ShowsTheSinksRawEdid)
{
	start();
	set("sink_edid", GetParam().edid);
	plug();
	// Before power-up, the edid file reads back as an empty string.
	EXPECT_EQ(debugfs_read("edid"), "") << "not powered";
	ASSERT_EQ(debugfs_write("power", "1"), 1);
	std::string edid = debugfs_read("edid");
	ASSERT_EQ(edid.size(), GetParam().size);
	if (GetParam().size) {
		EXPECT_EQ(std::vector<uint8_t>(edid.begin(), edid.end()), dp->sink().edid);
	}
}

INSTANTIATE_TEST_SUITE_P(Sinks, EdidFile,
			 ::testing::Values(EdidCase{"none", "none", 0}, EdidCase{"one_block", "128", 128},
					   EdidCase{"two_blocks", "256", 256}),
			 [](const auto &info) { return std::string(info.param.what); });

} // namespace
} // namespace vesk::test
