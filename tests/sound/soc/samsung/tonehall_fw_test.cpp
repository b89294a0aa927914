// tonehall's firmware mode on the handset: the IOMMU domain at probe, the
// DSP's boot and stop, the IPC queues at their limits, the firmware's
// messages, the "firmware" commands and the faults the DSP can show.
#include "audio_rig.h"
#include "case_name.h"
#include "kernel_fixture.h"
#include "spoiled_store.h"

#include <linux/errno.h>

#include "mm/phys_space.h"
#include "module/loader.h"

#include <filesystem>

namespace {

using vesk::handset::KnobSetting;
using vesk::hw::Calliope;
using vesk::programs::AlsaPcm;
using vesk::programs::PcmConfig;

// Writing a command to this debugfs file returns 0 or a negative errno, as cmd() passes on, and
// reading it gives the status lines that the tests compare.
constexpr const char *FIRMWARE = "/sys/kernel/debug/exynos9820-abox/firmware";
constexpr const char *SPEAKER = "/dev/snd/pcmC0D1p";
constexpr uint64_t DRAM = 0xE8000000;
// TX is the queue the AP fills for the DSP, and RX is the queue the DSP fills for the AP. The ring
// tests read and rewrite their indices and offsets with peek() and poke().
constexpr uint64_t TX = DRAM + 0x850000, RX = DRAM + 0x854000;
// The buffer is four periods of 480 frames, 1920 frames in all, so the SpeakerStreamRunning case
// fills it with 480 * 4 frames of two 32-bit samples each.
const PcmConfig speaker_cfg = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};

// The handset with a firmware directory of its own, which a test may change.
class TonehallFw : public vesk::test::AudioRig {
public:
	using AudioRig::run_ms;
	using AudioRig::user;
	using HandsetTest::machine;

	// Each test gets its own copy of the firmware directory. A case can then delete or overwrite
	// files without touching VESK_FIRMWARE_DIR or the next test.
	void SetUp() override
	{
		// mkdtemp rewrites the XXXXXX in place, so tmpl names the directory it created.
		char tmpl[] = "/tmp/vesk-abox-fw-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		fw_dir_ = tmpl;
		std::filesystem::copy(VESK_FIRMWARE_DIR, fw_dir_, std::filesystem::copy_options::recursive);
		vesk::KernelConfig config = vesk::test::fixture_config();
		config.firmware_dir = fw_dir_;
		machine_ = std::make_unique<vesk::handset::Machine>(config);
		machine_->kernel().report_hook = nullptr;
		std::string err;
		ASSERT_TRUE(machine_->load_board(board_dtb(), err)) << err;
	}
	// The rig is torn down before the copied firmware is removed.
	void TearDown() override
	{
		AudioRig::TearDown();
		std::filesystem::remove_all(fw_dir_);
	}
	// Mode "wb" truncates, so an existing file is fully replaced. An ASSERT failure here only
	// returns from this helper, not from the test.
	void write_fw(const std::string &name, const std::vector<uint8_t> &bytes)
	{
		FILE *f = std::fopen((fw_dir_ + "/" + name).c_str(), "wb");
		ASSERT_NE(f, nullptr);
		std::fwrite(bytes.data(), 1, bytes.size(), f);
		std::fclose(f);
	}
	int cmd(const std::string &text) { return user().write_file(FIRMWARE, text); }
	std::string status() { return user().read_file(FIRMWARE); }
	Calliope &dsp() { return abox().dsp(); }
	// Reads one word of physical memory in host byte order. If the read fails, the expectation is
	// marked failed and 0 comes back.
	uint32_t peek(uint64_t addr)
	{
		uint32_t v = 0;
		EXPECT_TRUE(vesk::phys().read(addr, std::span<uint8_t>((uint8_t *)&v, 4)));
		return v;
	}
	void poke(uint64_t addr, uint32_t v)
	{
		ASSERT_TRUE(vesk::phys().write(addr, std::span<const uint8_t>((const uint8_t *)&v, 4)));
	}
	// The knobs reach boot_audio, so a fault knob is already set when the DSP boots.
	void boot_fw(const std::vector<KnobSetting> &knobs = {})
	{
		boot_audio(knobs);
		ASSERT_EQ(cmd("boot"), 0) << dmesg();
	}
	// Keeps only the (type, cmd) pair of each message the DSP has taken, in order, so whole
	// sequences can be compared with make_pair values.
	std::vector<std::pair<uint32_t, uint32_t>> taken()
	{
		std::vector<std::pair<uint32_t, uint32_t>> out;
		for (const auto &m : dsp().taken())
			out.emplace_back(m.type(), m.cmd());
		return out;
	}

