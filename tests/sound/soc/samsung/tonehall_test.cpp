// tonehall on the handset: power-up and its failures, the Q-channel words,
// runtime power and the sleep refusal, parameters per DAI, the serial-port
// words, the DMA pointer and stop, debugfs and unbind.
#include "audio_rig.h"
#include "../../../../sound/soc/samsung/tonehall/abox.h"
#include "case_name.h"
#include "spoiled_store.h"

#include <linux/delay.h>
#include <linux/device.h>

#include <cstdio>
#include <functional>
#include <optional>

namespace {

using vesk::User;
using vesk::handset::KnobSetting;
using vesk::programs::AlsaPcm;
using vesk::programs::PcmConfig;
using vesk::test::AudioRig;

// The speaker shape is 32-bit stereo at 48000 Hz, with four periods of 480 frames. Each period is
// 10 ms and the whole buffer is 40 ms, the timing that the pointer and overrun tests rely on.
const PcmConfig speaker_cfg = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};
const PcmConfig record_cfg = {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4};
constexpr const char *SPEAKER = "/dev/snd/pcmC0D1p";
constexpr const char *RECORD = "/dev/snd/pcmC0D0c";

using Tonehall = AudioRig;

// Prints n 32-bit words as space-separated two-digit hex bytes, in the host's memory order, so on
// a little-endian host the word 6 prints as "06 00 00 00". buf holds one " xx" plus the
// terminating NUL.
std::string hex_bytes(const uint32_t *words, size_t n)
{
	std::string out;
	const auto *b = reinterpret_cast<const uint8_t *>(words);
	char buf[4];
	for (size_t i = 0; i < n * 4; i++) {
		std::snprintf(buf, sizeof(buf), i ? " %02x" : "%02x", b[i]);
		out += buf;
	}
	return out;
}

// One injected power-up fault: knob is set to value on the "abox" node at boot. err is the result
// the open must return in place of a descriptor.
struct PowerFault {
	const char *knob;
	const char *value;
	int err;
	const char *message; // nullptr: none of its own
};

// Runs once per PowerFault; each case boots its own rig with only that knob set.
class PowerUpFailure : public AudioRig, public ::testing::WithParamInterface<PowerFault> {};

TEST_P(PowerUpFailure, FailsTheOpenWithTheHardwaresError)
{
	const PowerFault &f = GetParam();
	boot_audio({{"abox", f.knob, f.value}});
	uint64_t t0 = now_ns();
	AlsaPcm pcm(user(), SPEAKER);
	EXPECT_EQ(pcm.fd(), f.err);
	if (f.message) {
		// The expected message is the DEV prefix followed by the case's own text.
		EXPECT_TRUE(log_has(std::string(DEV) + f.message)) << dmesg();
	}
	// Only the PLL case bounds the open's duration: at least 10 ms and less than 12 ms from just
	// before the open.
	if (std::string(f.knob) == "pll_never_locks") {
		// About 10 ms of polling before giving up.
		EXPECT_GE(now_ns() - t0, 10'000'000u);
		EXPECT_LT(now_ns() - t0, 12'000'000u);
	}
	// Empties the checker's collected reports, so the faults this case provokes on purpose are not
	// left behind.
	machine().checker().take();
}

INSTANTIATE_TEST_SUITE_P(
	Tonehall, PowerUpFailure,
	::testing::Values(PowerFault{"pll_never_locks", "1", -ETIMEDOUT, "PLL_AUD0 did not lock: 0x802d0100"},
			  PowerFault{"divider_stuck", "1", -ETIMEDOUT, nullptr},
			  PowerFault{"syspower_stuck", "1", -ETIMEDOUT, "SYSPOWER did not come up"},
			  PowerFault{"ip_index", "0x12345678", -ENODEV, "unexpected IP index 0x12345678"}),
	[](const auto &i) { return std::string(i.param.knob); });

