// Lock checking from the usage pattern alone, as lockdep does it. Locks
// belong to classes (their init site's key, or the lock itself when defined
// statically), and each class keeps:
//  - the classes taken while it was held: a new edge that closes a cycle is
//    an inversion. Only a new edge is searched for, and only a chain of held
//    classes not seen before is looked at, so the common case costs a hash;
//  - the contexts it was taken in: in hard-IRQ (or softirq) context and
//    elsewhere with that interrupt enabled is an inconsistent lock state.
// Two locks of one class nested without a subclass is recursive locking.
#include <linux/kernel.h>
#include <linux/lockdep.h>

#include "caller.h"
#include "kernel.h"
#include "lockdep_internal.h"
#include "sched.h"

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

enum Usage : unsigned {
	IN_HARDIRQ = 1u << 0,
	HARDIRQ_ON = 1u << 1,
	IN_SOFTIRQ = 1u << 2,
	SOFTIRQ_ON = 1u << 3,
};
constexpr int kUsageBits = 4;
// The kernel's names for the usages, and what they mean here.
const char *const kUsageName[kUsageBits] = {"IN-HARDIRQ-W", "HARDIRQ-ON-W", "IN-SOFTIRQ-W", "SOFTIRQ-ON-W"};
const char *const kUsageText[kUsageBits] = {"in hard-IRQ context", "with interrupts enabled",
					    "in softirq context", "with softirqs enabled"};

struct Site {
	const char *file = nullptr;
	int line = 0;
};

std::string text_of(const Site &s)
{
	return s.file ? std::string(s.file) + ":" + std::to_string(s.line) : std::string("?");
}

struct LockClass {
	std::string name;
	const char *map_name = nullptr; // tells a lock defined in place from another at its address
	bool callback = false;          // a work item's or timer's map, not a lock
	unsigned usage = 0;
	unsigned reported = 0;
	Site usage_site[kUsageBits];
	// Classes taken while this one was held, each with where that first happened.
	std::unordered_map<LockClass *, Site> after;
};

struct ClassKey {
	const void *key;
	unsigned int sub;
	bool operator==(const ClassKey &o) const { return key == o.key && sub == o.sub; }
};
struct ClassKeyHash {
	size_t operator()(const ClassKey &k) const
	{
		return std::hash<const void *>()(k.key) ^ (size_t)k.sub * 0x9e3779b97f4a7c15ull;
	}
};

struct LockGraph : vesk::Area {
	std::unordered_map<ClassKey, LockClass *, ClassKeyHash> classes;
	std::vector<std::unique_ptr<LockClass>> all;
	std::unordered_set<uint64_t> chains;
	std::set<std::pair<const LockClass *, const LockClass *>> reported;
	std::set<const void *> uninitialised;
	std::unordered_map<const void *, std::unique_ptr<lockdep_map>> callback_maps;
	// Locks taken in interrupt context are held on the CPU, not the task.
	std::vector<vesk::HeldLock> irq_held;

	LockClass *class_of(const lockdep_map *map, unsigned int sub)
	{
		const void *key = map->key ? map->key : map;
		LockClass *&c = classes[{key, sub}];
		// A lock defined in place in memory that was freed and used again
		// for another lock is another class.
		if (c && !map->key && !c->callback && c->map_name != map->name)
			c = nullptr;
		if (!c) {
			all.push_back(std::make_unique<LockClass>());
			c = all.back().get();
			c->map_name = map->name;
			c->name = map->name ? map->name : "?";
			if (sub)
				c->name += "/" + std::to_string(sub);
		}
		return c;
	}

	// A path of edges from `from` to `to`; *first is the first edge's target.
	bool reaches(LockClass *from, LockClass *to, LockClass **first)
	{
		std::unordered_set<LockClass *> seen{from};
		std::vector<std::pair<LockClass *, LockClass *>> stack; // node, first step
		for (auto &e : from->after)
			stack.push_back({e.first, e.first});
		while (!stack.empty()) {
			auto [n, step] = stack.back();
			stack.pop_back();
			if (n == to) {
				*first = step;
				return true;
			}
			if (!seen.insert(n).second)
				continue;
			for (auto &e : n->after)
				stack.push_back({e.first, step});
		}
		return false;
	}
};

LockGraph &graph()
{
	return vesk::Kernel::get().area<LockGraph>();
}

int context_now()
{
	vesk::Scheduler &s = vesk::sched();
	return s.hardirq ? 2 : s.softirq ? 1 : 0;
}

std::vector<vesk::HeldLock> &held_now()
{
	vesk::Scheduler &s = vesk::sched();
	if (s.hardirq || s.softirq)
		return graph().irq_held;
	return s.current()->held;
}

