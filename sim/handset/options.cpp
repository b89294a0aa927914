/*
 * Turns the command-line arguments into Options and builds the usage text, which lists every
 * registered scenario. Valued options are accepted as --opt=value or --opt value; parse_options
 * stops at the first bad argument and returns its message, or an empty string, and
 * parse_knob_setting splits one MODEL.KNOB=VALUE.
 */
#include "options.h"

#include "scenario_registry.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace vesk::handset {

bool parse_knob_setting(const std::string &text, KnobSetting &out)
{
	size_t eq = text.find('=');
	if (eq == std::string::npos)
		return false;
	// The last dot before the equals sign splits model from knob, so a.b.c=1.5 gives model a.b,
	// knob c and value 1.5.
	size_t dot = text.rfind('.', eq);
	// An empty model or knob name is rejected; an empty value is accepted.
	if (dot == std::string::npos || dot == 0 || dot + 1 == eq)
		return false;
	out = {text.substr(0, dot), text.substr(dot + 1, eq - dot - 1), text.substr(eq + 1)};
	return true;
}

std::string usage()
{
	std::string s = "usage: vesk-handset [options]\n"
			"  --dtb FILE            board device tree (compiled .dtb)\n"
			"  --seed N              seed of the run (default 1)\n"
			"  --shake               let the seed choose among runnable tasks and interrupt\n"
			"                        points (MMIO, unlock, IRQ enable, work queueing)\n"
			"  --set MODEL.KNOB=VAL  set a model's fault-injection knob (repeatable)\n"
			"  --scenario NAME       what to run (default idle)\n"
			"  --for SECONDS         virtual time to run (default 10)\n"
			"  --firmware DIR        where firmware files are looked up (default " VESK_FIRMWARE_DIR ")\n"
			"  --cmdline TEXT        the kernel command line (/proc/cmdline)\n"
			"  --png-dir DIR         where the panel's pictures go (default .)\n"
			"  --wav-dir DIR         where speaker.wav and record.wav go (default .)\n"
			"  --help                this text\n"
			"scenarios:\n";
	for (const auto &sc : scenarios())
		s += "  " + sc.name + "  " + sc.description + "\n";
	return s;
}

std::string parse_options(const std::vector<std::string> &args, Options &out)
{
	for (size_t i = 0; i < args.size(); i++) {
		std::string opt = args[i], value;
		bool inline_value = false;
		// Only arguments starting with -- carry an inline value after their first equals sign.
		if (size_t eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
			value = opt.substr(eq + 1);
			opt.resize(eq);
			inline_value = true;
		}
		if (opt == "--help" || opt == "-h") {
			out.help = true;
			continue;
		}
		// --shake takes no value, so --shake=1 falls through and is reported as unknown.
		if (opt == "--shake" && !inline_value) {
			out.shake = true;
			continue;
		}
		static const char *const with_value[] = {"--dtb", "--seed", "--set", "--scenario", "--for",
							  "--firmware", "--cmdline", "--png-dir", "--wav-dir"};
		bool known = false;
		for (const char *w : with_value)
			known |= opt == w;
		if (!known)
			return "unknown option " + args[i];
		if (!inline_value) {
			if (i + 1 == args.size())
				return opt + " needs a value";
			// The next argument is taken as the value whatever it looks like, so --dtb --seed sets
			// the dtb to --seed.
			value = args[++i];
		}
		if (opt == "--dtb") {
			out.dtb = value;
		} else if (opt == "--seed") {
			char *end = nullptr;
			errno = 0;
			// Base 0 accepts decimal, 0x hex and leading-zero octal; the explicit minus check is
			// needed because strtoull accepts a sign and wraps it.
			out.seed = std::strtoull(value.c_str(), &end, 0);
			if (value.empty() || *end || errno || value[0] == '-')
				return "bad seed " + value;
		} else if (opt == "--set") {
			KnobSetting k;
			if (!parse_knob_setting(value, k))
				return "--set wants MODEL.KNOB=VALUE, not " + value;
			out.knobs.push_back(k);
		} else if (opt == "--scenario") {
			if (!find_scenario(value))
				return "no scenario " + value;
			out.scenario = value;
		} else if (opt == "--for") {
			char *end = nullptr;
			double secs = std::strtod(value.c_str(), &end);
			if (value.empty() || *end || !std::isfinite(secs) || secs < 0 || secs > 1e9)
				return "bad duration " + value;
			// Seconds become whole nanoseconds, rounded: 2.5 gives 2,500,000,000.
			out.for_ns = (uint64_t)std::llround(secs * 1e9);
		} else if (opt == "--firmware") {
			out.firmware_dir = value;
		} else if (opt == "--cmdline") {
			out.cmdline = value;
		} else if (opt == "--png-dir") {
			out.png_dir = value;
		} else if (opt == "--wav-dir") {
			out.wav_dir = value;
		}
	}
	return {};
}

} // namespace vesk::handset