	// Public so the BootCase lambdas can build paths into it.
	std::string fw_dir_;
};

// --- probe ---

class TonehallFwBoard : public vesk::test::AudioRig,
			public ::testing::WithParamInterface<std::tuple<const char *, bool, bool, const char *>> {};

// Parameters: the board, whether the firmware file should exist, whether the speaker DMA start at
// 0x1008 should read 0x91000000, and the probe error expected, if any. A board without the IOMMU
// leaves that address unmapped.
TEST_P(TonehallFwBoard, FirmwareModeNeedsTheIommuAndTheRegion)
{
	auto [board, firmware, mapped, error] = GetParam();
	use_board(board);
	boot({{"decon0", "te_stops", "1"}});
	user_ = std::make_unique<vesk::User>();
	int ret = vesk::modprobe("tonehall");
	ASSERT_EQ(ret, 0);
	if (error) {
		// modprobe still returns 0 when the probe fails. The failure shows only as one log line
		// and as the missing debugfs directory.
		EXPECT_EQ(log_matching(std::string(DEV) + "error -EINVAL: " + error).size(), 1u) << dmesg();
		EXPECT_FALSE(user().exists("/sys/kernel/debug/exynos9820-abox"));
		return;
	}
	EXPECT_EQ(user().exists(FIRMWARE), firmware);
	ASSERT_EQ(vesk::modprobe("snd_soc_cs35l41_i2c"), 0);
	ASSERT_EQ(vesk::modprobe("snd_soc_cs47l92"), 0);
	ASSERT_EQ(vesk::modprobe("tonecard"), 0);
	run_ms(1);
	AlsaPcm pcm(user(), SPEAKER);
	ASSERT_TRUE(pcm.ok()) << dmesg();
	ASSERT_EQ(pcm.set_params(speaker_cfg), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	// Only read after prepare, once the stream has set up its buffer.
	uint32_t start = sfr(0x1008);
	if (mapped)
		EXPECT_EQ(start, 0x91000000u);
	else
		EXPECT_NE(start, 0x91000000u);
}

// The dashes in the board names are replaced because gtest parameter names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
	Tonehall, TonehallFwBoard,
	::testing::Values(std::make_tuple("abox-no-iommu", false, false, nullptr),
			  std::make_tuple("abox-no-region", false, true, nullptr),
			  std::make_tuple("abox-small-region", false, true, "bad firmware memory-region")),
	[](const auto &info) {
		std::string n = std::get<0>(info.param);
		std::replace(n.begin(), n.end(), '-', '_');
		return n;
	});

// --- boot and stop ---

TEST_F(TonehallFw, BootRunsTheDspUntilStopAndHoldsSleepOff)
{
	boot_audio();
	EXPECT_TRUE(log_has(std::string(DEV) + "SysMMU_AUD domain, firmware DRAM at 0x00000000e8000000")) << dmesg();
	// Before any boot the version is 0 and no message has passed.
	EXPECT_EQ(status(), "running 0 in_call 0 version 0x00000000 msgs 0 ack 0x00/0\n");
	ASSERT_EQ(cmd("boot"), 0) << dmesg();
	EXPECT_TRUE(log_has(std::string(DEV) + "firmware loaded, MISC_CON was 0x0, compat word 0x00090820"));
	EXPECT_TRUE(log_has(std::string(DEV) + "Calliope is ready to sing (version:C107)")) << dmesg();
	EXPECT_EQ(log_matching("core0 PC 18d01").size(), 1u) << dmesg();
	// Ten of the optional files are absent from the stock directory, and each absence is logged
	// rather than failing the boot.
	EXPECT_EQ(log_matching("not found, skipped").size(), 10u);
	EXPECT_EQ(abox().sysreg().value(0x0504), 1u);
	run_ms(5);
	// The DSP got the PLL rate it asked for, and the time.
	EXPECT_TRUE(dsp().pll_reply_seen());
	auto seen = taken();
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0], std::make_pair(1u, 9u)); // the reply, from the interrupt during the wait
	EXPECT_EQ(seen[1], std::make_pair(1u, 2u)); // time sync, after BOOT_DONE
	const auto &sync = dsp().taken()[1];
	// The time sync carries a 64-bit nanosecond count in words 8 and 9, low half first. It must
	// lie within 1 ms of the moment the DSP took the message.
	uint64_t abox_ns = sync.w[8] | (uint64_t)sync.w[9] << 32;
	EXPECT_NEAR((double)abox_ns, (double)sync.at_ns, 1e6);
	std::string st = status();
	// Only the first status line is fixed here; the queue counts come on later lines.
	EXPECT_EQ(st.substr(0, st.find('\n') + 1), "running 1 in_call 0 version 0x43313037 msgs 2 ack 0x00/0\n");
	EXPECT_NE(st.find("tx 2/2 rx 2/2\n"), std::string::npos) << st;

	// Long past the idle power-down, the running firmware still refuses sleep and keeps the block
	// powered.
	run_ms(3100);
	EXPECT_EQ(sleep(100), -EBUSY);
	EXPECT_TRUE(abox().powered());

	ASSERT_EQ(cmd("stop\n"), 0);
	EXPECT_TRUE(log_matching("did not reach standby").empty());
	EXPECT_FALSE(dsp().running());
	EXPECT_FALSE(abox().dsp().powered());
	// Stopping sends one last message, type 1 cmd 1, which the DSP takes before it halts.
	EXPECT_EQ(taken().back(), std::make_pair(1u, 1u));
	// The version stays as the firmware reported it, even after the stop.
	EXPECT_EQ(status(), "running 0 in_call 0 version 0x43313037 msgs 2 ack 0x00/0\n");
	// With the firmware stopped, the idle power-down comes within 3100 ms and sleep is no longer
	// refused.
	run_ms(3100);
	EXPECT_FALSE(abox().powered());
	EXPECT_EQ(sleep(100), 0);
}

