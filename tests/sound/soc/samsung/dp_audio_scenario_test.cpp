// The handset's dp-audio scenario end to end: what it prints and the two
// WAV files the monitor's audio went into, for a link_khz that matches the
// trained link and for one that does not.
#include "alsa_tools.h"
#include "handset_fixture.h"
#include "options.h"
#include "scenario_registry.h"
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

struct Case {
	const char *name;
	std::vector<handset::KnobSetting> knobs;
	const char *cmdline;
	int status;
	const char *trained;  // the line about edgelink's rate
	const char *link_khz; // the line about edgetone's
	double rate;          // of both files
	double tone_hz;       // in hdmi.wav, at its own rate
	const char *complaint; // from the monitor, empty when none
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class DpAudioScenario : public HandsetTest, public ::testing::WithParamInterface<Case> {
protected:
	std::string kernel_cmdline() const override { return GetParam().cmdline; }
	void SetUp() override
	{
		HandsetTest::SetUp();
		dir = fs::path(::testing::TempDir()) / ("dp-audio-" + std::to_string(::getpid()));
		fs::remove_all(dir);
		fs::create_directories(dir);
	}
	void TearDown() override
	{
		fs::remove_all(dir);
		HandsetTest::TearDown();
	}
	int run(std::string &printed)
	{
		const handset::Scenario *sc = handset::find_scenario("dp-audio");
		EXPECT_NE(sc, nullptr);
		if (!sc)
			return -1;
		handset::Options opts;
		opts.png_dir = opts.wav_dir = dir.string();
		::testing::internal::CaptureStdout();
		int status = sc->run(machine(), opts);
		printed = ::testing::internal::GetCapturedStdout();
		return status;
	}
	// The scenario's own lines, in order.
	static std::vector<std::string> steps(const std::string &printed)
	{
		std::vector<std::string> out;
		size_t at = 0;
		while ((at = printed.find("dp-audio: ", at)) != std::string::npos) {
			size_t end = printed.find('\n', at);
			out.push_back(printed.substr(at + 10, end - at - 10));
			at = end;
		}
		return out;
	}
	handset::Wav wav(const char *name)
	{
		handset::Wav w;
		EXPECT_EQ(handset::read_wav((dir / name).string(), w), "");
		return w;
	}
	fs::path dir;
};

TEST_P(DpAudioScenario, PrintsEachStepAndWritesWhatTheMonitorHeard)
{
	const Case &c = GetParam();
	boot(c.knobs);
	std::string printed;
	EXPECT_EQ(run(printed), c.status) << printed;
	std::vector<std::string> complaints;
	for (const auto &v : machine().checker().take())
		complaints.push_back(v.text);
	if (*c.complaint) {
		ASSERT_EQ(complaints.size(), 2u) << "one for the tone, one for the sine";
		EXPECT_NE(complaints[0].find(c.complaint), std::string::npos) << complaints[0];
		EXPECT_NE(complaints[1].find(c.complaint), std::string::npos) << complaints[1];
	} else {
		EXPECT_TRUE(complaints.empty()) << complaints.front();
	}

	const std::string d = dir.string();
	const std::vector<std::string> s = steps(printed);
	std::vector<std::string> want = {
		"test picture on the panel through /dev/dri/card0",
		"monitor plugged into the USB-C port",
		std::string("DP-1 shows a 1920x1080@60 picture, link trained at ") + c.trained,
		"what the monitor shows: " + d + "/monitor.png",
		std::string("modprobe edgetone: link_khz ") + c.link_khz,
		"HDMI Jack: in",
		"played 2 s of 440 Hz, S16_LE stereo at 48000 Hz, on VeskHDMI HDMI (pcmC1D0p)",
	};
	ASSERT_GE(s.size(), want.size()) << printed;
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(s[i], want[i]) << printed;
	auto after = [&](const std::string &line, const std::string &prefix) {
		auto it = std::find(s.begin(), s.end(), line);
		return it != s.end() && ++it != s.end() && it->rfind(prefix, 0) == 0;
	};
	EXPECT_TRUE(after("monitor unplugged", "DP-1 switched off")) << printed;
	EXPECT_TRUE(after("DP-1 switched off", "HDMI Jack: out")) << printed;
	EXPECT_TRUE(after("HDMI Jack: out", "rmmod edgetone")) << printed;
	EXPECT_TRUE(after("rmmod edgetone", "monitor plugged into the USB-C port")) << printed;
	EXPECT_NE(std::find(s.begin(), s.end(), std::string("modprobe edgetone bist=1: link_khz ") + c.link_khz),
		  s.end())
	    << printed;
	EXPECT_TRUE(log_has(std::string("edgetone: BIST sine on, link ") + std::string(c.link_khz).substr(0, 6) + " kHz"));

	// The tone: 16-bit stereo at the recovered rate, the client's samples in
	// both channels from the first frame on.
	handset::Wav tone = wav("hdmi.wav");
	EXPECT_EQ(tone.channels, 2u);
	EXPECT_EQ(tone.bits, 16u);
	EXPECT_NEAR(tone.rate, c.rate, c.rate * 0.001);
	ASSERT_GE(tone.frames(), 95000u);
	EXPECT_LE(tone.frames(), 96000u);
	size_t wrong = 0;
	for (size_t n = 0; n < tone.frames(); n++) {
		int32_t want_s = programs::tone_sample(440, n, SNDRV_PCM_FORMAT_S16_LE);
		wrong += tone.samples[2 * n] != want_s || tone.samples[2 * n + 1] != want_s;
	}
	EXPECT_EQ(wrong, 0u);
	EXPECT_NEAR(handset::tone_hz(std::span<const int32_t>(tone.samples), 2, tone.rate), c.tone_hz, 0.5);

	// The sine: the controller's 1 kHz at a quarter of full scale, a pure
	// sine (each sample from its two neighbours) in both channels. It is
	// made for the link clock the controller was told, so a wrong one shifts
	// its pitch as it shifts the tone's.
	const double sine_hz = 1000 * c.tone_hz / 440;
	handset::Wav sine = wav("hdmi-bist.wav");
	EXPECT_EQ(sine.channels, 2u);
	EXPECT_EQ(sine.bits, 16u);
	EXPECT_NEAR(sine.rate, c.rate, c.rate * 0.001);
	EXPECT_NEAR(double(sine.frames()) / sine.rate, 2.0, 0.01);
	EXPECT_NEAR(handset::tone_hz(std::span<const int32_t>(sine.samples), 2, sine.rate), sine_hz, 0.5);
	const double k = 2 * std::cos(2 * M_PI * sine_hz / sine.rate);
	int32_t peak = 0;
	size_t off_sine = 0;
	for (size_t n = 1; n + 1 < sine.frames(); n++) {
		const int32_t *f = &sine.samples[2 * n];
		peak = std::max(peak, f[0]);
		off_sine += f[0] != f[1] || std::abs(f[-2] + f[2] - k * f[0]) > 3;
	}
	EXPECT_EQ(peak, 0x4000);
	EXPECT_EQ(off_sine, 0u);
	EXPECT_TRUE(fs::file_size(dir / "monitor.png") > 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Handset, DpAudioScenario,
    ::testing::Values(
	Case{"trained_rate", {}, "", 0, "540000 kHz", "540000, the trained rate", 47990, 440 * 47990 / 48000.0, ""},
	// The monitor trains lower than edgetone was told: audio at half speed.
	Case{"rate_not_told",
	     {{"displayport@130b0000", "sink_max_rate", "270000"}},
	     "",
	     1,
	     "270000 kHz",
	     "540000, not the trained 270000 kHz: the monitor will recover the wrong audio rate",
	     23995,
	     440 * 23995 / 48000.0,
	     "audio clock recovers 23995 Hz, channel status says 48000 Hz"},
	Case{"rate_told",
	     {{"displayport@130b0000", "sink_max_rate", "270000"}},
	     "edgetone.link_khz=270000",
	     0,
	     "270000 kHz",
	     "270000, the trained rate",
	     48005,
	     440 * 48005 / 48000.0,
	     ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace vesk::test
