// Named runs of the virtual handset ("idle", later suspend cycles, a call,
// a stream). Each returns the program's exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vesk::handset {

class Machine;
struct Options;

struct Scenario {
	std::string name;
	std::string description;
	std::function<int(Machine &, const Options &)> run;
	// The scenario writes the panel's pictures itself, while its programs
	// still hold the screen.
	bool saves_pictures = false;
};

void register_scenario(Scenario s);
const Scenario *find_scenario(const std::string &name);
const std::vector<Scenario> &scenarios();

struct RegisterScenario {
	explicit RegisterScenario(Scenario s) { register_scenario(std::move(s)); }
};

} // namespace vesk::handset
