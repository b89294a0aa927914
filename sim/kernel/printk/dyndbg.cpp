/*
 * Decides whether a pr_debug or dev_dbg site prints by replaying this kernel's switches in order.
 * Each site caches its answer along with a global generation number. Any new switch or new machine
 * bumps that number, which forces every site to recompute on its next check.
 */
#include <linux/printk.h>

#include "../core/kernel.h"
#include "dyndbg.h"

#include <atomic>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Bumped by every switch and every new machine, so that sites recheck.
std::atomic<unsigned long> generation{1};

struct Switch {
	std::string module; // empty: a site switch
	std::string file;
	unsigned line;
	bool on;
};

struct DyndbgArea : Area {
	std::vector<Switch> switches;
	DyndbgArea() { generation++; }
};

DyndbgArea &area()
{
	return Kernel::get().area<DyndbgArea>();
}

// Matches only at a path-component boundary. E.g. "panel/frontpane.c" matches
// "drivers/panel/frontpane.c", but "pane.c" does not, since the character before it is 't'.
bool ends_with_path(std::string_view path, std::string_view file)
{
	if (file.size() > path.size() || path.substr(path.size() - file.size()) != file)
		return false;
	return file.size() == path.size() || path[path.size() - file.size() - 1] == '/';
}

bool matches(const Switch &s, const _ddebug &d)
{
	if (!s.module.empty())
		return s.module == d.modname;
	return ends_with_path(d.filename, s.file) && (!s.line || s.line == d.lineno);
}

} // namespace

void dyndbg_enable_module(std::string_view module, bool on)
{
	area().switches.push_back({std::string(module), {}, 0, on});
	generation++;
}

void dyndbg_enable_site(std::string_view file, unsigned line, bool on)
{
	area().switches.push_back({{}, std::string(file), line, on});
	generation++;
}

} // namespace vesk

// All switches are scanned and the last match wins; a site with no match is off.
bool __dynamic_debug_enabled(struct _ddebug *desc)
{
	auto &a = vesk::area();
	unsigned long gen = vesk::generation.load();
	if (desc->generation != gen) {
		bool on = false;
		for (const auto &s : a.switches)
			if (vesk::matches(s, *desc))
				on = s.on;
		desc->enabled = on;
		desc->generation = gen;
	}
	return desc->enabled;
}