// 26 Q-channel words are checked. Their boot values come from the model and are compared both with
// the probe's log line and with the registers after each power-up.
TEST_F(Tonehall, QchannelWordsAreSavedAtProbeAndRestoredAtEveryPowerUp)
{
	boot_audio();
	auto &cmu = abox().cmu();
	uint32_t boot[26], reset[26];
	for (size_t i = 0; i < 26; i++) {
		boot[i] = cmu.boot_qch(i);
		// 6 is the value each Q-channel word is expected to hold after the block loses power, as
		// shown in the second log line.
		reset[i] = 6;
	}
	EXPECT_TRUE(log_has(std::string(DEV) + "CMU_AUD as S-Boot left it: option 00000101, qch " + hex_bytes(boot, 26)))
		<< dmesg();
	// Two rounds, so the second power-up follows an autosuspend and must restore the saved words
	// again, not rely on the first restore.
	for (int round = 0; round < 2; round++) {
		{
			AlsaPcm pcm(user(), SPEAKER);
			ASSERT_TRUE(pcm.ok()) << dmesg();
			for (size_t i = 0; i < 26; i++)
				EXPECT_EQ(cmu.regs().value(cmu.QCH[i]), boot[i]) << i;
			// 0x101 matches the "option 00000101" that the probe logged, so the option word is put
			// back along with the Q-channel words.
			EXPECT_EQ(cmu.regs().value(0x0800), 0x101u);
		}
		run_ms(3100); // autosuspend: the block powers down and loses the words
	}
	// The words as the first power-up found them, once.
	EXPECT_EQ(log_matching("CMU_AUD after the power cycle").size(), 1u);
	EXPECT_TRUE(log_has(std::string(DEV) + "CMU_AUD after the power cycle: option 00000000, qch " + hex_bytes(reset, 26)));
}

TEST_F(Tonehall, WithoutTheResetMarkTheWordsAreLeftAsTheHardwareHasThem)
{
	// With inform3 cleared, the probe must log once that it skipped the save, and power-up leaves
	// word 0x3000 at its reset value 6. Streams still reach prepare.
	boot_audio({{"system-controller@15860000", "inform3", "0"}});
	EXPECT_EQ(log_matching("reset mark not set yet: CMU_AUD Q-channels not saved").size(), 1u);
	AlsaPcm pcm(user(), SPEAKER);
	ASSERT_TRUE(pcm.ok());
	EXPECT_EQ(abox().cmu().regs().value(0x3000), 6u);
	EXPECT_TRUE(log_matching("CMU_AUD after the power cycle").empty());
	ASSERT_EQ(pcm.set_params(speaker_cfg), 0);
	ASSERT_EQ(pcm.prepare(), 0);
}

// While the block is powered, a system sleep is refused with -EBUSY. This holds even after the
// stream closes, until autosuspend takes the block down.
TEST_F(Tonehall, SleepWaitsUntilTheBlockHasAutosuspended)
{
	boot_audio();
	auto *dev = abox_dev();
	ASSERT_NE(dev, nullptr);
	{
		AlsaPcm pcm(user(), SPEAKER);
		ASSERT_TRUE(pcm.ok());
		EXPECT_TRUE(abox().powered());
		EXPECT_EQ(sleep(100), -EBUSY);
		EXPECT_TRUE(log_has(std::string(DEV) + "active, the system sleep waits"));
	}
	// Going by this check and the next, the autosuspend delay lies between 2900 and 3100 ms after
	// the close.
	run_ms(2900);
	EXPECT_TRUE(abox().powered());
	EXPECT_EQ(sleep(100), -EBUSY);
	run_ms(200);
	EXPECT_FALSE(abox().powered());
	// Two lines, one for each refused sleep: the one with the stream open and the one at 2900 ms.
	EXPECT_EQ(log_matching("active, the system sleep waits").size(), 2u);
	EXPECT_EQ(sleep(100), 0) << dmesg();
	// Drops the reference on dev that the test holds.
	put_device(dev);
}

// "pcmC0D1p_s32_2ch_48000Hz_480x4": the node and the stream's shape.
std::string pcm_case_name(const char *path, const PcmConfig &c)
{
	// Keeps only the part after the last '/'. Any format other than S16_LE is labelled s32.
	std::string node = std::string(path).substr(std::string(path).rfind('/') + 1);
	return vesk::test::case_name(node + (c.format == SNDRV_PCM_FORMAT_S16_LE ? "_s16_" : "_s32_") +
				     std::to_string(c.channels) + "ch_" + std::to_string(c.rate) + "Hz_" +
				     std::to_string(c.period_frames) + "x" + std::to_string(c.periods));
}

