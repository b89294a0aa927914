// Always-on display with the panel's own clock through an hour of suspend to
// idle: level 10, the clock at the screen's centre one hour east of UTC; the
// RTC alarm ends the sleep. The DDI's dial is compared with local time before
// and after, and the panel's own record says whether the resync's time was
// applied (78 01 after the time block).
#include "machine.h"
#include "scenario_registry.h"
#include "steps.h"
#include "wiring/display.h"

#include <linux/timekeeping.h>

#include "fs/user.h"
#include "printk/log.h"
#include "rtc/rtc.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <string>

namespace vesk::handset {
namespace {

constexpr uint64_t S = 1'000'000'000ull;
constexpr int TZ = 3600;
constexpr const char *LPM = "/sys/bus/mipi-dsi/devices/19030000.decon.0/lpm";
constexpr const char *SELF_CLOCK = "/sys/bus/mipi-dsi/devices/19030000.decon.0/self_clock";

std::string hms(int h, int m, int s)
{
	char text[16];
	std::snprintf(text, sizeof(text), "%02d:%02d:%02d", h, m, s);
	return text;
}

// The DDI's dial against local time: both as read now, then the result line
// with their difference alone (the time of day depends on the schedule).
// The difference in seconds; empty while the clock stands still.
std::optional<int> dial_vs_local(hw::S6e3fa7 &ddi, const char *when)
{
	time_t now = time_t(ktime_get_real_seconds()) + TZ;
	struct tm tm;
	gmtime_r(&now, &tm);
	std::string local = hms(tm.tm_hour, tm.tm_min, tm.tm_sec);
	auto shown = ddi.shown_time();
	if (!shown) {
		std::printf("  DDI clock stopped, local %s\n", local.c_str());
		std::printf("aod: %s: the DDI's clock stands still\n", when);
		return std::nullopt;
	}
	// the DDI counts whole seconds from the moment its time was applied
	int off = (shown->hour * 3600 + shown->minute * 60 + shown->second) -
		  (tm.tm_hour % (ddi.clock_face().h24 ? 24 : 12) * 3600 + tm.tm_min * 60 + tm.tm_sec);
	std::string dial = hms(shown->hour, shown->minute, shown->second);
	std::printf("  DDI shows %s, local %s\n", dial.c_str(), local.c_str());
	std::printf("aod: %s: the DDI's clock is %+d s from local time\n", when, off);
	return off;
}

int aod(Machine &m, const Options &)
{
	auto *out = dynamic_cast<DisplayOutput *>(m.model("decon0"));
	auto *rtc = dynamic_cast<hw::Rtc *>(m.model("rtc"));
	if (!out || !rtc) {
		std::fprintf(stderr, "vesk-handset: the board has no panel or no RTC\n");
		return 1;
	}
	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	m.run_for(S);

	User user;
	hw::S6e3fa7 &ddi = out->panel();
	Steps steps("aod");
	auto write = [&](const char *path, const char *text) {
		int err = user.write_file(path, text);
		std::printf("aod: %s <- \"%s\": %s (%d)\n", path, text, err ? "failed" : "done", err);
		steps.check(!err, std::string("writing ") + path, "error " + std::to_string(err));
	};
	write(LPM, "10");
	write(SELF_CLOCK, "analog 540 1140 3600");
	std::printf("aod: self_clock reads %s", user.read_file(SELF_CLOCK).c_str());
	std::optional<int> before = dial_vs_local(ddi, "before sleep");
	steps.check(before && std::abs(*before) <= 1, "self clock before sleep",
		    before ? "the DDI's clock is " + std::to_string(*before) + " s from local time"
			   : "the DDI's clock stands still");

	rtc->alarm_in(3600 * S);
	int err = user.write_file("/sys/power/state", "freeze");
	std::printf("aod: state write %s (%d)\n", err ? "failed" : "returned", err);
	steps.check(!err, "suspend to idle", "the state write returned " + std::to_string(err));
	uint64_t woken = m.clock().now_ns();
	dial_vs_local(ddi, "after the wake");
	// the resync runs once tasks are thawed
	m.run_for(S + S / 2);

	// The panel's own record: a time is applied by 78 01, not by the time block.
	const auto &face = ddi.clock_face();
	bool resynced = face.running && face.applied_ns >= woken;
	std::fputs(log().dmesg().c_str(), stdout);
	std::printf("aod: self_clock reads %s", user.read_file(SELF_CLOCK).c_str());
	std::optional<int> after = dial_vs_local(ddi, "after the resync");
	std::printf("aod: the resync's time %s applied by the panel\n", resynced ? "was" : "was not");
	steps.check(resynced, "self clock resync", "the panel applied no time (78 01) after the wake");
	steps.check(after && std::abs(*after) <= 1, "self clock after the resync",
		    after ? "the DDI's clock is " + std::to_string(*after) + " s from local time"
			  : "the DDI's clock stands still");
	return steps.verdict(m);
}

const RegisterScenario reg({"aod", "always-on display with the panel's own clock through an hour of sleep", aod});

} // namespace
} // namespace vesk::handset