// The DSP's 64-bit timer is read in halves: a carry of the low half between
// the reads must not tear the count that the time-sync message carries.
TEST_F(TonehallFw, TheTimeSyncReadsTheTimerAcrossACarry)
{
	boot_audio();
	// The low half of the DSP's timer.
	constexpr uint64_t TIMER_LO = 0x18c30000 + 0x630;
	auto &space = vesk::phys();
	bool carried = false;
	// Acts only on the first read of the low half. Setting timer_start to 2^32 minus the value
	// just read makes the low half wrap before the high half is read.
	space.trace_hook = [&](const vesk::IoTraceEntry &e) {
		if (carried || e.op != vesk::IoOp::Read || e.phys != TIMER_LO)
			return;
		carried = true;
		// the low half runs over right after this read
		EXPECT_EQ(machine().set_knob({"abox", "timer_start", std::to_string((1ull << 32) - e.value)}), "");
	};
	space.enable_trace(true);
	ASSERT_EQ(cmd("boot"), 0) << dmesg();
	space.enable_trace(false);
	space.trace_hook = nullptr;
	run_ms(5);
	ASSERT_TRUE(carried);
	ASSERT_EQ(taken().size(), 2u);
	const auto &sync = dsp().taken()[1];
	uint64_t abox_ns = sync.w[8] | (uint64_t)sync.w[9] << 32;
	// An untorn read just after the carry is about 2^32 ticks, and the test scales ticks by 500/13
	// to nanoseconds: 4294967296 * 500 / 13 is about 165191049846 ns, within 1 us. A torn read
	// would be off by 2^32 ticks, about 165 s.
	EXPECT_NEAR((double)abox_ns, (double)((1ull << 32) * 500 / 13), 1000.0);
	ASSERT_EQ(cmd("stop\n"), 0);
}

// The firmware stopped and booted again, at once or after the ABOX powered down.
class Reboot : public TonehallFw, public ::testing::WithParamInterface<unsigned> {};

// The parameter is the wait in ms between stop and boot. At 0 the block is still powered; at 3100
// it has powered down and the boot must bring it up again.
TEST_P(Reboot, StartsTheDspAfreshWithItsInterrupt)
{
	boot_fw();
	run_ms(5);
	ASSERT_EQ(cmd("stop"), 0);
	run_ms(GetParam());
	EXPECT_EQ(abox().powered(), GetParam() < 3000);
	ASSERT_EQ(cmd("boot"), 0) << dmesg();
	run_ms(5);
	EXPECT_TRUE(dsp().running());
	// One ready line from each of the two runs.
	EXPECT_EQ(log_matching("Calliope is ready to sing").size(), 2u);
	// The PLL-rate question of the new run was answered through the interrupt.
	EXPECT_TRUE(dsp().pll_reply_seen());
	std::string st = status();
	EXPECT_EQ(st.substr(0, st.find('\n') + 1), "running 1 in_call 0 version 0x43313037 msgs 2 ack 0x00/0\n");
	ASSERT_EQ(cmd("stop"), 0);
	run_ms(3100);
	EXPECT_FALSE(abox().powered());
}

INSTANTIATE_TEST_SUITE_P(Tonehall, Reboot, ::testing::Values(0u, 3100u));

// The DSP shares the ABOX GIC: a word of the AP's set-up spoilt on its way is
// reported when the watchdog's interrupt is enabled.
struct GicWord {
	const char *name;
	uint64_t phys;
	uint64_t value; // what reaches the register instead
	const char *report;
};

