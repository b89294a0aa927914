// vesk-handset: boots the virtual handset and runs one scenario.
#include "machine.h"
#include "options.h"
#include "pictures.h"
#include "scenario_registry.h"

#include "core/sched.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace vesk::handset;

int main(int argc, char **argv)
{
	Options opts;
	std::vector<std::string> args(argv + 1, argv + argc);
	// Option errors print the usage and exit with 2, as bad knob settings do.
	if (std::string err = parse_options(args, opts); !err.empty()) {
		std::fprintf(stderr, "vesk-handset: %s\n%s", err.c_str(), usage().c_str());
		return 2;
	}
	if (opts.help) {
		std::fputs(usage().c_str(), stdout);
		return 0;
	}
	vesk::KernelConfig config;
	config.seed = opts.seed;
	config.shake = opts.shake;
	config.firmware_dir = opts.firmware_dir;
	config.cmdline = opts.cmdline;
	Machine machine(config);
	std::string err;
	// Without --dtb the board comes from the built-in default path.
	std::string dtb = opts.dtb.empty() ? VESK_BOARD_DTB : opts.dtb;
	if (!machine.load_board(dtb, err)) {
		std::fprintf(stderr, "vesk-handset: %s\n", err.c_str());
		return 1;
	}
	// Knobs are set after the board is loaded, so their models exist, and before boot, so they act
	// as the bootloader's state.
	for (const auto &k : opts.knobs) {
		if (std::string e = machine.set_knob(k); !e.empty()) {
			std::fprintf(stderr, "vesk-handset: --set %s.%s=%s: %s\n", k.model.c_str(), k.knob.c_str(),
				     k.value.c_str(), e.c_str());
			return 2;
		}
	}
	if (int e = machine.boot()) {
		std::fprintf(stderr, "vesk-handset: boot failed (%d)\n", e);
		return 1;
	}
	// parse_options has already checked a given scenario name.
	const Scenario *scenario = find_scenario(opts.scenario);
	int status = scenario->run(machine, opts);
	// Under --shake the seed, switch count and schedule hash are printed so runs can be told apart
	// or repeated.
	if (opts.shake)
		std::fprintf(stderr, "vesk-handset: seed %llu: %llu task switches and interrupts, schedule %016llx\n",
			     (unsigned long long)opts.seed, (unsigned long long)vesk::sched().switches(),
			     (unsigned long long)vesk::sched().trace_hash());
	if (scenario->saves_pictures)
		return status;
	// A failure to save pictures turns a zero status into 1 but keeps any scenario failure's
	// status.
	if (std::string e = save_pictures(machine, opts.png_dir); !e.empty()) {
		std::fprintf(stderr, "vesk-handset: %s\n", e.c_str());
		return status ? status : 1;
	}
	return status;
}
