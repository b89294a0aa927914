// A scenario's verdict on its steps. A step that did not happen is named on
// a line of its own, "SCENARIO: STEP failed: WHY", and the run fails; reports
// of the kernel's debug checks and of the models fail it too.
#pragma once

#include <string>
#include <vector>

namespace vesk::handset {

class Machine;

class Steps {
public:
	explicit Steps(std::string scenario) : scenario_(std::move(scenario)) {}

	// Notes the failure; false, for `return steps.fail(...)`.
	bool fail(const std::string &step, const std::string &why);
	// ok, or fail(step, why).
	bool check(bool ok, const std::string &step, const std::string &why) { return ok || fail(step, why); }
	bool failed() const { return !failures_.empty(); }
	// Prints a line for each failure and for the reports seen so far; the
	// exit status.
	int verdict(const Machine &m);

private:
	std::string scenario_;
	std::vector<std::string> failures_;
};

} // namespace vesk::handset
