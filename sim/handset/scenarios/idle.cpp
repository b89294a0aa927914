// The handset boots with the bootloader's picture (boot.png), the display
// modules build the card, a user-space program draws a test picture through
// /dev/dri/card0 and the brightness is changed; then it sits idle for --for
// seconds (panel.png) and the kernel log is printed as dmesg would. With a
// monitor on the USB-C port (--set usb-c@66.dp_sink=1) the program also
// shows a picture on it (monitor.png). Another looks at the video codec's
// nodes and has it parse a stream's header.
#include "audio.h"
#include "machine.h"
#include "options.h"
#include "pci_dump.h"
#include "pictures.h"
#include "programs/codec_probe.h"
#include "programs/draw_test_picture.h"
#include "scenario_registry.h"
#include "steps.h"
#include "wiring/codec.h"
#include "wiring/display.h"
#include "wiring/displayport.h"

#include "displayport/dp_controller.h"
#include "usbc/max77705.h"

#include "mfc/mfc.h"

#include "fs/user.h"
#include "printk/log.h"

#include <cstdio>

namespace vesk::handset {
namespace {

constexpr const char *BRIGHTNESS = "/sys/class/backlight/19030000.decon.0/brightness";

// With a monitor on the USB-C port: DP-1 set to its preferred mode, and the
// monitor's own record that frames of it arrived over a trained link.
void second_screen(Machine &m, User &user, const TestPicture &pic, Steps &steps, std::vector<std::string> &report)
{
	hw::DpController *dp = dp_controller(m);
	hw::Max77705 *port = usbc_port(m);
	bool shown = false;
	std::string mode;
	if (std::string e = draw_second_screen(user, pic, &shown, &mode); !e.empty()) {
		steps.fail("second screen", e);
		return;
	}
	if (!dp || !port || !port->plugged())
		return;
	if (!shown) {
		steps.fail("second screen", "a monitor is plugged in, DP-1 reads disconnected or without modes");
		return;
	}
	uint64_t frames = dp->sink().frames();
	m.run_for(100'000'000ull);
	if (dp->sink().frames() == frames) {
		steps.fail("second screen", "DP-1 took " + mode + ", the monitor received no frame of it (link " +
					    (dp->sink().trained() ? "trained" : "not trained") + ")");
		return;
	}
	report.push_back("second screen " + mode + " on DP-1 through /dev/dri/card0");
}

int idle(Machine &m, const Options &opts)
{
	auto *out = dynamic_cast<DisplayOutput *>(m.model("decon0"));
	Steps steps("idle");
	auto save = [&](const char *name) {
		if (std::string e = save_panel_picture(m, opts.png_dir, name); !e.empty())
			steps.fail(name, e);
	};
	save("boot.png");

	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	m.run_for(1'000'000'000ull);

	User user;
	std::vector<std::string> report;
	if (out && user.exists("/dev/dri/card0")) {
		TestPicture pic;
		if (std::string e = draw_test_picture(user, &pic); !e.empty()) {
			steps.fail("test picture", e);
		} else {
			report.push_back("test picture shown through /dev/dri/card0");
			second_screen(m, user, pic, steps, report);
		}
		std::string before = user.read_file(BRIGHTNESS);
		unsigned aor = out->panel().aor();
		if (int e = user.write_file(BRIGHTNESS, "200")) {
			steps.fail("brightness", "writing 200 failed (" + std::to_string(e) + ")");
		} else if (!before.empty()) {
			before.pop_back();
			report.push_back("backlight " + before + " -> 200, panel AOR " + std::to_string(aor) + " -> " +
					 std::to_string(out->panel().aor()));
		}
	}
	run_audio(m, opts, report, steps);
	// The update's frames, and those of the vblank client its flip made, end
	// first (psr masks the trigger then); idle counting starts after them.
	for (int i = 0; out && i < 100 && !(out->decon_regs().value(hw::Decon0::DECON_TRIGGER) & hw::Decon0::TRIGGER_MASK);
	     i++)
		m.run_for(100'000'000ull);
	uint64_t frames = out ? out->frames_started() : 0;
	m.run_for(opts.for_ns);
	if (out)
		report.push_back("frames while idle: " + std::to_string(out->frames_started() - frames));

	std::string pci_err;
	for (const auto &line : write_pci_dump(user, opts.png_dir + "/pci.dump", pci_err))
		report.push_back("pci " + line);
	if (!pci_err.empty())
		steps.fail("PCI dump", pci_err);

	// The CSI-2 receivers bound to lenspath; without a sensor driver they wait.
	for (const auto &name : user.readdir("/sys/bus/platform/drivers/lenspath")) {
		if (name.find(".csis") == std::string::npos)
			continue;
		bool node = !user.glob("/sys/bus/platform/devices/" + name + "/video*").empty();
		report.push_back("camera " + name + (node ? ": capture node ready" : ": waiting for its sensor"));
	}

	// The video codec: its nodes and formats, and a stream's header parsed.
	std::vector<std::string> video;
	hw::Mfc *mfc = codec_model(m);
	if (std::string e = probe_codec(user, video, mfc != nullptr); !e.empty())
		steps.fail("video codec", e);
	if (mfc) {
		// The codec's own record: where its boot ROM looked, and whether an image started there.
		char text[160];
		if (!mfc->boot_base()) {
			steps.fail("MFC firmware boot", "the codec was never started");
		} else if (!mfc->firmware_version()) {
			std::snprintf(text, sizeof(text), "no firmware started from IOVA %#llx",
				      (unsigned long long)*mfc->boot_base());
			steps.fail("MFC firmware boot", text);
		} else if (vesk::log().dmesg().find("firmware did not boot") != std::string::npos) {
			std::snprintf(text, sizeof(text),
				      "firmware %06x started from IOVA %#llx, the driver never heard of it (\"firmware did "
				      "not boot\")",
				      mfc->firmware_version(), (unsigned long long)*mfc->boot_base());
			steps.fail("MFC firmware boot", text);
		} else {
			std::snprintf(text, sizeof(text), "MFC firmware %06x booted from IOVA %#llx%s",
				      mfc->firmware_version(), (unsigned long long)*mfc->boot_base(),
				      mfc->booted_outside_window() ? ", outside the codec's window start"
								   : ", the codec's window start");
			report.push_back(std::string("video: ") + text);
		}
	}
	for (const auto &line : video)
		report.push_back("video: " + line);

	std::fputs(vesk::log().dmesg().c_str(), stdout);
	for (const auto &line : report)
		std::printf("%s%s\n", line.rfind("audio: ", 0) == 0 || line.rfind("video: ", 0) == 0 ? "" : "idle: ",
			    line.c_str());
	// Saved while the program still holds the card; its exit gives the
	// screen back to the console.
	save("panel.png");
	if (std::string e = save_monitor_picture(m, opts.png_dir, "monitor.png"); !e.empty())
		steps.fail("monitor.png", e);
	return steps.verdict(m);
}

const RegisterScenario reg({"idle",
			    "boot, show a test picture through /dev/dri/card0, play a tone and record through "
			    "the sound card, stay idle for --for seconds, print the kernel log",
			    idle, true});

} // namespace
} // namespace vesk::handset
