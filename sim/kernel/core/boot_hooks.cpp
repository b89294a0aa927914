/*
 * BootHook constructors append order-numbered callbacks to one process-wide list, and
 * run_boot_hooks() runs all of them, lowest order first.
 */
#include "boot_hooks.h"

#include <algorithm>
#include <vector>

namespace vesk {
namespace {
std::vector<std::pair<int, std::function<void()>>> &hooks()
{
	static std::vector<std::pair<int, std::function<void()>>> list;
	return list;
}
} // namespace

BootHook::BootHook(int order, std::function<void()> fn)
{
	hooks().emplace_back(order, std::move(fn));
}

void run_boot_hooks()
{
	// Works on a copy, and stable_sort keeps registration order among hooks of equal order.
	auto list = hooks();
	std::stable_sort(list.begin(), list.end(),
			 [](const auto &a, const auto &b) { return a.first < b.first; });
	for (auto &h : list)
		h.second();
}
} // namespace vesk
