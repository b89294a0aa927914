// The handset boots and sits idle; the kernel log is printed as dmesg would.
#include "machine.h"
#include "scenario_registry.h"

#include "printk/log.h"

#include <cstdio>

namespace vesk::handset {
namespace {

int idle(Machine &m, const Options &opts)
{
	if (int err = m.load_modules()) {
		std::fprintf(stderr, "vesk-handset: loading modules failed (%d)\n", err);
		return 1;
	}
	m.run_for(opts.for_ns);
	std::fputs(vesk::log().dmesg().c_str(), stdout);
	return m.problems() ? 1 : 0;
}

const RegisterScenario reg({"idle", "boot, stay idle for --for seconds, print the kernel log", idle});

} // namespace
} // namespace vesk::handset
