// One suspend to idle: the RTC alarm ends it after --for seconds; the kernel
// log shows the phases and the MIF clock goes down and back up.
#include "boot.h"
#include "machine.h"
#include "scenario_registry.h"
#include "steps.h"

#include "acpm/acpm_mif.h"
#include "bcm4775/bcm4775.h"
#include "fs/user.h"
#include "printk/log.h"
#include "rtc/rtc.h"
#include "wiring/hub.h"

#include <cstdio>

namespace vesk::handset {
namespace {

// Loads the modules, gives the machine 1 s, arms the RTC alarm for --for and writes "freeze". One
// more second passes, then the log, the MIF frequencies, the hub's ap-sleep pulses and its resume
// commands are printed.
int sleep_once(Machine &m, const Options &opts)
{
	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	m.run_for(1000000000ull);
	auto *rtc = dynamic_cast<hw::Rtc *>(m.model("rtc"));
	if (!rtc) {
		std::fprintf(stderr, "vesk-handset: the board has no RTC to wake it\n");
		return 1;
	}
	rtc->alarm_in(opts.for_ns);
	// Only this write's result is checked; the printed lines are for reading. The machine's own
	// reports still reach the verdict.
	int err = User().write_file("/sys/power/state", "freeze");
	m.run_for(1000000000ull);
	hw::Bcm4775 *hub = hub_chip(m);
	std::fputs(log().dmesg().c_str(), stdout);
	std::printf("sleep: state write %s (%d)\n", err ? "failed" : "returned", err);
	if (hw::AcpmMif *mif = acpm_mif(m))
		for (uint64_t hz : mif->history())
			std::printf("sleep: MIF set to %llu MHz\n", (unsigned long long)(hz / 1000000));
	if (hub) {
		// Each pulse is rounded to the nearest millisecond: 2499999 ns prints as 2 ms, 2500000 ns
		// as 3.
		for (uint64_t ns : hub->ap_sleep_pulses_ns())
			std::printf("sleep: hub saw an ap-sleep pulse of %llu ms\n",
				    (unsigned long long)((ns + 500000) / 1000000));
		std::printf("sleep: hub saw %u resume command%s (0xD3)\n", hub->resume_commands(),
			    hub->resume_commands() == 1 ? "" : "s");
	}
	Steps steps("sleep");
	steps.check(!err, "suspend to idle", "the state write returned " + std::to_string(err));
	return steps.verdict(m);
}

const RegisterScenario reg({"sleep", "suspend to idle until the RTC alarm after --for seconds",
			    sleep_once});

} // namespace
} // namespace vesk::handset
