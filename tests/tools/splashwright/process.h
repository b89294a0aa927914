// Running the tool and the reference programs (GNU tar, losetup) as child processes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace splashwright_test
{

struct Outcome {
	int status; // exit status, or 128 + signal
	std::string out;
	std::string err;
};

// Runs argv[0] (searched in PATH) with its output captured. `in_child` runs after the fork,
// before exec, e.g. to set a resource limit. A child still running after a minute is killed
// by SIGALRM, so a hang shows as status 142 instead of a stuck suite.
Outcome run(const std::vector<std::string> &argv, const std::function<void()> &in_child = {});

// The tool under test.
Outcome splashwright(const std::vector<std::string> &args,
		     const std::function<void()> &in_child = {});

} // namespace splashwright_test