class GicSetUp : public TonehallFw, public ::testing::WithParamInterface<GicWord> {};

TEST_P(GicSetUp, AWrongWordIsReportedAtTheWatchdogsEnable)
{
	const GicWord &c = GetParam();
	boot_audio();
	// Every store to c.phys while spoil lives is replaced by c.value, so the GIC keeps the wrong
	// word.
	vesk::test::SpoiledStore spoil(c.phys, [&](uint64_t) { return std::optional<uint64_t>(c.value); });
	// The boot's return value is not judged, only the first report the checker holds.
	cmd("boot");
	auto said = machine().checker().take();
	ASSERT_FALSE(said.empty());
	EXPECT_EQ(said[0].model + ": " + said[0].text, c.report);
}

// The ABOX GIC's distributor and CPU interface.
constexpr uint64_t GICD = 0x18cf1000, GICC = 0x18cf2000;

// GICD_ITARGETSR has one byte per interrupt, so the watchdog's target byte is at 0x800 + 94.
// GICC_PMR is the word at 0x4 of the CPU interface.
INSTANTIATE_TEST_SUITE_P(
	Tonehall, GicSetUp,
	::testing::Values(
		GicWord{"PriorityOfSpis20To23", GICD + 0x400 + 4 * 5, 0x10101011,
			"abox-gicd: GICD_IPRIORITYR5 is 0x10101011 when interrupt 94 is enabled (0x10101010 expected)"},
		GicWord{"PriorityMask", GICC + 0x4, 0xF0,
			"abox-gicc: GICC_PMR is 0x000000f0 when interrupt 94 is enabled (0x000000ff expected)"},
		GicWord{"GroupOfSpis0To31", GICD + 0x80 + 4, 0x40000000,
			"abox-gicd: GICD_IGROUPR1 is 0x40000000 when interrupt 94 is enabled (0x00000000 expected)"},
		GicWord{"WatchdogTarget", GICD + 0x800 + 94, 1,
			"abox-gicd: interrupt 94 targets 0x00000001, not the AP's interface"}),
	[](const auto &i) { return std::string(i.param.name); });

// arrange runs after boot_audio and before the boot. err is the boot's expected return, and
// message, if set, must appear exactly once in the log.
struct BootCase {
	const char *name;
	std::function<void(TonehallFw &)> arrange;
	int err;
	const char *message;
};

class BootOutcome : public TonehallFw, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootOutcome, IsTheBootsResult)
{
	const BootCase &c = GetParam();
	boot_audio();
	c.arrange(*this);
	uint64_t t0 = now_ns();
	EXPECT_EQ(cmd("boot"), c.err) << dmesg();
	if (c.message) {
		EXPECT_EQ(log_matching(c.message).size(), 1u) << dmesg();
	}
	// A timed-out boot waits for BOOT_DONE for 500 ms, give or take 10 ms.
	if (c.err == -ETIMEDOUT) {
		EXPECT_GE(now_ns() - t0, 500'000'000u);
		EXPECT_LT(now_ns() - t0, 510'000'000u);
	}
	// -EALREADY is left out because the first boot in arrange left the firmware running.
	if (c.err && c.err != -EALREADY) {
		EXPECT_FALSE(dsp().running());
		EXPECT_TRUE(status().starts_with("running 0 ")) << status();
		// Nothing holds the block: it powers down.
		run_ms(3100);
		EXPECT_FALSE(abox().powered());
	}
}