struct ParamCase {
	const char *path;
	PcmConfig cfg;
	long expected;
};

// Each case opens one node and expects hw_params to return `expected`, 0 or -EINVAL.
class Params : public AudioRig, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(Params, FollowTheDaiAndTheHardwareDescription)
{
	boot_audio();
	const ParamCase &c = GetParam();
	AlsaPcm pcm(user(), c.path);
	ASSERT_TRUE(pcm.ok());
	EXPECT_EQ(pcm.set_params(c.cfg), c.expected) << dmesg();
}

// Speaker: S32 only, 2 to 4 channels, 48000 Hz. It rejects 441-frame periods at 44100 Hz,
// 100-frame periods, and a 2-frame by 64 layout. Record takes S16 or S32 but only stereo. D2c
// takes 16000 Hz but not 48000.
INSTANTIATE_TEST_SUITE_P(
	Tonehall, Params,
	::testing::Values(ParamCase{SPEAKER, {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4}, 0},
			  ParamCase{SPEAKER, {SNDRV_PCM_FORMAT_S32_LE, 3, 48000, 480, 4}, 0},
			  ParamCase{SPEAKER, {SNDRV_PCM_FORMAT_S32_LE, 4, 48000, 480, 4}, 0},
			  ParamCase{SPEAKER, {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4}, -EINVAL},
			  ParamCase{SPEAKER, {SNDRV_PCM_FORMAT_S32_LE, 2, 44100, 441, 4}, -EINVAL},
			  ParamCase{SPEAKER, {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 100, 4}, -EINVAL},
			  ParamCase{SPEAKER, {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 2, 64}, -EINVAL},
			  ParamCase{RECORD, {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4}, 0},
			  ParamCase{RECORD, {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4}, 0},
			  ParamCase{RECORD, {SNDRV_PCM_FORMAT_S16_LE, 1, 48000, 480, 4}, -EINVAL},
			  ParamCase{RECORD, {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 100, 4}, -EINVAL},
			  ParamCase{"/dev/snd/pcmC0D2c", {SNDRV_PCM_FORMAT_S16_LE, 2, 16000, 160, 4}, 0},
			  ParamCase{"/dev/snd/pcmC0D2c", {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4}, -EINVAL},
			  ParamCase{"/dev/snd/pcmC0D3p", {SNDRV_PCM_FORMAT_S32_LE, 4, 48000, 480, 4}, 0}),
	[](const auto &i) { return pcm_case_name(i.param.path, i.param.cfg); });

// port selects the per-port register slots. div is the expected CMU divider word and ctrl1 the
// expected SFR frame word.
struct PortCase {
	const char *path;
	PcmConfig cfg;
	unsigned port;
	uint32_t div, ctrl1;
};

