// Sound over DisplayPort from user space: a monitor plugged into the USB-C
// port shows a picture on DP-1, edgetone is loaded and its jack goes in, an
// aplay-like client plays a tone on "VeskHDMI" and the monitor's audio goes
// to hdmi.wav; the monitor is unplugged and the jack goes out. With the
// monitor back, edgetone reloaded with bist=1 puts the controller's own sine
// on the link, into hdmi-bist.wav. Each file is written at the rate the
// monitor recovered from the link, so a `link_khz` other than the trained
// rate shows as a tone at the wrong pitch (and the monitor's complaint).
#include "machine.h"
#include "options.h"
#include "pictures.h"
#include "programs/alsa_pcm.h"
#include "programs/alsa_tools.h"
#include "programs/draw_test_picture.h"
#include "scenario_registry.h"
#include "steps.h"
#include "wav.h"
#include "wiring/displayport.h"

#include "displayport/dp_controller.h"
#include "usbc/max77705.h"

#include "fs/user.h"
#include "module/loader.h"
#include "printk/log.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <cstdio>
#include <string>
#include <vector>

namespace vesk::handset {
namespace {

constexpr uint64_t MS = 1'000'000ull;
constexpr const char *HDMI = "/dev/snd/pcmC1D0p";
constexpr const char *HDMI_CTL = "/dev/snd/controlC1";
constexpr const char *LINK_KHZ = "/sys/module/edgetone/parameters/link_khz";
constexpr const char *EDGELINK_REGS = "/sys/kernel/debug/edgelink/regs";
constexpr double TONE_HZ = 440;
constexpr double TONE_S = 2;

class DpAudio {
public:
	DpAudio(Machine &m, const Options &opts, hw::DpController &dp, hw::Max77705 &port)
	    : m_(m), opts_(opts), dp_(dp), port_(port)
	{
	}
	bool run();
	Steps steps{"dp-audio"};

private:
	// The kernel's messages since the last line, then the line.
	void say(const std::string &line)
	{
		const auto &records = log().records;
		for (; shown_ < records.size(); shown_++)
			std::fputs(LogArea::format(records[shown_]).c_str(), stdout);
		std::printf("dp-audio: %s\n", line.c_str());
	}
	bool fail(const std::string &step, const std::string &why) { return steps.fail(step, why); }
	bool plug_and_show();
	bool unplug();
	bool load(const std::string &args);
	bool unload();
	// Waits up to a second for "HDMI Jack" to read in (1) or out (0).
	bool jack_becomes(long want);
	// What the monitor received since the last clear, as a WAV file; at most
	// the first `seconds` of it.
	bool save_sink_audio(const std::string &name, const std::string &what, double expect_hz, double seconds = 0);
	// "DP-1 picture", or "DP-1 picture again" for the second plug.
	std::string picture_step() const { return plugs_ > 1 ? "DP-1 picture again" : "DP-1 picture"; }