// Limits traced: txse3.bin at 4 MiB + 1 bytes and calliope_sram_2.bin at 0xE001 bytes, one past
// 0xE000, are both refused with -EFBIG.
INSTANTIATE_TEST_SUITE_P(
	Tonehall, BootOutcome,
	::testing::Values(
		BootCase{"RequiredFileMissing",
			 [](TonehallFw &t) { std::filesystem::remove(t.fw_dir_ + "/calliope_dram_2.bin"); }, -ENOENT,
			 "calliope_dram_2.bin missing: -2"},
		BootCase{"OptionalFilesMissing",
			 [](TonehallFw &t) { std::filesystem::remove(t.fw_dir_ + "/calliope2.dt"); }, 0,
			 "calliope2.dt not found, skipped"},
		BootCase{"DramFilePastTwentyEightMiB",
			 [](TonehallFw &t) { t.write_fw("txse3.bin", std::vector<uint8_t>(4 * 1024 * 1024 + 1)); },
			 -EFBIG, nullptr},
		BootCase{"SramFilePastTheSram",
			 [](TonehallFw &t) { t.write_fw("calliope_sram_2.bin", std::vector<uint8_t>(0xE001)); },
			 -EFBIG, nullptr},
		BootCase{"SpeakerStreamRunning",
			 [](TonehallFw &t) {
				 // Refused while the stream runs; the boot after its close goes through.
				 AlsaPcm pcm(t.user(), SPEAKER);
				 ASSERT_EQ(pcm.set_params(speaker_cfg), 0);
				 ASSERT_EQ(pcm.prepare(), 0);
				 // A full buffer is needed before the stream reaches RUNNING.
				 std::vector<int32_t> frames(480 * 2 * 4);
				 ASSERT_EQ(pcm.writei(frames.data(), 480 * 4), 480 * 4); // a full buffer starts it
				 ASSERT_EQ(pcm.state(), SNDRV_PCM_STATE_RUNNING);
				 // The pcm closes when the lambda returns, so the case's own boot expects 0.
				 ASSERT_EQ(t.cmd("boot"), -EBUSY);
			 },
			 0, nullptr},
		BootCase{"AlreadyRunning", [](TonehallFw &t) { ASSERT_EQ(t.cmd("boot"), 0); }, -EALREADY, nullptr},
		BootCase{"NoBootDone",
			 [](TonehallFw &t) { ASSERT_EQ(t.machine().set_knob({"abox", "no_boot_done", "1"}), ""); },
			 -ETIMEDOUT, "no BOOT_DONE (PC 0x18d01"},
		BootCase{"ImageFailsTheDspsCheck",
			 [](TonehallFw &t) {
				 auto img = vesk::hw::CalliopeImage::sram();
				 // One flipped bit leaves the DSP stopped at PC 0 with its panic word set, so
				 // BOOT_DONE never comes.
				 img[0x100] ^= 1;
				 t.write_fw("calliope_sram.bin", img);
			 },
			 -ETIMEDOUT, "no BOOT_DONE (PC 0x00000000, 0 msgs, panic word 0xdead0001)"}),
	[](const auto &info) { return std::string(info.param.name); });

// --- IPC ---

TEST_F(TonehallFw, TheQueueHoldsFifteenMessages)
{
	boot_fw();
	run_ms(5);
	// With queue_stalls set, the DSP stops reading the TX queue. Fifteen messages fill its slots;
	// RingLimit shows the index runs mod 16.
	ASSERT_EQ(machine().set_knob({"abox", "queue_stalls", "1"}), "");
	for (int i = 0; i < 15; i++)
		ASSERT_EQ(cmd("ctl 100 " + std::to_string(i)), 0) << i;
	uint64_t t0 = now_ns();
	// The sixteenth is retried until it gives up with -EBUSY. The elapsed time bounds the retries.
	EXPECT_EQ(cmd("ctl 100 15"), -EBUSY);
	// Fifty tries, 1 to 2 ms apart, and no wait after the last.
	EXPECT_GE(now_ns() - t0, 49'000'000u);
	EXPECT_LT(now_ns() - t0, 50'000'000u);
	EXPECT_FALSE(log_matching("IPC tx queue full").empty());
	// The DSP takes them all once it reads again.
	ASSERT_EQ(machine().set_knob({"abox", "queue_stalls", "0"}), "");
	ASSERT_EQ(cmd("ctl 101 1"), 0);
	run_ms(1);
	// Control 100 ends at 14, so the refused value 15 was never queued.
	EXPECT_EQ(dsp().controls().at(100), 14u);
	EXPECT_EQ(dsp().controls().at(101), 1u);
}

// rd_off and wr_off are byte offsets into a 15468-byte data ring. Each entry takes 768 bytes.
struct RingCase {
	uint32_t rd_off, wr_off;
	int result;
	uint32_t entry; // where the message goes when it is sent
};

class RingLimit : public TonehallFw, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingLimit, AnEntryNeedsRoomUpToTheRingEnd)
{
	const RingCase &c = GetParam();
	boot_fw();
	run_ms(5);
	ASSERT_EQ(machine().set_knob({"abox", "queue_stalls", "1"}), "");
	uint32_t idx = peek(TX + 4);
	// Setting the read index equal to the write index makes the slot queue look empty, so only the
	// byte ring's room decides.
	poke(TX + 0, idx);
	poke(TX + 0x388, c.rd_off);
	poke(TX + 0x38C, c.wr_off);
	EXPECT_EQ(cmd("ctl 7 7"), c.result);
	if (c.result)
		return;
	// A slot descriptor is 56 bytes from 0x008, and its word at +20 holds the entry's byte offset.
	// The data area starts at 0x394.
	EXPECT_EQ(peek(TX + 0x008 + idx * 56 + 20), c.entry);
	EXPECT_EQ(peek(TX + 0x394 + c.entry), 764u);
	EXPECT_EQ(peek(TX + 0x394 + c.entry + 4), 1u);
	EXPECT_EQ(peek(TX + 0x394 + c.entry + 4 + 8), 0xC1u);
	EXPECT_EQ(peek(TX + 0x38C), (c.entry + 768) % 15468);
	EXPECT_EQ(peek(TX + 4), (idx + 1) % 16);
}

