/*
 * Keeps scenarios in a function-local static vector, so static RegisterScenario objects in any
 * file can register whatever their initialisation order.
 */
#include "scenario_registry.h"

namespace vesk::handset {

namespace {
std::vector<Scenario> &list()
{
	static std::vector<Scenario> v;
	return v;
}
} // namespace

void register_scenario(Scenario s)
{
	list().push_back(std::move(s));
}

const Scenario *find_scenario(const std::string &name)
{
	for (const auto &s : list())
		if (s.name == name)
			return &s;
	return nullptr;
}

const std::vector<Scenario> &scenarios()
{
	return list();
}

} // namespace vesk::handset