class PortWords : public AudioRig, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortWords, DividerAndFrameWordFollowTheStream)
{
	boot_audio();
	const PortCase &c = GetParam();
	AlsaPcm pcm(user(), c.path);
	ASSERT_EQ(pcm.set_params(c.cfg), 0) << dmesg();
	// Per-port offsets, worked for port 1: divider at CMU 0x1830, frame word at SFR 0x0514,
	// control word at SFR 0x0510, and bit 3 of SFR 0x0038.
	EXPECT_EQ(cmu(0x182C + 4 * c.port), c.div);
	EXPECT_EQ(sfr(0x0504 + 0x10 * c.port), c.ctrl1);
	EXPECT_EQ(sfr(0x0500 + 0x10 * c.port), 0x01000014u);
	EXPECT_EQ(sfr(0x0038) & (1u << (c.port + 2)), 1u << (c.port + 2));
	ASSERT_EQ(pcm.prepare(), 0);
	// Four periods of samples. Port 1 is started by writing the whole buffer (period_frames × 4
	// frames); port 0 is a capture and is started explicitly.
	std::vector<int32_t> data(c.cfg.period_frames * c.cfg.channels * 4);
	if (c.port == 1)
		EXPECT_EQ(pcm.writei(data.data(), c.cfg.period_frames * 4), (long)c.cfg.period_frames * 4);
	else
		EXPECT_EQ(pcm.start(), 0);
	run_ms(5);
	// After the start, the low two bits of the control word read 1 on port 1 and 2 on port 0. drop
	// must clear them, and HW_FREE must clear the port's bit in 0x0038.
	EXPECT_EQ(sfr(0x0500 + 0x10 * c.port) & 3, c.port == 1 ? 1u : 2u);
	// The bit clock follows the divider word: div 11 gives 73728000 / 12 = 6144000 Hz, and div 47
	// gives 73728000 / 48 = 1536000 Hz.
	EXPECT_EQ(abox().port_format(c.port).bclk_hz, 73728000u / (c.div + 1));
	EXPECT_EQ(pcm.drop(), 0);
	EXPECT_EQ(sfr(0x0500 + 0x10 * c.port) & 3, 0u);
	EXPECT_EQ(pcm.ioctl(SNDRV_PCM_IOCTL_HW_FREE), 0);
	EXPECT_EQ(sfr(0x0038) & (1u << (c.port + 2)), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Tonehall, PortWords,
	::testing::Values(PortCase{SPEAKER, {SNDRV_PCM_FORMAT_S32_LE, 4, 48000, 480, 4}, 1, 11, 0x1B4DF7DF},
			  PortCase{SPEAKER, {SNDRV_PCM_FORMAT_S32_LE, 3, 48000, 480, 4}, 1, 15, 0x1A49F7DF},
			  PortCase{RECORD, {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4}, 0, 47, 0x0984F000}),
	[](const auto &i) { return pcm_case_name(i.param.path, i.param.cfg); });

// A power-up word the driver gets wrong, made on the bus: the block reports it
// once the audio clocks run. from_store: the first store to it that goes wrong
// (one store per power-up; the second power-up follows an autosuspend).
struct SpoiltWord {
	// phys is the bus address whose stores are spoilt. alter returns the value to store, or
	// nullopt for the cases expected to report the word as not set up.
	const char *name;
	uint64_t phys;
	unsigned from_store;
	std::function<std::optional<uint64_t>(uint64_t)> alter;
	const char *report;
};

class PowerUpWord : public AudioRig, public ::testing::WithParamInterface<SpoiltWord> {};

TEST_P(PowerUpWord, WrongOrMissingIsReportedWhenTheClocksRun)
{
	const SpoiltWord &c = GetParam();
	boot_audio();
	unsigned stores = 0;
	// Stores numbered below from_store pass through unchanged; every store from then on goes
	// through alter.
	vesk::test::SpoiledStore spoil(c.phys, [&](uint64_t v) -> std::optional<uint64_t> {
		return stores++ < c.from_store ? std::optional<uint64_t>(v) : c.alter(v);
	});
	std::vector<std::string> said;
	// Runs from_store + 1 power-ups. The checker must stay silent before power-up from_store, and
	// said must be non-empty from that power-up on, since it accumulates.
	for (unsigned power_up = 0; power_up <= c.from_store; power_up++) {
		AlsaPcm pcm(user(), SPEAKER);
		ASSERT_EQ(pcm.set_params(speaker_cfg), 0);
		ASSERT_EQ(pcm.prepare(), 0);
		std::vector<int32_t> data(480 * 2 * 4);
		ASSERT_EQ(pcm.writei(data.data(), 480 * 4), 480 * 4);
		run_ms(5);
		for (const auto &v : machine().checker().take())
			said.push_back(v.model + ": " + v.text);
		EXPECT_EQ(said.empty(), power_up < c.from_store) << power_up;
		EXPECT_EQ(pcm.drop(), 0);
		EXPECT_EQ(pcm.close(), 0);
		// Waits past the autosuspend delay, so the next open is a fresh power-up with fresh
		// stores.
		run_ms(3100);
	}
	ASSERT_FALSE(said.empty());
	EXPECT_EQ(said[0], c.report);
	machine().checker().take();
}

// Bases for the offsets in the reports: SFR + 0x0204 is reported as "SFR 0x0204", CMU + 0x1804 as
// "DIV_1804".
constexpr uint64_t SFR = 0x18c50000, CMU = 0x18c00000;

// Worked values: v ^ 1 turns the expected 0x02003000 into 0x02003001, and v + 1 turns locktime
// 0x96 into 0x97 and DIV_180C 5 into 6.
INSTANTIATE_TEST_SUITE_P(
	Tonehall, PowerUpWord,
	::testing::Values(
		SpoiltWord{"Spus0204Bit12", SFR + 0x0204, 0, [](uint64_t v) { return v | 0x1000; },
			   "abox: SFR 0x0204 set up as 0x00001000 after the power-up (0x00000000 expected)"},
		SpoiltWord{"Spus0280", SFR + 0x0280, 0, [](uint64_t v) { return v ^ 1; },
			   "abox: SFR 0x0280 set up as 0x02003001 after the power-up (0x02003000 expected)"},
		SpoiltWord{"Spum0328Skipped", SFR + 0x0328, 0, [](uint64_t) { return std::nullopt; },
			   "abox: SFR 0x0328 not set up since the power-up"},
		SpoiltWord{"Spum0328SkippedAtTheSecondPowerUp", SFR + 0x0328, 1, [](uint64_t) { return std::nullopt; },
			   "abox: SFR 0x0328 not set up since the power-up"},
		SpoiltWord{"Cmu100C", CMU + 0x100C, 0, [](uint64_t v) { return v | 1; },
			   "cmu_aud: CLK_CON_100C is 0x1 while the audio clocks run (0x0 expected)"},
		SpoiltWord{"PllLocktime", CMU + 0x0000, 0, [](uint64_t v) { return v + 1; },
			   "cmu_aud: PLL_AUD0_LOCKTIME is 0x97 while the audio clocks run (0x96 expected)"},
		// The dividers come back at their reset values with the domain.
		SpoiltWord{"Div1804NotRestored", CMU + 0x1804, 1, [](uint64_t) { return std::nullopt; },
			   "cmu_aud: DIV_1804 is 0x0 while the audio clocks run (0x6 expected)"},
		SpoiltWord{"Div180COneMore", CMU + 0x180C, 0, [](uint64_t v) { return v + 1; },
			   "cmu_aud: DIV_180C is 0x6 while the audio clocks run (0x5 expected)"}),
	[](const auto &i) { return std::string(i.param.name); });

// The codec and the amplifiers find the bus's format, clock edge and slot
// width against what their ports were told: one field spoilt between
// hw_params and the start.
struct ChipField {
	const char *name;
	const char *path;
	PcmConfig cfg;
	// chip also picks the start: the amplifier cases play on the speaker via writei, and the codec
	// cases start the recording explicitly.
	int chip; // -1 the codec, else the amplifier
	uint8_t reg, xor_bits;
	const char *report;
};

class ChipPort : public AudioRig, public ::testing::WithParamInterface<ChipField> {};

TEST_P(ChipPort, ReportsABusOtherThanItWasToldOf)
{
	const ChipField &c = GetParam();
	boot_audio();
	AlsaPcm pcm(user(), c.path);
	ASSERT_EQ(pcm.set_params(c.cfg), 0) << dmesg();
	ASSERT_EQ(pcm.prepare(), 0);
	// Nothing may be reported after prepare, so the first report below comes from the spoilt field
	// alone.
	ASSERT_TRUE(machine().checker().empty());
	auto &regs = c.chip < 0 ? codec().regs : amp(c.chip).regs;
	// Flips xor_bits in the chip's register model after prepare and before the start. Going by the
	// reports, 1 swaps I2S and DSP mode A, 2 inverts the bit clock, and 0x30 changes the slot
	// width between 16 and 32.
	regs[c.reg] ^= c.xor_bits;
	std::vector<int32_t> data(c.cfg.period_frames * c.cfg.channels * 4);
	if (c.chip >= 0)
		ASSERT_EQ(pcm.writei(data.data(), c.cfg.period_frames * 4), (long)c.cfg.period_frames * 4);
	else
		ASSERT_EQ(pcm.start(), 0);
	run_ms(5);
	auto said = machine().checker().take();
	ASSERT_FALSE(said.empty());
	EXPECT_EQ(said[0].model + ": " + said[0].text, c.report);
	EXPECT_EQ(pcm.drop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
	Tonehall, ChipPort,
	::testing::Values(
		ChipField{"AmpFormat", SPEAKER, speaker_cfg, 0, vesk::hw::Cs35l41::ASP_FMT, 1,
			  "amplifier@40: ASP: bus runs DSP mode A, port set for I2S"},
		ChipField{"AmpClockEdge", SPEAKER, speaker_cfg, 1, vesk::hw::Cs35l41::ASP_FMT, 2,
			  "amplifier@41: ASP: bit clock inverted on the bus, normal at the port"},
		ChipField{"AmpSlotWidth", SPEAKER, speaker_cfg, 0, vesk::hw::Cs35l41::ASP_WIDTH, 0x30,
			  "amplifier@40: ASP: slots of 32 bits on the bus, 16 at the port"},
		ChipField{"CodecFormat", RECORD, record_cfg, -1, vesk::hw::Cs47l93::AIF1_FMT, 1,
			  "codec@1a: AIF1: bus runs I2S, port set for DSP mode A"},
		ChipField{"CodecClockEdge", RECORD, record_cfg, -1, vesk::hw::Cs47l93::AIF1_FMT, 2,
			  "codec@1a: AIF1: bit clock normal on the bus, inverted at the port"},
		ChipField{"CodecSlotWidth", RECORD, record_cfg, -1, vesk::hw::Cs47l93::AIF1_WIDTH, 0x30,
			  "codec@1a: AIF1: slots of 16 bits on the bus, 32 at the port"}),
	[](const auto &i) { return std::string(i.param.name); });

TEST_F(Tonehall, PointerTakesTheEnginePositionOnceItRuns)
{
	boot_audio();
	AlsaPcm pcm(user(), RECORD);
	ASSERT_EQ(pcm.set_params(record_cfg), 0);
	// The second run follows a stop: the engine starts over from the buffer start.
	for (int run = 0; run < 2; run++) {
		ASSERT_EQ(pcm.prepare(), 0);
		run_ms(1);
		// Bit 31 of SFR 0x3130 still reads 0 after prepare, before the start.
		EXPECT_EQ(sfr(0x3100 + 0x30) >> 31, 0u) << run;
		snd_pcm_sync_ptr sp = {};
		sp.flags = SNDRV_PCM_SYNC_PTR_HWSYNC | SNDRV_PCM_SYNC_PTR_APPL | SNDRV_PCM_SYNC_PTR_AVAIL_MIN;
		ASSERT_EQ(pcm.sync_ptr(sp), 0);
		// Before the start, the pointer is at 0 on both runs.
		EXPECT_EQ(sp.s.status.hw_ptr, 0u);
		ASSERT_EQ(pcm.start(), 0);
		run_ms(15); // one and a half periods: the timer has reported one
		ASSERT_EQ(pcm.sync_ptr(sp), 0);
		uint64_t engine = abox().dma_position(true, 1);
		// record_cfg is S16 stereo, so 2 bytes × 2 channels = 4 bytes per frame; the engine's byte
		// position divided by 4 is the frame position. At 15 ms and 48000 Hz that is about 720
		// frames, hence the bounds of one and two 480-frame periods.
		EXPECT_EQ(sp.s.status.hw_ptr, engine / 4) << "the engine's position, not the period count; run " << run;
		EXPECT_GT(sp.s.status.hw_ptr, 480u) << run;
		EXPECT_LT(sp.s.status.hw_ptr, 960u) << run;
		EXPECT_EQ(pcm.drop(), 0);
	}
}

TEST_F(Tonehall, StopWaitsAtMostFortyMillisecondsForTheEngine)
{
	// With the engine never acknowledging the stop, drop must still return 0 after 40 to 41 ms and
	// leave bit 0 of SFR 0x1000 clear.
	boot_audio({{"abox", "dma_stop_stuck", "1"}});
	AlsaPcm pcm(user(), SPEAKER);
	ASSERT_EQ(pcm.set_params(speaker_cfg), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	std::vector<int32_t> data(480 * 2 * 4);
	ASSERT_EQ(pcm.writei(data.data(), 480 * 4), 480 * 4);
	run_ms(3);
	uint64_t t0 = now_ns();
	EXPECT_EQ(pcm.drop(), 0);
	EXPECT_GE(now_ns() - t0, 40'000'000u);
	EXPECT_LT(now_ns() - t0, 41'000'000u);
	EXPECT_EQ(sfr(0x1000) & 1, 0u);
}

// A capture that overruns is stopped from inside its own period timer, whose
// cancel cannot take the running callback, and the callback arms it again:
// the stop's synchronisation cancels it before the close frees the runtime.
TEST_F(Tonehall, AStreamStoppedFromItsOwnPeriodTimerLeavesNoTimerAfterTheClose)
{
	boot_audio();
	AlsaPcm pcm(user(), RECORD);
	ASSERT_EQ(pcm.set_params(record_cfg), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	ASSERT_EQ(pcm.start(), 0);
	struct device *dev = abox_dev();
	ASSERT_NE(dev, nullptr);
	// Keeps the driver data to watch the capture timer of dma[1] across the close.
	auto *abox = static_cast<struct abox_data *>(dev_get_drvdata(dev));
	put_device(dev);
	snd_pcm_sync_ptr sp = {};
	// The capture is never read, so its 40 ms buffer fills. The loop polls the state each
	// millisecond, for up to 100 ms, until it reports XRUN.
	for (int ms = 0; ms < 100 && sp.s.status.state != SNDRV_PCM_STATE_XRUN; ms++) {
		run_ms(1);
		ASSERT_EQ(pcm.sync_ptr(sp), 0);
	}
	ASSERT_EQ(sp.s.status.state, (snd_pcm_state_t)SNDRV_PCM_STATE_XRUN);
	ASSERT_TRUE(hrtimer_active(&abox->dma[1].timer)) << "armed again by the callback that stopped it";
	EXPECT_EQ(pcm.close(), 0);
	EXPECT_FALSE(hrtimer_active(&abox->dma[1].timer));
}

TEST_F(Tonehall, RegsReadsSuspendedWithoutPoweringTheBlock)
{
	boot_audio();
	// While suspended, the dump is just "suspended" and the read must not power the block up.
	EXPECT_EQ(user().read_file("/sys/kernel/debug/exynos9820-abox/regs"), "suspended\n");
	EXPECT_FALSE(abox().powered());
	AlsaPcm pcm(user(), SPEAKER);
	ASSERT_EQ(pcm.set_params(speaker_cfg), 0);
	std::string regs = user().read_file("/sys/kernel/debug/exynos9820-abox/regs");
	EXPECT_EQ(regs.rfind("0004: ", 0), 0u) << regs;
	// 0x0038 reads 8, bit 3, the speaker's port 1 bit seen in PortWords. The dump skips 0x0508
	// after 0x0504 and jumps from 0x1030 to 0x3100, then ends with one CMU summary line.
	EXPECT_NE(regs.find("\n0038: 00000008\n"), std::string::npos) << regs;
	EXPECT_NE(regs.find("\n0504: 00000000\n050c: "), std::string::npos) << regs;
	EXPECT_NE(regs.find("\n1030: 00000000\n3100: "), std::string::npos) << regs;
	EXPECT_NE(regs.find("cmu pll a02d0110 audif 0000000f uaif0 00000000 uaif1 00000017\n"), std::string::npos)
		<< regs;
}

TEST_F(Tonehall, UnbindWithAStreamOpenLeavesNothingRunning)
{
	boot_audio();
	AlsaPcm pcm(user(), SPEAKER);
	ASSERT_EQ(pcm.set_params(speaker_cfg), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	std::vector<int32_t> data(480 * 2 * 4);
	ASSERT_EQ(pcm.writei(data.data(), 480 * 4), 480 * 4);
	struct device *dev = abox_dev();
	ASSERT_NE(dev, nullptr);
	// Unbinds the driver while playback is running. The open stream must then fail writes with
	// -ENODEV, and the control node and debugfs directory must be gone.
	device_release_driver(dev);
	put_device(dev);
	EXPECT_EQ(pcm.writei(data.data(), 480), -ENODEV);
	EXPECT_FALSE(user().exists("/dev/snd/controlC0"));
	EXPECT_FALSE(user().exists("/sys/kernel/debug/exynos9820-abox"));
	// Runs well past the autosuspend delay with the stream still open. The later close must
	// succeed and leave bit 0 of SFR 0x1000 clear.
	run_ms(4000);
	EXPECT_EQ(pcm.close(), 0);
	EXPECT_EQ(sfr(0x1000) & 1, 0u);
}

} // namespace