// Traced: wr 14700 leaves exactly 768 bytes to the end, so the entry stays at 14700 and wr wraps
// to 0. wr 14701 leaves 767 bytes, so the entry moves to 0; that fits when rd is 768 and is -EBUSY
// when rd is 767. With wr 768, rd 1536 leaves exactly 768 bytes and is accepted, while rd 1535 is
// one short.
INSTANTIATE_TEST_SUITE_P(Tonehall, RingLimit,
			 ::testing::Values(RingCase{700, 14700, 0, 14700}, RingCase{768, 14701, 0, 0},
					   RingCase{767, 14701, -EBUSY, 0}, RingCase{1535, 768, -EBUSY, 0},
					   RingCase{1536, 768, 0, 768}),
	[](const auto &i) { return "rd" + std::to_string(i.param.rd_off) + "_wr" + std::to_string(i.param.wr_off); });

TEST_F(TonehallFw, AnOversizedEntryIsCutButTheRingAdvancesByItsLength)
{
	boot_fw();
	run_ms(5);
	uint32_t before = peek(RX + 0x388);
	std::vector<uint32_t> words(191, 0);
	words[0] = 5, words[2] = 0x77, words[5] = 0xA5, words[6] = 0xB6, words[7] = 0xC7;
	// The header claims 1000 bytes, more than the 764 the words hold.
	dsp().send_to_ap(words, 1000);
	run_ms(1);
	EXPECT_TRUE(log_has(std::string(DEV) + "fw msg 5/0x77 000000a5 000000b6 000000c7 (1000 bytes)")) << dmesg();
	// The read offset moves past the claimed length plus its 4-byte header: 1000 + 4.
	EXPECT_EQ(peek(RX + 0x388), (before + 1004) % 15468);
	EXPECT_TRUE(status().starts_with("running 1 in_call 0 version 0x43313037 msgs 3 "));
}

struct PositionCase {
	uint32_t index, pos, reply;
};

class PositionReply : public TonehallFw, public ::testing::WithParamInterface<PositionCase> {};

TEST_P(PositionReply, IsHalfTheCallBufferAheadOnceAcknowledged)
{
	const PositionCase &c = GetParam();
	boot_fw();
	run_ms(5);
	size_t n = dsp().taken().size();
	// A position request, cmd 18, for engine c.index at c.pos.
	dsp().send_to_ap({2, c.index, 18, c.index, 0, c.index, c.pos});
	run_ms(1);
	// A request before cmd 22 with argument 1 has switched the acknowledgement on gets no reply.
	EXPECT_EQ(dsp().taken().size(), n) << "answered before the acknowledgement";
	dsp().send_to_ap({2, c.index, 22, c.index, 0, c.index, 1});
	run_ms(1);
	EXPECT_TRUE(log_has(std::string(DEV) + "RDMA" + std::to_string(c.index) + " ack on"));
	dsp().send_to_ap({2, c.index, 18, c.index, 0, c.index, c.pos});
	run_ms(1);
	ASSERT_EQ(dsp().taken().size(), n + 1);
	const auto &r = dsp().taken().back();
	EXPECT_EQ(r.type(), 2u);
	EXPECT_EQ(r.cmd(), 22u);
	EXPECT_EQ(r.index(), c.index);
	EXPECT_EQ(r.w[3], c.index);
	EXPECT_EQ(r.w[4], c.reply);
	EXPECT_EQ(r.arg0, c.index);
	// The ack mask has bit c.index set: 0x10 for engine 4, 0x80 for engine 7. msgs 5 counts the
	// two boot messages and the three sent here.
	EXPECT_TRUE(status().starts_with("running 1 in_call 0 version 0x43313037 msgs 5 ack 0x" +
					 std::string(c.index == 4 ? "10" : "80") + "/1\n"))
		<< status();
	dsp().send_to_ap({2, c.index, 22, c.index, 0, c.index, 0});
	run_ms(1);
	EXPECT_TRUE(log_has(std::string(DEV) + "RDMA" + std::to_string(c.index) + " ack off"));
}

// The reply is (pos + half) mod buffer. Engine 4's buffer is 7680: 100 + 3840 = 3940, and 7000 +
// 3840 = 10840, minus 7680, is 3160. Engine 7's is 30720: 20000 + 15360 - 30720 = 4640, and 0
// gives 15360.
INSTANTIATE_TEST_SUITE_P(Tonehall, PositionReply,
			 ::testing::Values(PositionCase{4, 100, 3940}, PositionCase{4, 7000, 3160},
					   PositionCase{7, 20000, 4640}, PositionCase{7, 0, 15360}),
	[](const auto &i) { return "dma" + std::to_string(i.param.index) + "_at" + std::to_string(i.param.pos); });

