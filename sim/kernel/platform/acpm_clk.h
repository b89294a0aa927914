// The kernel image's ACPM clock provider: clock 0 of the
// "samsung,exynos9820-acpm-ipc" node is the MIF. The handset connects it to
// the firmware model.
#pragma once

#include <functional>

namespace vesk::platform {

struct AcpmMifBackend {
	std::function<unsigned long()> rate;
	std::function<long(unsigned long)> round_rate;
	std::function<int(unsigned long)> set_rate;
};

// Registers the provider for the node, if the tree has one.
int acpm_clk_register(const AcpmMifBackend &backend);

} // namespace vesk::platform
