// Lock-order checking: every acquisition records "held class before new class";
// a new edge that closes a cycle is an inversion.
#include <linux/kernel.h>
#include <linux/lockdep.h>

#include "kernel.h"
#include "sched.h"

#include <map>
#include <set>
#include <string>

namespace {

struct LockGraph : vesk::Area {
	std::map<const void *, std::set<const void *>> after; // class -> classes taken after it
	std::map<const void *, std::string> names;
	std::set<std::pair<const void *, const void *>> reported;
	std::set<const void *> uninitialised;
	// Locks taken in interrupt context are held on the CPU, not the task.
	std::vector<vesk::HeldLock> irq_held;

	bool reaches(const void *from, const void *to, std::set<const void *> &seen)
	{
		if (from == to)
			return true;
		if (!seen.insert(from).second)
			return false;
		auto it = after.find(from);
		if (it == after.end())
			return false;
		for (const void *n : it->second)
			if (reaches(n, to, seen))
				return true;
		return false;
	}
};

LockGraph &graph()
{
	return vesk::Kernel::get().area<LockGraph>();
}

const void *class_of(const lockdep_map *map)
{
	return map->key ? map->key : map;
}

std::vector<vesk::HeldLock> &held_now()
{
	vesk::Scheduler &s = vesk::sched();
	if (s.hardirq || s.softirq)
		return graph().irq_held;
	return s.current()->held;
}

} // namespace

void lockdep_init_map(struct lockdep_map *map, const char *name, const void *key)
{
	map->name = name;
	map->key = key;
}

void lockdep_acquire(struct lockdep_map *map, bool, const char *file, int line)
{
	LockGraph &g = graph();
	// Neither initialised nor statically defined: zeroed memory used as a lock.
	if (!map->name && !map->key && g.uninitialised.insert(map).second) {
		std::string text = std::string("lock used before initialisation, taken at ") + file + ":" +
				   std::to_string(line);
		printk(KERN_ERR "INFO: trying to register non-static key: %s\n", text.c_str());
		vesk::report_bug("lock-uninitialised", text);
	}
	const void *cls = class_of(map);
	g.names[cls] = map->name ? map->name : "?";
	auto &held = held_now();
	for (const auto &h : held) {
		const void *hc = class_of(h.map);
		if (hc == cls)
			continue;
		std::set<const void *> seen;
		if (g.reaches(cls, hc, seen)) {
			if (g.reported.insert({hc, cls}).second) {
				std::string text = std::string("possible circular locking dependency detected: ") +
						   g.names[cls] + " taken at " + file + ":" + std::to_string(line) +
						   " while holding " + g.names[hc] + ", but " + g.names[cls] +
						   " was taken before " + g.names[hc] + " elsewhere";
				printk(KERN_WARNING "WARNING: %s\n", text.c_str());
				vesk::report_bug("lock-order", text);
			}
			continue;
		}
		g.after[hc].insert(cls);
	}
	held.push_back({map, file, line});
}

void lockdep_release(struct lockdep_map *map)
{
	auto &held = held_now();
	for (auto it = held.rbegin(); it != held.rend(); ++it) {
		if (it->map == map) {
			held.erase(std::next(it).base());
			return;
		}
	}
	/* Released by another task than the taker: find it anywhere. */
	for (auto &t : vesk::sched().tasks())
		for (auto it = t->held.begin(); it != t->held.end(); ++it)
			if (it->map == map) {
				t->held.erase(it);
				return;
			}
}

bool lockdep_is_held_map(const struct lockdep_map *map)
{
	for (const auto &h : held_now())
		if (h.map == map)
			return true;
	return false;
}
