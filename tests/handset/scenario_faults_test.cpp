// Each scenario under a fault that stops one of its steps: the run fails,
// names that step on a line of its own, and prints no success for it.
#include "machine.h"
#include "options.h"
#include "scenario_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace vesk;
using namespace vesk::handset;
namespace fs = std::filesystem;

struct Outcome {
	int status = -1;
	std::string printed;
	std::vector<std::string> files;

	// A line that begins with `start` (a whole line, when it ends in its last word).
	bool has_line(const std::string &start) const
	{
		std::istringstream in(printed);
		for (std::string l; std::getline(in, l);)
			if (l.rfind(start, 0) == 0)
				return true;
		return false;
	}
	bool has_text(const std::string &text) const { return printed.find(text) != std::string::npos; }
};

Outcome run_scenario(const std::string &scenario, const std::vector<KnobSetting> &knobs)
{
	Outcome out;
	fs::path dir = fs::path(::testing::TempDir()) / ("faults-" + scenario + "-" + std::to_string(::getpid()));
	fs::remove_all(dir);
	fs::create_directories(dir);
	Options opts;
	opts.for_ns = 100'000'000ull;
	opts.png_dir = opts.wav_dir = dir.string();
	KernelConfig config;
	config.firmware_dir = opts.firmware_dir;
	config.cmdline = opts.cmdline;
	{
		Machine m(config);
		m.kernel().report_hook = nullptr;
		std::string err;
		if (!m.load_board(VESK_BOARD_DTB, err)) {
			ADD_FAILURE() << err;
			return out;
		}
		for (const auto &k : knobs)
			if (std::string e = m.set_knob(k); !e.empty()) {
				ADD_FAILURE() << e;
				return out;
			}
		if (m.boot()) {
			ADD_FAILURE() << "boot failed";
			return out;
		}
		::testing::internal::CaptureStdout();
		out.status = find_scenario(scenario)->run(m, opts);
		out.printed = ::testing::internal::GetCapturedStdout();
	}
	for (const auto &e : fs::directory_iterator(dir))
		out.files.push_back(e.path().filename().string());
	fs::remove_all(dir);
	return out;
}

struct Fault {
	const char *name;
	const char *scenario;
	std::vector<KnobSetting> knobs;
	std::vector<std::string> failed;  // lines that must be printed (their start)
	std::vector<std::string> claims;  // texts of success that must not be
	std::vector<std::string> no_files;
};

const Fault faults[] = {
	{"CodecFirmwareNeverBoots",
	 "idle",
	 {{"codec@12c30000", "fw_boot_fails", "1"}},
	 {"idle: MFC firmware boot failed: no firmware started from IOVA 0x10000000",
	  "idle: video codec failed: no s5p-mfc-dec node"},
	 {"booted from IOVA"},
	 {}},
	{"CodecInterruptNeverRises",
	 "idle",
	 {{"codec@12c30000", "no_irq", "1"}},
	 {"idle: MFC firmware boot failed: firmware 191122 started from IOVA 0x10000000, the driver never heard of it",
	  "idle: video codec failed: no s5p-mfc-dec node"},
	 {"booted from IOVA", "HEVC header parsed"},
	 {}},
	{"MonitorNeverTrains",
	 "idle",
	 {{"usb-c@66", "dp_sink", "1"}, {"displayport@130b0000", "sink_same_swing", "1"}},
	 {"idle: second screen failed: DP-1 took 1920x1080@60, the monitor received no frame of it (link not trained)"},
	 {"second screen 1920x1080@60 on DP-1"},
	 {"monitor.png"}},
	{"WifiChipLostInDeepSleep",
	 "wifi-deep",
	 {{"system-controller@15860000", "fsys1_bit", "12"}},
	 {"wifi-deep: PCIe link after the sleep failed: the link is down",
	  "wifi-deep: PCI dump failed: 0000:01:00.0: configuration space reads ffff:ffff, the function does not answer",
	  "wifi-deep: Wi-Fi after the sleep failed: no wireless device in /sys/class/ieee80211"},
	 {},
	 {}},
	{"DpStreamNeverGranted",
	 "dp-audio",
	 {{"displayport@130b0000", "lh_no_ack", "1"}},
	 {"dp-audio: DP-1 picture failed: DP-1 took 1920x1080@60, the monitor received no frame of it"},
	 {"DP-1 shows a", "hdmi.wav"},
	 {"monitor.png", "hdmi.wav", "hdmi-bist.wav"}},
	{"Decon2NeverStarts",
	 "dp-audio",
	 {{"decon0", "decon2_never_starts", "1"}},
	 {"dp-audio: DP-1 picture failed: DP-1 took 1920x1080@60, the monitor received no frame of it"},
	 {"DP-1 shows a", "hdmi.wav"},
	 {"monitor.png", "hdmi.wav", "hdmi-bist.wav"}},
	{"PanelLinkStallsBeforeTheResyncIsApplied",
	 "aod",
	 {{"decon0", "link_stalls_after", "394"}},
	 {"aod: self clock resync failed: the panel applied no time (78 01) after the wake"},
	 {"the resync's time was applied"},
	 {}},
	// A modem that crashes at once falls silent: it never reports boot done.
	{"ModemCrashesBeforeItsHello",
	 "modem",
	 {{"modem@17b00000", "crash_cmd", "7"}, {"modem@17b00000", "crash_at", "0"}},
	 {"modem: boot done failed: error -110"},
	 {"hello of"},
	 {}},
};

// ctest names a case by its name, not by the record's bytes.
void PrintTo(const Fault &f, std::ostream *os)
{
	*os << f.name;
}

class ScenarioFault : public ::testing::TestWithParam<Fault> {};

TEST_P(ScenarioFault, TheRunFailsNamingTheStep)
{
	const Fault &f = GetParam();
	Outcome r = run_scenario(f.scenario, f.knobs);
	EXPECT_NE(r.status, 0);
	for (const auto &line : f.failed)
		EXPECT_TRUE(r.has_line(line)) << "no line \"" << line << "\" in:\n" << r.printed;
	for (const auto &claim : f.claims)
		EXPECT_FALSE(r.has_text(claim)) << "claims \"" << claim << "\":\n" << r.printed;
	for (const auto &file : f.no_files)
		EXPECT_EQ(std::count(r.files.begin(), r.files.end(), file), 0) << file;
	EXPECT_TRUE(r.has_text(std::string(f.scenario) + ": ") && r.has_text(" failed: ")) << r.printed;
}

INSTANTIATE_TEST_SUITE_P(Handset, ScenarioFault, ::testing::ValuesIn(faults),
			 [](const auto &info) { return std::string(info.param.name); });

// A frame lost to a bad checksum now and then is sent again by the hub: no
// reading is served out of step, so the run holds every value it checks.
TEST(ScenarioLoss, HubFramesWithBadChecksumsServeNoWrongValue)
{
	Outcome r = run_scenario("motion", {{"hub", "corrupts_crc_every", "400"}});
	EXPECT_EQ(r.status, 0) << r.printed;
	EXPECT_FALSE(r.has_text(" failed: ")) << r.printed;
}

} // namespace