	Machine &m_;
	const Options &opts_;
	hw::DpController &dp_;
	hw::Max77705 &port_;
	User user_;
	TestPicture card_;
	size_t shown_ = 0;
	unsigned plugs_ = 0;
	std::string trained_khz_;
};

bool DpAudio::plug_and_show()
{
	port_.plug(false, false);
	plugs_++;
	say("monitor plugged into the USB-C port");
	bool shown = false;
	std::string mode;
	for (int i = 0; i < 20 && !shown; i++) {
		m_.run_for(100 * MS);
		if (std::string e = draw_second_screen(user_, card_, &shown, &mode); !e.empty())
			return fail(picture_step(), e);
	}
	if (!shown)
		return fail(picture_step(), "DP-1 never reported the monitor connected");
	const uint64_t frames = dp_.sink().frames();
	m_.run_for(100 * MS);
	// "powered 1 trained 1 (rate 540000) ...": the rate edgetone must be given.
	std::string regs = user_.read_file(EDGELINK_REGS);
	size_t at = regs.find("(rate ");
	trained_khz_ = at == std::string::npos ? "?" : regs.substr(at + 6, regs.find(')', at) - at - 6);
	// The monitor's own record: frames arrived, over the link it trained.
	const hw::DpSink &sink = dp_.sink();
	if (sink.frames() == frames)
		return fail(picture_step(), "DP-1 took " + mode + ", the monitor received no frame of it (link " +
						    (sink.trained() ? "trained" : "not trained") + ")");
	const std::string sink_khz = std::to_string(sink.link_rate_khz());
	if (sink_khz != trained_khz_)
		return fail(picture_step(), "edgelink says the link trained at " + trained_khz_ +
						    " kHz, the monitor trained at " + sink_khz + " kHz");
	say("DP-1 shows a " + mode + " picture, link trained at " + trained_khz_ + " kHz");
	return true;
}

bool DpAudio::unplug()
{
	port_.unplug();
	say("monitor unplugged");
	// The desktop lets DP-1 go with its monitor.
	m_.run_for(50 * MS);
	if (std::string e = stop_second_screen(user_, card_); !e.empty())
		return fail("DP-1 off", e);
	say("DP-1 switched off");
	return true;
}

bool DpAudio::load(const std::string &args)
{
	std::string cmd = "modprobe edgetone" + (args.empty() ? "" : " " + args);
	if (int err = modprobe("edgetone", args))
		return fail(cmd, "error " + std::to_string(err));
	std::string khz = user_.read_file(LINK_KHZ);
	if (!khz.empty() && khz.back() == '\n')
		khz.pop_back();
	say(cmd + ": link_khz " + khz + (khz == trained_khz_ ? ", the trained rate"
							     : ", not the trained " + trained_khz_ + " kHz: the monitor "
							       "will recover the wrong audio rate"));
	return true;
}

bool DpAudio::unload()
{
	if (int err = rmmod("edgetone"))
		return fail("rmmod edgetone", "error " + std::to_string(err));
	say("rmmod edgetone");
	return true;
}

bool DpAudio::jack_becomes(long want)
{
	programs::AlsaCtl ctl(user_, HDMI_CTL);
	long jack = -1;
	for (int i = 0; i <= 100; i++) {
		jack = ctl.ok() ? ctl.get("HDMI Jack", SNDRV_CTL_ELEM_IFACE_CARD) : -1;
		if (jack == want)
			break;
		m_.run_for(10 * MS);
	}
	if (jack != want)
		return fail(std::string("HDMI Jack ") + (want ? "in" : "out"),
			    "still " + std::string(jack == 1 ? "in" : jack == 0 ? "out" : "missing") + " after 1 s");
	say(std::string("HDMI Jack: ") + (want ? "in" : "out"));
	return true;
}

bool DpAudio::save_sink_audio(const std::string &name, const std::string &what, double expect_hz, double seconds)
{
	const hw::DpSink &sink = dp_.sink();
	if (sink.audio_samples().empty() || !sink.audio_channels())
		return fail(name, "the monitor received no audio");
	std::span<const int32_t> got(sink.audio_samples());
	if (seconds > 0)
		got = got.first(std::min(got.size(), size_t(std::lround(seconds * sink.audio_rate())) * sink.audio_channels()));
	// 16-bit streams as 16-bit files; wider ones keep their 32-bit frames.
	const bool narrow = sink.audio_bits() == 16;
	std::vector<int16_t> s16;
	if (narrow)
		for (int32_t s : got)
			s16.push_back(int16_t(s >> 16));
	const std::string path = opts_.wav_dir + "/" + name;
	std::string e = narrow ? write_wav(path, sink.audio_channels(), sink.audio_rate(), 16,
					   {reinterpret_cast<const uint8_t *>(s16.data()), s16.size() * 2})
			       : write_wav(path, sink.audio_channels(), sink.audio_rate(), 32,
					   {reinterpret_cast<const uint8_t *>(got.data()), got.size() * 4});
	Wav wav;
	if (e.empty())
		e = read_wav(path, wav);
	if (!e.empty())
		return fail(name, e);
	// What a listener hears: the file's own rate and pitch.
	const double hz = tone_hz(std::span<const int32_t>(wav.samples), wav.channels, wav.rate);
	char text[200];
	std::snprintf(text, sizeof(text), "%s: %s: %u Hz as the monitor recovered it, %u channels, %u-bit, %.1f s, tone %.0f Hz",
		      path.c_str(), what.c_str(), wav.rate, wav.channels, wav.bits, double(wav.frames()) / wav.rate,
		      hz);
	say(text);
	// Half a percent is what the monitor itself tolerates.
	if (std::abs(hz - expect_hz) > expect_hz * 0.005)
		return fail(name, "the tone is off by " + std::to_string(std::lround((hz / expect_hz - 1) * 100)) +
					  " %, audio at the wrong speed");
	return true;
}

bool DpAudio::run()
{
	if (std::string e = draw_test_picture(user_, &card_); !e.empty())
		return fail("test picture", e);
	say("test picture on the panel through /dev/dri/card0");
	if (!plug_and_show())
		return false;
	if (std::string e = save_monitor_picture(m_, opts_.png_dir, "monitor.png"); !e.empty())
		return fail("monitor.png", e);
	say("what the monitor shows: " + opts_.png_dir + "/monitor.png");

	// A tone on the card's PCM while the jack is in.
	if (!load("") || !jack_becomes(1))
		return false;
	dp_.sink().clear_audio();
	if (std::string e = programs::play_tone(user_, HDMI, TONE_HZ, TONE_S, SNDRV_PCM_FORMAT_S16_LE); !e.empty())
		return fail("VeskHDMI HDMI (pcmC1D0p)", e);
	say("played 2 s of 440 Hz, S16_LE stereo at 48000 Hz, on VeskHDMI HDMI (pcmC1D0p)");
	bool ok = save_sink_audio("hdmi.wav", "the tone", TONE_HZ);
	if (!unplug() || !jack_becomes(0) || !unload())
		return false;

	// The controller's own sine, which needs the stream running again.
	if (!plug_and_show())
		return false;
	dp_.sink().clear_audio();
	if (!load("bist=1"))
		return false;
	// A little more than the file keeps: where the sine ends depends on
	// when the module's unload gets to stop it.
	m_.run_for(uint64_t(TONE_S * 1000 + 100) * MS);
	if (!unload())
		return false;
	ok &= save_sink_audio("hdmi-bist.wav", "the built-in sine", hw::DpController::SINE_HZ, TONE_S);
	return ok;
}

int dp_audio(Machine &m, const Options &opts)
{
	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	m.run_for(1000 * MS);
	hw::DpController *dp = dp_controller(m);
	hw::Max77705 *port = usbc_port(m);
	if (!dp || !port || !User().exists("/dev/dri/card0")) {
		std::fprintf(stderr, "vesk-handset: the board has no DisplayPort output\n");
		return 1;
	}
	DpAudio run(m, opts, *dp, *port);
	if (!run.run() && !run.steps.failed())
		run.steps.fail("dp-audio", "a step failed");
	return run.steps.verdict(m);
}

const RegisterScenario reg({"dp-audio",
			    "a monitor on USB-C: a picture on DP-1, a tone through edgetone's card VeskHDMI "
			    "(hdmi.wav), the jack following the plug, the built-in sine with bist=1 (hdmi-bist.wav)",
			    dp_audio});

} // namespace
} // namespace vesk::handset
