// The flash LED from user space: a flash of set current and time-out, its
// strobe read while lit and after, then the torch on and off; what the LED
// driver chip did is printed after the kernel log.
#include "machine.h"
#include "scenario_registry.h"
#include "steps.h"
#include "wiring/camera_power.h"

#include "fs/user.h"
#include "printk/log.h"
#include "s2mpb/s2mpb.h"

#include <cstdio>
#include <string>

namespace vesk::handset {
namespace {

constexpr uint64_t MS = 1000000ull;
constexpr const char *LED = "/sys/class/leds/white:flash/";

int flash_run(Machine &m, const Options &)
{
	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	m.run_for(100 * MS);
	hw::S2mpb02 *chip = flash_chip(m);
	User u;
	if (!chip || !u.exists(LED)) {
		std::fprintf(stderr, "vesk-handset: the board has no flash LED\n");
		return 1;
	}
	Steps steps("flash");
	auto write = [&](const char *file, const char *value) {
		int err = u.write_file(std::string(LED) + file, value);
		std::printf("flash: %s <- %s%s\n", file, value, err ? (" failed: " + std::to_string(err)).c_str() : "");
		steps.check(!err, std::string(file) + " <- " + value, "error " + std::to_string(err));
		m.run_for(MS);
	};
	auto read = [&](const char *file, const char *when) {
		std::string v = u.read_file(std::string(LED) + file);
		if (!v.empty() && v.back() == '\n')
			v.pop_back();
		std::printf("flash: %s %s: %s\n", file, when, v.c_str());
	};
	write("flash_brightness", "850000");
	write("flash_timeout", "250000");
	read("flash_brightness", "set");
	read("flash_timeout", "set");
	write("flash_strobe", "1");
	m.run_for(100 * MS);
	read("flash_strobe", "while lit");
	m.run_for(200 * MS);
	read("flash_strobe", "after the time-out");
	write("brightness", "6");
	m.run_for(500 * MS);
	write("brightness", "0");
	m.run_for(10 * MS);
	std::fputs(log().dmesg().c_str(), stdout);
	// Whole milliseconds: the same under every schedule.
	for (const auto &e : chip->led_events())
		std::printf("flash: LED %s %u mA by %s for %.0f ms\n", e.flash ? "flash" : "torch", e.current_mA,
			    e.by_pin ? "pin" : "register", (double)e.duration_ns / 1e6);
	steps.check(!chip->led_events().empty(), "flash", "the LED driver chip never lit the LED");
	return steps.verdict(m);
}

const RegisterScenario reg({"flash", "flash the LED at a set current and time-out, then torch on and off", flash_run});

} // namespace
} // namespace vesk::handset