void report(const char *kind, const char *headline, const std::string &text, const std::string &where)
{
	std::string full = std::string(headline) + ": " + text;
	printk(KERN_WARNING "WARNING: %s\n", full.c_str());
	vesk::report_bug(kind, full, where);
}

// Marks how the class is taken now; a usage that conflicts with one seen
// before is reported with both sites.
void mark_usage(LockClass *c, bool trylock, const char *file, int line)
{
	vesk::Scheduler &s = vesk::sched();
	unsigned bits = 0;
	if (!trylock) {
		if (s.hardirq)
			bits |= IN_HARDIRQ;
		if (s.softirq)
			bits |= IN_SOFTIRQ;
	}
	if (!s.hardirq && !s.current()->irqs_off) {
		bits |= HARDIRQ_ON;
		if (!s.softirq)
			bits |= SOFTIRQ_ON;
	}
	unsigned fresh = bits & ~c->usage;
	if (!fresh)
		return;
	for (int i = 0; i < kUsageBits; i++) {
		unsigned bit = 1u << i;
		if (!(fresh & bit))
			continue;
		c->usage |= bit;
		c->usage_site[i] = {file, line};
		// IN-HARDIRQ pairs with HARDIRQ-ON, IN-SOFTIRQ with SOFTIRQ-ON.
		int other = i ^ 1;
		unsigned obit = 1u << other;
		if (!(c->usage & obit) || (c->reported & (bit | obit)))
			continue;
		c->reported |= bit | obit;
		std::string here = vesk::call_site(file, line);
		std::string text = "inconsistent {" + std::string(kUsageName[other]) + "} -> {" + kUsageName[i] +
				   "} usage: " + c->name + " taken at " + here + " " +
				   kUsageText[i] + ", and at " + text_of(c->usage_site[other]) + " " +
				   kUsageText[other];
		report("lock-state", "inconsistent lock state", text, here);
	}
}

// Orders the new class after every class held in the same context.
void check_chain(LockGraph &g, std::vector<vesk::HeldLock> &held, LockClass *c, int ctx, bool trylock,
		 const char *file, int line)
{
	uint64_t key = 1469598103934665603ull ^ (uint64_t)ctx;
	auto mix = [&key](uint64_t v) { key = (key ^ v) * 1099511628211ull; };
	for (const auto &h : held)
		if (h.ctx == ctx)
			mix(reinterpret_cast<uintptr_t>(h.cls));
	mix(reinterpret_cast<uintptr_t>(c) | (trylock ? 1 : 0));
	if (!g.chains.insert(key).second)
		return;
	for (const auto &h : held) {
		if (h.ctx != ctx)
			continue;
		auto *hc = static_cast<LockClass *>(const_cast<void *>(h.cls));
		if (hc == c) {
			if (trylock || !g.reported.insert({hc, c}).second)
				continue;
			std::string here = vesk::call_site(file, line);
			std::string text = c->name + " taken at " + here +
					   " while already holding another lock of its class, taken at " +
					   text_of({h.file, h.line}) + " (a subclass is needed to nest them)";
			report("lock-recursion", "possible recursive locking detected", text, here);
			continue;
		}
		// A trylock cannot wait, so it orders nothing after what is held.
		if (trylock || hc->after.count(c))
			continue;
		LockClass *first = nullptr;
		if (g.reaches(c, hc, &first)) {
			if (g.reported.insert({hc, c}).second) {
				const Site &s = c->after.at(first);
				std::string here = vesk::call_site(file, line);
				std::string text = c->name + " taken at " + here + " while holding " +
						   hc->name + " (taken at " + text_of({h.file, h.line}) + "), but " +
						   c->name + " was taken before " + hc->name + " elsewhere: " +
						   first->name + " taken at " + text_of(s) + " while holding " + c->name;
				report("lock-order", "possible circular locking dependency detected", text, here);
			}
			continue;
		}
		hc->after.emplace(c, Site{file, line});
	}
}

} // namespace

void lockdep_init_map(struct lockdep_map *map, const char *name, const void *key)
{
	map->name = name;
	map->key = key;
}

void lockdep_acquire(struct lockdep_map *map, unsigned int subclass, bool trylock, const char *file, int line)
{
	LockGraph &g = graph();
	// Neither initialised nor statically defined: zeroed memory used as a lock.
	if (!map->name && !map->key && g.uninitialised.insert(map).second) {
		std::string text = std::string("lock used before initialisation, taken at ") + file + ":" +
				   std::to_string(line);
		printk(KERN_ERR "INFO: trying to register non-static key: %s\n", text.c_str());
		vesk::report_bug("lock-uninitialised", text);
	}
	LockClass *c = g.class_of(map, subclass);
	int ctx = context_now();
	auto &held = held_now();
	if (!c->callback)
		mark_usage(c, trylock, file, line);
	check_chain(g, held, c, ctx, trylock, file, line);
	held.push_back({map, file, line, c, ctx, trylock});
}

