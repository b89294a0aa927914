// tonecard: the card's probe and its deferral, the codec's clocks by bias
// level, the amplifiers' slots and bit clock, what the amplifiers play and
// what the microphones give, and the pin switches.
#include "audio_rig.h"
#include "case_name.h"

#include "i2c/i2c_bus.h"
#include "module/loader.h"

#include <linux/delay.h>

namespace {

using vesk::programs::AlsaCtl;
using vesk::programs::AlsaPcm;
using vesk::programs::PcmConfig;
using vesk::test::AudioRig;

// The playback device is card 0, device 1, which the amplifiers serve.
constexpr const char *SPEAKER = "/dev/snd/pcmC0D1p";
// The capture device is card 0, device 0, which the codec's AIF1 serves.
constexpr const char *RECORD = "/dev/snd/pcmC0D0c";
const PcmConfig record_cfg = {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4};

using Tonecard = AudioRig;

TEST_F(Tonecard, RegistersTheCardWithItsPcmsAndControls)
{
	boot_audio();
	// The card list must match byte for byte, including the padded id field and the second
	// indented line.
	EXPECT_EQ(user().read_file("/proc/asound/cards"), " 0 [Vesk           ]: Vesk - Vesk\n                      Vesk\n");
	AlsaCtl ctl(user(), "/dev/snd/controlC0");
	EXPECT_EQ(ctl.names(), (std::vector<std::string>{"Call Active", "Call Uplink Switch", "Headphone Switch",
							  "Main Mic Switch", "Sub Mic Switch", "Headset Mic Switch"}));
	EXPECT_EQ(ctl.get("Call Active"), 0);
	// "Call Active" can be read but not written from user space, so the write returns -EPERM.
	// "Call Uplink Switch" can be written.
	EXPECT_EQ(ctl.set("Call Active", 1), -EPERM);
	EXPECT_EQ(ctl.set("Call Uplink Switch", 1), 0);
	EXPECT_EQ(ctl.get("Call Uplink Switch"), 1);
	std::string ids;
	// The info files of all four PCMs are joined into one string, so each id below is found
	// whichever device number carries it.
	for (const char *p : {"pcm0c", "pcm1p", "pcm2c", "pcm3p"})
		ids += user().read_file(std::string("/proc/asound/card0/") + p + "/sub0/info");
	EXPECT_NE(ids.find("id: Codec AIF1 cs47l92-aif1-0"), std::string::npos) << ids;
	EXPECT_NE(ids.find("id: Speaker multicodec-1"), std::string::npos) << ids;
	EXPECT_NE(ids.find("id: Call Downlink snd-soc-dummy-dai-2"), std::string::npos) << ids;
	EXPECT_NE(ids.find("id: Call Uplink snd-soc-dummy-dai-3"), std::string::npos) << ids;
}

TEST_F(Tonecard, WaitsForTonehallAndTheCodecDrivers)
{
	// Only the amplifier driver and the card are loaded at first. Each later modprobe checks that
	// the control device is still absent until both tonehall and the cs47l92 driver are present.
	boot();
	user_ = std::make_unique<vesk::User>();
	ASSERT_EQ(vesk::modprobe("tonecard"), 0);
	ASSERT_EQ(vesk::modprobe("snd_soc_cs35l41_i2c"), 0);
	run_ms(1);
	EXPECT_FALSE(user().exists("/dev/snd/controlC0"));
	ASSERT_EQ(vesk::modprobe("tonehall"), 0);
	run_ms(1);
	EXPECT_FALSE(user().exists("/dev/snd/controlC0"));
	ASSERT_EQ(vesk::modprobe("snd_soc_cs47l92"), 0);
	run_ms(1);
	EXPECT_TRUE(user().exists("/dev/snd/controlC0")) << dmesg();
}

struct ProbeCase {
	const char *board;
	const char *message;
};

class CardProbe : public AudioRig, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(CardProbe, AMissingReferenceFailsTheProbe)
{
	use_board(GetParam().board);
	// The card's modules are loaded by hand below, with the codec and amplifier drivers first.
	boot_audio({}, false);
	ASSERT_EQ(vesk::modprobe("snd_soc_cs47l92"), 0);
	ASSERT_EQ(vesk::modprobe("snd_soc_cs35l41_i2c"), 0);
	ASSERT_EQ(vesk::modprobe("tonecard"), 0);
	run_ms(1);
	EXPECT_FALSE(user().exists("/dev/snd/controlC0"));
	// Each board case drops one phandle, and the error text names the property the probe lacked.
	EXPECT_TRUE(log_has(std::string("vesk-madera sound: error -EINVAL: ") + GetParam().message)) << dmesg();
}

INSTANTIATE_TEST_SUITE_P(Tonecard, CardProbe,
			 ::testing::Values(ProbeCase{"one-amp", "missing samsung,speaker-amps 1"},
					   ProbeCase{"no-codec", "missing samsung,audio-codec"}),
	[](const auto &i) { return vesk::test::case_name(i.param.board); });

TEST_F(Tonecard, CodecRunsFromFll1OnlyAboveOff)
{
	boot_audio();
	auto *bus = dynamic_cast<vesk::hw::I2cBus *>(machine().model("i2c@10950000"));
	ASSERT_NE(bus, nullptr);
	// This counts two-byte I2C writes to address 0x1a whose first byte is 0x10 and whose second
	// byte has bit 0 set.
	auto fll_starts = [bus] {
		int n = 0;
		for (const auto &r : bus->records())
			if (r.addr == 0x1a && !r.read && r.data.size() == 2 && r.data[0] == 0x10 && (r.data[1] & 1))
				n++;
		return n;
	};
	EXPECT_FALSE(codec().fll1_locked());
	{
		// The speaker powers the amplifiers' contexts, not the codec's.
		AlsaPcm pcm(user(), SPEAKER);
		ASSERT_EQ(pcm.set_params({SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4}), 0);
		ASSERT_EQ(pcm.prepare(), 0);
		// Opening only the speaker must leave the codec's clock stopped and write no start word.
		EXPECT_FALSE(codec().sysclk_running());
		EXPECT_EQ(fll_starts(), 0);
	}
	{
		AlsaPcm pcm(user(), RECORD);
		ASSERT_EQ(pcm.set_params(record_cfg), 0);
		ASSERT_EQ(pcm.prepare(), 0);
		EXPECT_TRUE(codec().fll1_locked());
		EXPECT_TRUE(codec().sysclk_running());
		std::vector<int16_t> buf(480 * 2 * 4);
		// A full read forces the stream to run. The drop and second prepare then check that
		// re-preparing adds no second start: the count stays at 1.
		EXPECT_EQ(pcm.readi(buf.data(), 480 * 4), 480 * 4);
		EXPECT_EQ(pcm.drop(), 0);
		ASSERT_EQ(pcm.prepare(), 0);
		EXPECT_EQ(fll_starts(), 1);
	}
	// Down through PREPARE and STANDBY to OFF: FLL1 is not started on the way.
	EXPECT_EQ(fll_starts(), 1);
	EXPECT_FALSE(codec().fll1_locked());
	EXPECT_FALSE(codec().sysclk_running());
	// Once both streams are closed, the register the test watches is back to zero, as on the way
	// up.
	EXPECT_EQ(codec().regs[0x18], 0u);
}

struct AmpCase {
	unsigned channels;
	snd_pcm_format_t format;
	uint64_t bclk;
};

class AmpSetup : public AudioRig, public ::testing::WithParamInterface<AmpCase> {};

TEST_P(AmpSetup, EachAmplifierTakesItsSlotAtTheStreamsBitClock)
{
	boot_audio();
	const AmpCase &c = GetParam();
	AlsaPcm pcm(user(), SPEAKER);
	ASSERT_EQ(pcm.set_params({c.format, c.channels, 48000, 480, 4}), 0) << dmesg();
	for (int i = 0; i < 2; i++) {
		// The bit clock is channels × 32 bits × 48000. That gives 2 × 32 × 48000 = 3,072,000 Hz
		// and 4 × 32 × 48000 = 6,144,000 Hz.
		EXPECT_EQ(amp(i).configured_bclk_hz(), c.bclk) << i;
		// Amplifier i takes TDM slot i.
		EXPECT_EQ(amp(i).slot(), (unsigned)i);
	}
}

INSTANTIATE_TEST_SUITE_P(Tonecard, AmpSetup,
			 ::testing::Values(AmpCase{2, SNDRV_PCM_FORMAT_S32_LE, 3072000},
					   AmpCase{4, SNDRV_PCM_FORMAT_S32_LE, 6144000}),
	[](const auto &i) { return std::to_string(i.param.channels) + "ch_" + std::to_string(i.param.bclk) + "Hz"; });

TEST_F(Tonecard, AmplifiersPlayTheirChannelOfWhatWasWritten)
{
	boot_audio();
	AlsaPcm pcm(user(), SPEAKER);
	ASSERT_EQ(pcm.set_params({SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4}), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	// 480 × 20 = 9600 frames, which is twenty periods.
	const unsigned frames = 480 * 20;
	std::vector<int32_t> data(frames * 2);
	for (unsigned f = 0; f < frames; f++) {
		// The right channel is -(f·1000) - 1, so the two channels never hold the same value. A
		// swapped slot therefore fails the comparison. The largest value, 9,599,000, fits in
		// int32.
		data[f * 2] = (int32_t)(f * 1000);
		data[f * 2 + 1] = -(int32_t)(f * 1000) - 1;
	}
	ASSERT_EQ(pcm.writei(data.data(), frames), (long)frames);
	ASSERT_EQ(pcm.drain(), 0);
	for (int i = 0; i < 2; i++) {
		const auto &played = amp(i).played();
		ASSERT_GE(played.size(), frames) << i;
		for (unsigned f = 0; f < frames; f++)
			ASSERT_EQ(played[f], data[f * 2 + i]) << "amp " << i << " frame " << f;
	}
}

TEST_F(Tonecard, RecordingHoldsWhatTheMicrophonesGaveAndPinSwitchesSilenceThem)
{
	boot_audio();
	AlsaCtl ctl(user(), "/dev/snd/controlC0");
	const unsigned frames = 480 * 10;
	// This runs once with the main microphone enabled and once with it muted, opening a fresh
	// capture stream each time.
	for (bool main_on : {true, false}) {
		ASSERT_EQ(ctl.set("Main Mic Switch", main_on), 0);
		// transmitted() holds two samples per frame, so dividing by 2 gives the frame index where
		// this recording should begin.
		size_t mark = codec().transmitted().size() / 2;
		AlsaPcm pcm(user(), RECORD);
		ASSERT_EQ(pcm.set_params(record_cfg), 0);
		ASSERT_EQ(pcm.prepare(), 0);
		std::vector<int16_t> buf(frames * 2);
		ASSERT_EQ(pcm.readi(buf.data(), frames), (long)frames);
		const auto &given = codec().transmitted();
		ASSERT_GE(given.size() / 2, mark + frames);
		bool left_sound = false;
		for (unsigned f = 0; f < frames; f++) {
			// The codec transmits 32-bit samples, and the 16-bit recording holds each one's upper
			// half. For example, 0x12345678 >> 16 gives 0x1234.
			ASSERT_EQ(buf[f * 2], (int16_t)(given[(mark + f) * 2] >> 16)) << f;
			ASSERT_EQ(buf[f * 2 + 1], (int16_t)(given[(mark + f) * 2 + 1] >> 16)) << f;
			left_sound |= buf[f * 2] != 0;
		}
		EXPECT_EQ(left_sound, main_on);
		// Odd indices are the right channel. Index frames*2-1-20 is the right sample of frame
		// frames-11, which must be non-zero in both passes.
		EXPECT_NE(buf[frames * 2 - 1 - 20], 0) << "the sub microphone stays on";
	}
}

} // namespace
