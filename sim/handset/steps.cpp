#include "steps.h"

#include "machine.h"

#include <cstdio>

namespace vesk::handset {

bool Steps::fail(const std::string &step, const std::string &why)
{
	failures_.push_back(scenario_ + ": " + step + " failed: " + why);
	return false;
}

int Steps::verdict(const Machine &m)
{
	if (m.problems())
		failures_.push_back(scenario_ + ": checks failed: " + std::to_string(m.problems()) +
				    " kernel or hardware report" + (m.problems() == 1 ? "" : "s") + " (above)");
	// Last, after the kernel log the scenario may have printed.
	for (const auto &f : failures_)
		std::printf("%s\n", f.c_str());
	return failures_.empty() ? 0 : 1;
}

} // namespace vesk::handset