TEST_F(TonehallFw, PositionRequestsForOtherEnginesGoUnanswered)
{
	boot_fw();
	run_ms(5);
	// Engine 5's acknowledgement is logged, but its request, type 3's request and engine 9's ack
	// get no reply.
	dsp().send_to_ap({2, 0, 22, 0, 0, 5, 1});
	dsp().send_to_ap({2, 0, 18, 0, 0, 5, 64});
	dsp().send_to_ap({3, 0, 18, 0, 0, 4, 64});
	dsp().send_to_ap({2, 0, 22, 0, 0, 9, 1});
	run_ms(1);
	// Only the two boot-time messages were taken.
	EXPECT_EQ(dsp().taken().size(), 2u);
	EXPECT_TRUE(log_has(std::string(DEV) + "RDMA5 ack on"));
	// The ack for engine 9 is logged as a plain firmware message, cmd 0x16.
	EXPECT_TRUE(log_has(std::string(DEV) + "fw msg 2/0x16 00000009 00000001 00000000 (28 bytes)")) << dmesg();
}

// --- commands ---

struct CmdCase {
	const char *text;
	bool firmware;
	int result;
};

class Command : public TonehallFw, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(Command, IsRefusedOrRuns)
{
	const CmdCase &c = GetParam();
	if (c.firmware)
		boot_fw();
	else
		boot_audio();
	EXPECT_EQ(cmd(c.text), c.result) << c.text;
}

// Without firmware, ctl is -EIO. Of the sfr offsets tried, only 0x40 is accepted; of the speaker
// engines tried, only 3. A trailing word after stop is refused, but one after sfr's value is
// accepted. stop succeeds even with no firmware running.
INSTANTIATE_TEST_SUITE_P(
	Tonehall, Command,
	::testing::Values(CmdCase{"ctl 1 2", false, -EIO}, CmdCase{"ctl 1 2", true, 0},
			  CmdCase{"sfr 0x1002 1", false, -EINVAL}, CmdCase{"sfr 0x1000 1", false, -EINVAL},
			  CmdCase{"sfr -4 1", false, -EINVAL}, CmdCase{"sfr 0x42 1", false, -EINVAL},
			  CmdCase{"spk 8", false, -EINVAL}, CmdCase{"spk -1", false, -EINVAL},
			  CmdCase{"spk 4", false, -EINVAL}, CmdCase{"spk 6", false, -EINVAL},
			  CmdCase{"spk 7", false, -EINVAL}, CmdCase{"spk 3", false, 0}, CmdCase{"own", false, 0},
			  CmdCase{"unown\n", false, 0}, CmdCase{"owner", false, -EINVAL},
			  CmdCase{"tone", true, -EINVAL}, CmdCase{"stop", false, 0}, CmdCase{"reboot", false, -EINVAL},
			  CmdCase{"stop                            x", false, -EINVAL},
			  CmdCase{"sfr 0x40 0x1234                 trailing", false, 0}),
	[](const auto &i) { return vesk::test::case_name(i.param.text) + (i.param.firmware ? "_fw" : ""); });

TEST_F(TonehallFw, SfrWritesTheRegisterWithTheBlockPowered)
{
	boot_audio();
	EXPECT_FALSE(abox().powered());
	// The block was unpowered, yet the write lands and reads back.
	EXPECT_EQ(cmd("sfr 0x0040 0x77"), 0);
	EXPECT_EQ(sfr(0x0040), 0x77u);
	// A leading 0 is read as octal.
	EXPECT_EQ(cmd("sfr 0x48 01234"), 0); // octal
	EXPECT_EQ(sfr(0x0048), 01234u);
}

