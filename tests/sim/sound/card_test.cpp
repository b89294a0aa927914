// The ALSA and ASoC stand-in as user space and the card's drivers see it:
// registration and deferral, parameter refinement, the kernel's callback
// order, stream states and their errnos, DAPM power and bias steps, pin
// switches, mmap, and disconnect at unbind.
#include "alsa_pcm.h"
#include "case_name.h"
#include "test_card.h"

#include <linux/delay.h>

#include <numeric>

namespace {

using vesk::User;
using vesk::programs::AlsaCtl;
using vesk::programs::AlsaPcm;
using vesk::programs::PcmConfig;
using vesk::test::sound_trace;
using vesk::test::SoundCardTest;
using Calls = std::vector<std::string>;

// 16-bit stereo is 4 bytes per frame at 48 kHz: 480-frame periods are 1920 bytes and 10 ms, and
// four of them make a 1920-frame, 7680-byte buffer.
const PcmConfig stereo16 = {SNDRV_PCM_FORMAT_S16_LE, 2, 48000, 480, 4};

class SoundCard : public SoundCardTest {
protected:
	void SetUp() override
	{
		// All three devices are added before the check, so every SoundCard test starts with card 0
		// bound; dmesg is printed if the control node is missing.
		SoundCardTest::SetUp();
		add_cpu();
		add_codec();
		add_card();
		ASSERT_TRUE(user.exists("/dev/snd/controlC0")) << dmesg();
	}
	// Counts up from first in bytes, wrapping at 256, so played or captured data can be compared
	// byte by byte.
	std::vector<unsigned char> ramp(size_t bytes, unsigned char first = 1)
	{
		std::vector<unsigned char> v(bytes);
		std::iota(v.begin(), v.end(), first);
		return v;
	}
	// The user-space side through which device files, proc files and ioctls are reached.
	User user;
};

TEST_F(SoundCard, RegistersOnePcmPerLinkNamedByItsStreamAndTheControls)
{
	EXPECT_EQ(user.read_file("/proc/asound/cards"),
		  " 0 [VTest          ]: VTest - VTest\n                      VTest\n");
	// Each link gets one PCM device, numbered in link order, with only the directions it allows:
	// Play is playback only, Rec capture only, Aux playback only.
	EXPECT_TRUE(user.exists("/dev/snd/pcmC0D0p"));
	EXPECT_FALSE(user.exists("/dev/snd/pcmC0D0c"));
	EXPECT_TRUE(user.exists("/dev/snd/pcmC0D1c"));
	EXPECT_TRUE(user.exists("/dev/snd/pcmC0D2p"));
	std::string info = user.read_file("/proc/asound/card0/pcm2p/sub0/info");
	// Aux has no codec, so its PCM id carries the dummy codec's DAI name.
	EXPECT_NE(info.find("id: Aux snd-soc-dummy-dai-2\n"), std::string::npos) << info;
	EXPECT_NE(user.read_file("/proc/asound/card0/pcm0p/sub0/info").find("stream: PLAYBACK\nid: Play vtest-codec-dai-0\n"),
		  std::string::npos);
	// A substream that was never configured reads as closed.
	EXPECT_EQ(user.read_file("/proc/asound/card0/pcm1c/sub0/hw_params"), "closed\n");
	AlsaCtl ctl(user, "/dev/snd/controlC0");
	// The two pin switches, each named after its widget with " Switch" appended.
	EXPECT_EQ(ctl.names(), (std::vector<std::string>{"Headphone Switch", "Mic Switch"}));
	snd_ctl_card_info ci = {};
	ASSERT_EQ(ctl.ioctl(SNDRV_CTL_IOCTL_CARD_INFO, &ci), 0);
	EXPECT_STREQ((const char *)ci.id, "VTest");
	EXPECT_STREQ((const char *)ci.name, "VTest");
	// The codec gets the link's format, the CPU side the clock-provider flip.
	EXPECT_EQ(sound_trace().codec_fmt, (std::vector<unsigned>{0x4101, 0x4304}));
	EXPECT_EQ(sound_trace().cpu_fmt, (std::vector<unsigned>{0x1101, 0x1304}));
	// An unknown control name is -ENOENT.
	EXPECT_EQ(ctl.get("Nothing Such"), -ENOENT);
}

TEST_F(SoundCardTest, CardWaitsUntilEveryComponentIsRegistered)
{
	// Base fixture: its SetUp adds no devices, so here the CPU and card come first and the codec
	// last.
	User user;
	add_cpu();
	add_card();
	// With the codec's DAI missing the card cannot bind, so no control device exists yet.
	EXPECT_FALSE(user.exists("/dev/snd/controlC0"));
	EXPECT_TRUE(log_has("vtest-card vtest-card: ASoC: CODEC DAI vtest-codec-dai not registered")) << dmesg();
	// Adding the codec lets the waiting card bind.
	add_codec();
	EXPECT_TRUE(user.exists("/dev/snd/controlC0")) << dmesg();
	EXPECT_TRUE(user.exists("/dev/snd/pcmC0D0p"));
}

// One hw_params request on the playback PCM and the errno expected from both refine and
// set_params.
struct RefineCase {
	const char *what;
	unsigned channels, rate, period_frames, periods;
	long expected;
};

class Refine : public SoundCard, public ::testing::WithParamInterface<RefineCase> {};

TEST_P(Refine, HwParamsFollowTheConstraints)
{
	const RefineCase &c = GetParam();
	AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	ASSERT_TRUE(pcm.ok());
	PcmConfig cfg = stereo16;
	cfg.channels = c.channels;
	cfg.rate = c.rate;
	cfg.period_frames = c.period_frames;
	cfg.periods = c.periods;
	// Format and access come from stereo16; only channels, rate and period geometry vary.
	snd_pcm_hw_params p = pcm.params_for(cfg);
	EXPECT_EQ(pcm.refine(p), c.expected) << c.what;
	snd_pcm_hw_params out;
	EXPECT_EQ(pcm.set_params(cfg, &out), c.expected) << c.what;
	if (c.expected == 0) {
		using vesk::programs::hw_get;
		// At 4 bytes per frame, 480 frames give 1920 period bytes, 30 steps of 64.
		EXPECT_EQ(hw_get(out, SNDRV_PCM_HW_PARAM_PERIOD_BYTES).min, c.period_frames * 4);
		EXPECT_EQ(hw_get(out, SNDRV_PCM_HW_PARAM_BUFFER_SIZE).min, c.period_frames * c.periods);
		EXPECT_EQ(hw_get(out, SNDRV_PCM_HW_PARAM_FRAME_BITS).min, 32u);
		// 480 frames at 48000 Hz: 480 * 1000000 / 48000 = 10000 µs.
		EXPECT_EQ(hw_get(out, SNDRV_PCM_HW_PARAM_PERIOD_TIME).min, c.period_frames * 1000000u / 48000);
		EXPECT_EQ(pcm.state(), SNDRV_PCM_STATE_SETUP);
	} else {
		// A refused set_params leaves the stream in OPEN.
		EXPECT_EQ(pcm.state(), SNDRV_PCM_STATE_OPEN);
	}
}

// Limits come from the CPU side: period bytes in steps of 64 from 256 to 16384, buffer at most
// 65536 bytes, 2 to 16 periods, 48 kHz only, and 2 channels on the playback DAI. 64 frames are 256
// bytes, the minimum; 100 frames are 400 bytes, not a multiple of 64; 4096 * 16 frames are 262144
// bytes.
INSTANTIATE_TEST_SUITE_P(
	SoundCard, Refine,
	::testing::Values(RefineCase{"10 ms periods", 2, 48000, 480, 4, 0},
			  RefineCase{"64-byte periods", 2, 48000, 64, 4, 0},
			  RefineCase{"period bytes not a multiple of 64", 2, 48000, 100, 4, -EINVAL},
			  RefineCase{"rate the DAIs do not have", 2, 44100, 480, 4, -EINVAL},
			  RefineCase{"more channels than the CPU DAI", 3, 48000, 480, 4, -EINVAL},
			  RefineCase{"buffer beyond 64 KiB", 2, 48000, 4096, 16, -EINVAL},
			  RefineCase{"one period", 2, 48000, 480, 1, -EINVAL}),
	[](const auto &i) { return vesk::test::case_name(i.param.what); });

TEST_F(SoundCard, PlaybackRunsInTheKernelsCallbackOrderAndPlaysWhatWasWritten)
{
	AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	ASSERT_TRUE(pcm.ok());
	size_t mark = sound_trace().calls.size();
	ASSERT_EQ(pcm.set_params(stereo16), 0);
	// hw_params runs the link first, then the codec DAI, the CPU DAI and finally the CPU
	// component.
	EXPECT_EQ(calls_since(mark), (Calls{"link hw_params", "codec dai hw_params", "cpu dai hw_params", "cpu hw_params"}));
	ASSERT_EQ(pcm.prepare(), 0);
	// After prepare the proc file shows the chosen parameters; the buffer is 4 periods of 480
	// frames.
	EXPECT_EQ(user.read_file("/proc/asound/card0/pcm0p/sub0/hw_params"),
		  "access: RW_INTERLEAVED\nformat: S16_LE\nsubformat: STD\nchannels: 2\nrate: 48000 (48000/1)\n"
		  "period_size: 480\nbuffer_size: 1920\n");
	// Eight periods of 1920 bytes, 15360 in all.
	auto data = ramp(480 * 4 * 8);
	mark = sound_trace().calls.size();
	// Eight periods into a four-period buffer: the write blocks on the timer.
	EXPECT_EQ(pcm.writei(data.data(), 480 * 8), 480 * 8);
	Calls started = calls_since(mark);
	// Only the first four calls after the mark are compared; cmd 1 is SNDRV_PCM_TRIGGER_START,
	// taken by the link, CPU component, CPU DAI and codec DAI in that order.
	started.resize(4);
	EXPECT_EQ(started, (Calls{"link trigger 1", "cpu trigger 1", "cpu dai trigger 1", "codec dai trigger 1"}));
	EXPECT_NE(user.read_file("/proc/asound/card0/pcm0p/sub0/status").find("state: RUNNING\n"), std::string::npos);
	mark = sound_trace().calls.size();
	// Drain returns once everything written has played, leaving the stream in SETUP.
	EXPECT_EQ(pcm.drain(), 0);
	EXPECT_EQ(pcm.state(), SNDRV_PCM_STATE_SETUP);
	// Stop, cmd 0, takes both DAIs first and the CPU component and link after.
	EXPECT_EQ(calls_since(mark), (Calls{"cpu dai trigger 0", "codec dai trigger 0", "cpu trigger 0", "link trigger 0"}));
	ASSERT_GE(sound_trace().played.size(), data.size());
	// The timer copies each period from the buffer into played, so the first bytes must match the
	// ramp exactly.
	EXPECT_TRUE(std::equal(data.begin(), data.end(), sound_trace().played.begin()));
	mark = sound_trace().calls.size();
	pcm.close();
	// Close frees the hardware parameters before closing.
	EXPECT_EQ(calls_matching("cpu ", mark), (Calls{"cpu hw_free", "cpu close"}));
	EXPECT_EQ(user.read_file("/proc/asound/card0/pcm0p/sub0/status"), "closed\n");
}

TEST_F(SoundCard, UnderrunStopsTheStreamWithEpipeUntilPrepared)
{
	AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	ASSERT_EQ(pcm.set_params(stereo16), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	// Two periods, 20 ms of audio.
	auto data = ramp(480 * 4 * 2);
	EXPECT_EQ(pcm.writei(data.data(), 960), 960);
	msleep(100);
	// After 100 ms the pointer has run past everything written, so the stream is in XRUN.
	EXPECT_EQ(pcm.state(), SNDRV_PCM_STATE_XRUN);
	EXPECT_NE(user.read_file("/proc/asound/card0/pcm0p/sub0/status").find("state: XRUN\n"), std::string::npos);
	// Writes in XRUN fail with -EPIPE until prepare resets the stream.
	EXPECT_EQ(pcm.writei(data.data(), 480), -EPIPE);
	EXPECT_EQ(pcm.prepare(), 0);
	EXPECT_EQ(pcm.writei(data.data(), 480), 480);
	EXPECT_EQ(pcm.drop(), 0);
}

TEST_F(SoundCard, StateMachineRefusesWithTheKernelsErrnos)
{
	AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	unsigned char buf[64] = {};
	// In OPEN, before hw_params, these all fail with -EBADFD.
	EXPECT_EQ(pcm.writei(buf, 4), -EBADFD);
	EXPECT_EQ(pcm.start(), -EBADFD);
	EXPECT_EQ(pcm.prepare(), -EBADFD);
	EXPECT_EQ(pcm.drop(), -EBADFD);
	ASSERT_EQ(pcm.set_params(stereo16), 0);
	// SETUP is not enough to start; prepare comes first.
	EXPECT_EQ(pcm.start(), -EBADFD);
	ASSERT_EQ(pcm.prepare(), 0);
	EXPECT_EQ(pcm.start(), -EPIPE); // nothing to play
	// cpu_hw does not advertise pause, so PAUSE is -ENOSYS.
	EXPECT_EQ(pcm.ioctl(SNDRV_PCM_IOCTL_PAUSE, (void *)1), -ENOSYS);
	auto data = ramp(1920 * 4);
	// 1920 frames fill the four-period buffer, and the stream is running afterwards.
	EXPECT_EQ(pcm.writei(data.data(), 1920), 1920);
	EXPECT_EQ(pcm.state(), SNDRV_PCM_STATE_RUNNING);
	EXPECT_EQ(pcm.prepare(), -EBUSY);
	EXPECT_EQ(pcm.set_params(stereo16), -EBADFD);
	// The playback PCM has one substream, already open, so a second open fails with -EBUSY.
	AlsaPcm second(user, "/dev/snd/pcmC0D0p");
	EXPECT_FALSE(second.ok());
	EXPECT_EQ(second.fd(), -EBUSY);
	// Opened non-blocking; the aux DAI takes only 32-bit samples.
	AlsaPcm nb(user, "/dev/snd/pcmC0D2p", true);
	ASSERT_TRUE(nb.ok());
	PcmConfig aux = {SNDRV_PCM_FORMAT_S32_LE, 2, 48000, 480, 4};
	ASSERT_EQ(nb.set_params(aux), 0);
	ASSERT_EQ(nb.prepare(), 0);
	// S32_LE stereo is 8 bytes per frame, so 1920 frames are 15360 bytes; big holds twice that.
	std::vector<unsigned char> big(1920 * 8 * 2);
	EXPECT_EQ(nb.writei(big.data(), 1920), 1920);
	EXPECT_EQ(nb.writei(big.data(), 480), -EAGAIN); // full, non-blocking
	EXPECT_EQ(nb.drain(), 0);
	EXPECT_EQ(pcm.drop(), 0);
}

TEST_F(SoundCard, CaptureReadsWhatTheHardwareWrote)
{
	AlsaPcm pcm(user, "/dev/snd/pcmC0D1c");
	ASSERT_EQ(pcm.set_params(stereo16), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	std::vector<unsigned char> buf(480 * 4 * 3);
	// The timer fills each capture period with a counter starting from zero, so byte i reads i
	// modulo 256.
	EXPECT_EQ(pcm.readi(buf.data(), 480 * 3), 480 * 3);
	for (size_t i = 0; i < buf.size(); i++)
		ASSERT_EQ(buf[i], (unsigned char)i) << i;
	EXPECT_EQ(pcm.drain(), 0);
	// Draining capture also returns the stream to SETUP.
	EXPECT_EQ(pcm.state(), SNDRV_PCM_STATE_SETUP);
}

TEST_F(SoundCard, MmapAndSyncPtrPlayWithoutWrites)
{
	AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	PcmConfig cfg = stereo16;
	// Data goes in through the mapping instead of writes.
	cfg.access = SNDRV_PCM_ACCESS_MMAP_INTERLEAVED;
	ASSERT_EQ(pcm.set_params(cfg), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	void *addr = nullptr;
	// Two 4096-byte pages cover the 7680-byte buffer.
	ASSERT_EQ(user.mmap(pcm.fd(), 4096 * 2, PROT_READ | PROT_WRITE, 0, &addr), 0);
	auto data = ramp(1920 * 4);
	std::memcpy(addr, data.data(), data.size());
	snd_pcm_sync_ptr sp = {};
	// With no flags, sync_ptr hands appl_ptr and avail_min to the kernel: the full 1920-frame
	// buffer is announced as written.
	sp.c.control.appl_ptr = 1920;
	sp.c.control.avail_min = 480;
	ASSERT_EQ(pcm.sync_ptr(sp), 0);
	EXPECT_EQ(sp.s.status.state, SNDRV_PCM_STATE_PREPARED);
	ASSERT_EQ(pcm.start(), 0);
	// 25 ms covers two 10 ms periods but not a third.
	msleep(25);
	sp = {};
	// APPL and AVAIL_MIN now ask for the kernel's values instead of setting them; HWSYNC refreshes
	// the hardware pointer first.
	sp.flags = SNDRV_PCM_SYNC_PTR_HWSYNC | SNDRV_PCM_SYNC_PTR_APPL | SNDRV_PCM_SYNC_PTR_AVAIL_MIN;
	ASSERT_EQ(pcm.sync_ptr(sp), 0);
	// Two periods of 480 frames.
	EXPECT_EQ(sp.s.status.hw_ptr, 960u);
	EXPECT_EQ(sp.c.control.appl_ptr, 1920u);
	EXPECT_EQ(pcm.drop(), 0);
	// Two periods played: 2 * 1920 = 3840 bytes.
	ASSERT_GE(sound_trace().played.size(), 3840u);
	EXPECT_TRUE(std::equal(data.begin(), data.begin() + 3840, sound_trace().played.begin()));
	EXPECT_EQ(user.munmap(addr), 0);
}

TEST_F(SoundCard, DapmPowersCompletePathsWithBiasStepsOneAtATime)
{
	auto &t = sound_trace();
	// 0x10 holds the playback widgets' power bits: AIFRX at bit 0, OUTPGA at bit 1.
	EXPECT_EQ(t.codec_regs[0x10], 0u);
	{
		AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
		ASSERT_EQ(pcm.set_params(stereo16), 0);
		// Bias entries from open and hw_params are dropped so only prepare's power-up is compared.
		t.bias.clear();
		size_t mark = t.calls.size();
		ASSERT_EQ(pcm.prepare(), 0);
		EXPECT_EQ(t.codec_regs[0x10], 0x3u); // AIFRX and OUTPGA
		EXPECT_EQ(t.codec_regs[0x12], 0u);   // no microphone path
		std::vector<std::string> codec_steps;
		// Only the codec's context is kept; card entries are recorded too.
		for (auto &b : t.bias)
			if (b.rfind("vtest-codec:", 0) == 0)
				codec_steps.push_back(b);
		// Each step moves one level, 0 OFF, 1 STANDBY, 2 PREPARE, 3 ON, recorded by the card hook
		// as old>new.
		EXPECT_EQ(codec_steps, (std::vector<std::string>{"vtest-codec:0>1", "vtest-codec:1>2", "vtest-codec:2>3"}));
		// The codec's own set_bias_level sees the same three levels.
		EXPECT_EQ(calls_matching("codec bias", mark), (Calls{"codec bias 1", "codec bias 2", "codec bias 3"}));
		// Cleared again so the next check sees only the power-down from closing.
		t.bias.clear();
	}
	// Leaving the scope closes the PCM, which powers the path down.
	EXPECT_EQ(t.codec_regs[0x10], 0u);
	std::vector<std::string> down;
	for (auto &b : t.bias)
		if (b.rfind("vtest-codec:", 0) == 0)
			down.push_back(b);
	EXPECT_EQ(down, (std::vector<std::string>{"vtest-codec:3>2", "vtest-codec:2>1", "vtest-codec:1>0"}));
}

TEST_F(SoundCard, PinSwitchesCutTheirPaths)
{
	auto &t = sound_trace();
	AlsaCtl ctl(user, "/dev/snd/controlC0");
	// Pin switches start on.
	EXPECT_EQ(ctl.get("Mic Switch"), 1);
	{
		AlsaPcm rec(user, "/dev/snd/pcmC0D1c");
		ASSERT_EQ(rec.set_params(stereo16), 0);
		ASSERT_EQ(rec.prepare(), 0);
		EXPECT_EQ(t.codec_regs[0x12], 1u); // MICBIAS follows the microphone
		// 0x11 is INPGA bit 0 plus AIFTX bit 1, so 3.
		EXPECT_EQ(t.codec_regs[0x11], 3u);
		// Turning Mic off cuts IN1's source, so the capture path and the MICBIAS supply power down
		// at once while the stream stays prepared.
		EXPECT_EQ(ctl.set("Mic Switch", 0), 0);
		EXPECT_EQ(ctl.get("Mic Switch"), 0);
		EXPECT_EQ(t.codec_regs[0x12], 0u);
		EXPECT_EQ(t.codec_regs[0x11], 0u);
		EXPECT_EQ(ctl.set("Mic Switch", 1), 0);
		EXPECT_EQ(t.codec_regs[0x11], 3u);
	}
	// With the headphone pin off the playback path has no endpoint, so prepare powers nothing in
	// 0x10.
	EXPECT_EQ(ctl.set("Headphone Switch", 0), 0);
	AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	ASSERT_EQ(pcm.set_params(stereo16), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	EXPECT_EQ(t.codec_regs[0x10], 0u);
}

TEST_F(SoundCard, CodecHwParamsFailureUndoesAndLeavesTheStreamOpen)
{
	// Makes codec_dai_hw_params return -EINVAL.
	sound_trace().fail_codec_hw_params = true;
	AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	size_t mark = sound_trace().calls.size();
	EXPECT_EQ(pcm.set_params(stereo16), -EINVAL);
	EXPECT_EQ(pcm.state(), SNDRV_PCM_STATE_OPEN);
	EXPECT_TRUE(log_has("vtest-codec vtest-codec: ASoC: error at snd_soc_dai_hw_params on vtest-codec-dai: -22")) << dmesg();
	// The CPU component's hw_params never ran, since the codec DAI comes before it, but its
	// hw_free still runs to undo the attempt.
	EXPECT_EQ(calls_matching("cpu hw", mark), (Calls{"cpu hw_free"}));
}

TEST_F(SoundCard, UnbindDisconnectsOpenFilesWithoutFurtherDriverCalls)
{
	AlsaPcm pcm(user, "/dev/snd/pcmC0D0p");
	AlsaCtl ctl(user, "/dev/snd/controlC0");
	ASSERT_EQ(pcm.set_params(stereo16), 0);
	ASSERT_EQ(pcm.prepare(), 0);
	auto data = ramp(1920 * 4);
	ASSERT_EQ(pcm.writei(data.data(), 1920), 1920);
	size_t mark = sound_trace().calls.size();
	// Removing the codec takes away a component the card needs, so the card is unbound while the
	// stream runs.
	remove_codec();
	// The running stream is stopped and torn down on the CPU side.
	EXPECT_EQ(calls_matching("cpu ", mark), (Calls{"cpu dai trigger 0", "cpu trigger 0", "cpu hw_free", "cpu close"}));
	mark = sound_trace().calls.size();
	// AlsaPcm reports -1 when the state cannot be read.
	EXPECT_EQ(pcm.state(), (snd_pcm_state_t)-1);
	EXPECT_EQ(pcm.writei(data.data(), 480), -ENODEV);
	EXPECT_EQ(ctl.get("Mic Switch"), -ENODEV);
	// Long enough for several 10 ms periods; no timer callback or driver call may follow.
	msleep(50);
	EXPECT_EQ(pcm.close(), 0);
	EXPECT_EQ(calls_since(mark), Calls{});
	EXPECT_FALSE(user.exists("/dev/snd/pcmC0D0p"));
	EXPECT_EQ(user.read_file("/proc/asound/cards"), "--- no soundcards ---\n");
	// The card waits again and binds once the codec is back.
	add_codec();
	EXPECT_TRUE(user.exists("/dev/snd/pcmC0D0p")) << dmesg();
}

TEST_F(SoundCard, FindsARegisteredDaiByComponentAndName)
{
	const struct snd_soc_dai_link_component by_name = {.name = "vtest-cpu", .of_node = nullptr,
							    .dai_name = "vtest-cpu-rec"};
	// Looked up by component name and DAI name; id 1 is the second entry of the CPU DAI array.
	struct snd_soc_dai *dai = snd_soc_find_dai_with_mutex(&by_name);
	ASSERT_NE(dai, nullptr);
	EXPECT_STREQ(dai->name, "vtest-cpu-rec");
	EXPECT_EQ(dai->id, 1);
	const struct snd_soc_dai_link_component unknown = {.name = "vtest-cpu", .of_node = nullptr,
							    .dai_name = "no-such-dai"};
	// A known component without that DAI, and an unknown component, both give NULL.
	EXPECT_EQ(snd_soc_find_dai_with_mutex(&unknown), nullptr);
	const struct snd_soc_dai_link_component nobody = {.name = "no-such-component", .of_node = nullptr,
							   .dai_name = nullptr};
	EXPECT_EQ(snd_soc_find_dai_with_mutex(&nobody), nullptr);
}

// A second card with a link on the dummy codec, as a test card beside the
// handset's: the dummy serves both and belongs to neither.
struct snd_soc_dai_driver second_dai = {
	.name = "vtest-second-dai",
	.playback = {.stream_name = "Playback", .formats = SNDRV_PCM_FMTBIT_S16_LE, .rates = SNDRV_PCM_RATE_48000,
		     .rate_min = 48000, .rate_max = 48000, .channels_min = 2, .channels_max = 2},
};
// Registers the second card's CPU DAI; it has no PCM callbacks.
const struct snd_soc_component_driver second_component = {.name = "vtest-second"};
SND_SOC_DAILINK_DEFS(second, DAILINK_COMP_ARRAY(COMP_CPU("vtest-second-dai")), DAILINK_COMP_ARRAY(COMP_DUMMY()),
		     DAILINK_COMP_ARRAY(COMP_PLATFORM("vtest-second")));
struct snd_soc_dai_link second_link = {.name = "Second", .stream_name = "Second", SND_SOC_DAILINK_REG(second),
				       .playback_only = 1};
// One playback-only link; dev is set in the test before registration.
struct snd_soc_card second_card = {.name = "VTest2", .dai_link = &second_link, .num_links = 1};

TEST_F(SoundCard, TheDummyCodecServesEveryCard)
{
	struct platform_device *pdev = platform_device_register_simple("vtest-second", -1, nullptr, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
	ASSERT_EQ(snd_soc_register_component(&pdev->dev, &second_component, &second_dai, 1), 0);
	second_card.dev = &pdev->dev;
	// Card 0 is taken, so the second card becomes card 1.
	ASSERT_EQ(snd_soc_register_card(&second_card), 0) << dmesg();
	EXPECT_TRUE(user.exists("/dev/snd/pcmC1D0p"));
	EXPECT_TRUE(user.exists("/dev/snd/pcmC0D2p")) << "the first card's link on the dummy";
	// Sharing the dummy codec must not log a duplicate registration.
	EXPECT_EQ(dmesg().find("duplicate"), std::string::npos) << dmesg();
	// The first card goes and comes back; the second keeps its PCM throughout.
	platform_device_unregister(card);
	// Cleared so the fixture's TearDown skips this device.
	card = nullptr;
	EXPECT_TRUE(user.exists("/dev/snd/pcmC1D0p"));
	// The first card rebinds and its Aux link finds the dummy again.
	add_card();
	EXPECT_TRUE(user.exists("/dev/snd/pcmC0D2p")) << dmesg();
	// Torn down in reverse: card, then component, then device.
	snd_soc_unregister_card(&second_card);
	snd_soc_unregister_component(&pdev->dev);
	platform_device_unregister(pdev);
	EXPECT_FALSE(user.exists("/dev/snd/pcmC1D0p"));
	EXPECT_TRUE(user.exists("/dev/snd/pcmC0D2p"));
}

} // namespace