bool lockdep_release(struct lockdep_map *map)
{
	auto &held = held_now();
	for (auto it = held.rbegin(); it != held.rend(); ++it) {
		if (it->map == map) {
			held.erase(std::next(it).base());
			return true;
		}
	}
	/* Not held here: drop it from whoever holds it, for the caller to report. */
	auto &irq = graph().irq_held;
	for (auto it = irq.begin(); it != irq.end(); ++it)
		if (it->map == map) {
			irq.erase(it);
			return false;
		}
	for (auto &t : vesk::sched().tasks())
		for (auto it = t->held.begin(); it != t->held.end(); ++it)
			if (it->map == map) {
				t->held.erase(it);
				return false;
			}
	return false;
}

bool lockdep_is_held_map(const struct lockdep_map *map)
{
	for (const auto &h : held_now())
		if (h.map == map)
			return true;
	return false;
}

namespace vesk {

lockdep_map *callback_map(const void *fn, const char *kind)
{
	LockGraph &g = graph();
	auto &m = g.callback_maps[fn];
	if (!m) {
		m = std::make_unique<lockdep_map>();
		m->key = fn;
		m->name = kind;
		LockClass *c = g.class_of(m.get(), 0);
		c->callback = true;
		// A function's start: its name without the offset.
		std::string sym = symbolize(fn);
		c->name = std::string(kind) + sym.substr(0, sym.find("+0x0/"));
		m->name = c->name.c_str();
	}
	return m.get();
}

void lockdep_wait_for(lockdep_map *map, const char *file, int line)
{
	lockdep_acquire(map, 0, false, file, line);
	lockdep_release(map);
}

CallbackFrame callback_enter()
{
	task_struct *t = sched().current();
	return {held_now().size(), t->preempt_count, t->irqs_off};
}

void callback_exit(const CallbackFrame &frame, const char *how, const void *fn, int irq)
{
	auto &held = held_now();
	task_struct *t = sched().current();
	if (held.size() == frame.held && t->preempt_count == frame.preempt_count && t->irqs_off == frame.irqs_off)
		return;
	std::string what = irq >= 0 ? "irq " + std::to_string(irq) + " " + how : std::string(how);
	if (held.size() > frame.held) {
		const HeldLock &h = held.back();
		std::string text = "BUG: " + what + " " + symbolize(fn) + " returned with lock " + h.map->name +
				   " held (taken at " + h.file + ":" + std::to_string(h.line) + ")";
		printk(KERN_ERR "%s\n", text.c_str());
		report_bug("lock-held-at-exit", text, call_site(h.file, h.line));
		held.resize(frame.held);
	} else if (t->preempt_count != frame.preempt_count || t->irqs_off != frame.irqs_off) {
		std::string text = "BUG: " + what + " " + symbolize(fn) + " returned with " +
				   (t->irqs_off != frame.irqs_off ? std::string("interrupts ") +
									 (t->irqs_off ? "disabled" : "enabled")
								  : "preempt count " + std::to_string(frame.preempt_count) +
									    " -> " + std::to_string(t->preempt_count));
		printk(KERN_ERR "%s\n", text.c_str());
		report_bug("lock-held-at-exit", text, symbolize(fn));
	}
	t->preempt_count = frame.preempt_count;
	t->irqs_off = frame.irqs_off;
}

void check_return_to_user(const CallbackFrame &entry)
{
	task_struct *t = sched().current();
	if (t->held.size() <= entry.held && t->preempt_count == entry.preempt_count && t->irqs_off == entry.irqs_off)
		return;
	std::string text = std::string("BUG: lock held when returning to user space: ") + t->comm + "/" +
			   std::to_string(t->pid) + " is leaving the kernel with ";
	std::string where;
	if (t->held.size() > entry.held) {
		const HeldLock &h = t->held.back();
		text += std::string("lock ") + h.map->name + " held (taken at " + h.file + ":" +
			std::to_string(h.line) + ")";
		where = call_site(h.file, h.line);
		t->held.resize(entry.held);
	} else {
		text += "preempt count " + std::to_string(t->preempt_count) +
			(t->irqs_off ? " and interrupts disabled" : "");
	}
	printk(KERN_ERR "%s\n", text.c_str());
	report_bug("lock-held-at-exit", text, where);
	t->preempt_count = entry.preempt_count;
	t->irqs_off = entry.irqs_off;
}

} // namespace vesk