TEST_F(TonehallFw, SpkMovesTheAppPlaybackToAnotherEngine)
{
	boot_audio();
	ASSERT_EQ(cmd("spk 3"), 0);
	AlsaPcm pcm(user(), SPEAKER);
	ASSERT_EQ(pcm.set_params(speaker_cfg), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	// After spk 3 the speaker stream uses the engine at 0x1300 instead of the one at 0x1000, with
	// its buffer at 0x91300000.
	EXPECT_EQ(sfr(0x1308), 0x91300000u);
	EXPECT_EQ(sfr(0x1300) & 0xFFFF0000, 0x00400000u);
	// Not while the stream holds its mapping.
	EXPECT_EQ(cmd("spk 2"), -EINVAL);
}

// --- faults ---

TEST_F(TonehallFw, AWatchdogIsReportedAndTheFirmwareKeepsRunning)
{
	boot_fw({{"abox", "watchdog", "1"}});
	run_ms(5);
	// The watchdog is logged with the DSP's PC, and the firmware still takes commands afterwards.
	EXPECT_EQ(log_matching("calliope watchdog (PC 0x18d01").size(), 1u) << dmesg();
	EXPECT_TRUE(status().starts_with("running 1 "));
	EXPECT_EQ(cmd("ctl 5 5"), 0);
}

TEST_F(TonehallFw, AWriteIndexBeyondTheSlotsStopsTheDrain)
{
	boot_fw();
	run_ms(5);
	ASSERT_EQ(machine().set_knob({"abox", "bad_write_index", "1"}), "");
	dsp().send_to_ap({7, 0, 1});
	run_ms(1);
	// A write index of 35 is outside the slots, so it is logged and nothing is read from the
	// queue. stop still succeeds.
	EXPECT_FALSE(log_matching("IPC rx write index 35 out of range").empty()) << dmesg();
	EXPECT_EQ(cmd("stop"), 0);
}

TEST_F(TonehallFw, ASpuriousInterruptIsNotHandled)
{
	boot_fw();
	run_ms(5);
	ASSERT_EQ(machine().set_knob({"abox", "spurious_irq", "1"}), "");
	run_ms(1);
	// After the spurious interrupt the AP's line is left low, and later IPC still gets through.
	EXPECT_FALSE(abox().gic().ap_line().level());
	EXPECT_EQ(cmd("ctl 1 1"), 0);
	run_ms(1);
	EXPECT_EQ(dsp().controls().at(1), 1u);
}

TEST_F(TonehallFw, ADspThatDoesNotReachStandbyIsPoweredDownAnyway)
{
	boot_fw({{"abox", "no_standby", "1"}});
	constexpr uint64_t CORE0_STATUS = 0x15860000 + 0x2DA4;
	std::vector<uint64_t> reads;
	vesk::phys().trace_hook = [&](const vesk::IoTraceEntry &e) {
		if (e.op == vesk::IoOp::Read && e.phys == CORE0_STATUS)
			reads.push_back(e.ns);
	};
	vesk::phys().enable_trace(true);
	uint64_t t0 = now_ns();
	EXPECT_EQ(cmd("stop"), 0);
	vesk::phys().enable_trace(false);
	vesk::phys().trace_hook = nullptr;
	// Drops the trace entries gathered during the stop.
	vesk::phys().take_trace();
	// The stop waits at least the 100 ms deadline for standby before powering down anyway.
	EXPECT_GE(now_ns() - t0, 100'000'000u);
	// Polled with sleeps of 26 to 100 us, and read once more at the deadline.
	ASSERT_GE(reads.size(), 3u);
	// The last gap is left out because the final read comes at the deadline, not after a full
	// sleep.
	for (size_t i = 1; i + 1 < reads.size(); i++)
		ASSERT_GE(reads[i] - reads[i - 1], 26'000u) << i;
	// At most 100 ms / 26 us = 3846 polls, plus the first read and the one at the deadline, with
	// one read of slack.
	EXPECT_LE(reads.size(), 100'000'000u / 26'000u + 3);
	EXPECT_TRUE(log_has(std::string(DEV) + "core0 did not reach standby (0x1)")) << dmesg();
	EXPECT_FALSE(dsp().running());
	EXPECT_TRUE(status().starts_with("running 0 "));
}

TEST_F(TonehallFw, AnUnmappedAccessIsAReportedFault)
{
	boot_fw();
	uint8_t b[4] = {};
	// Both IOVAs lie outside the firmware's mapping, so each access fails and the SysMMU fault is
	// logged with its direction.
	EXPECT_FALSE(abox().bus_write(0x9F000000, b));
	EXPECT_FALSE(abox().bus_read(0x9F001000, b));
	run_ms(1);
	EXPECT_TRUE(log_has(std::string(DEV) + "SysMMU fault at IOVA 0x9f000000 (write)")) << dmesg();
	EXPECT_TRUE(log_has(std::string(DEV) + "SysMMU fault at IOVA 0x9f001000 (read)")) << dmesg();
}

TEST_F(TonehallFw, UnbindStopsTheFirmwareAndReleasesTheDomain)
{
	boot_fw();
	struct device *dev = abox_dev();
	ASSERT_NE(dev, nullptr);
	// Unbinding the driver stops the DSP and removes the debugfs firmware file.
	device_release_driver(dev);
	put_device(dev);
	EXPECT_FALSE(dsp().running());
	EXPECT_FALSE(user().exists(FIRMWARE));
}

} // namespace
