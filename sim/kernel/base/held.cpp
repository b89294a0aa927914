#include "held.h"

#include <linux/device.h>
#include <linux/printk.h>

#include "core/caller.h"
#include "core/kernel.h"
#include "core/module_context.h"
#include "core/sched.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

namespace vesk::held {

namespace {

struct Held {
	struct device *dev;
	const void *module; // the module whose code ran when it was taken
	const void *caller; // the code outside the stand-in that took it
	uint64_t seq;
	std::function<std::string()> what;
	std::function<void()> release;
};

struct HeldArea : Area {
	std::unordered_map<const void *, Held> held;
	std::map<const task_struct *, struct device *> binding;
	uint64_t seq = 0;
};

HeldArea &area()
{
	return Kernel::get().area<HeldArea>();
}

using Entry = std::pair<const void *, Held>;

// Takes the entries `pick` selects out of the table, oldest first.
template <typename Pick> std::vector<Entry> take_out(Pick pick)
{
	auto &held = area().held;
	std::vector<Entry> out;
	for (auto it = held.begin(); it != held.end();)
		if (pick(it->second)) {
			out.emplace_back(it->first, std::move(it->second));
			it = held.erase(it);
		} else {
			++it;
		}
	std::sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.second.seq < b.second.seq; });
	return out;
}

void report(const std::string &text, const Held &h)
{
	printk(KERN_ERR "BUG: %s\n", text.c_str());
	report_bug("leak", text, h.caller ? symbolize(h.caller) : std::string());
}

// Newest first: an attachment goes before its domain.
void release(std::vector<Entry> &left)
{
	for (auto it = left.rbegin(); it != left.rend(); ++it)
		if (it->second.release)
			it->second.release();
}

} // namespace

void take(const void *key, struct device *dev, std::function<std::string()> what, std::function<void()> release)
{
	HeldArea &a = area();
	if (!dev) {
		auto it = a.binding.find(sched().current());
		dev = it == a.binding.end() ? nullptr : it->second;
	}
	a.held[key] = {dev, current_module_token(), outside_caller(), a.seq++, std::move(what), std::move(release)};
}

void give(const void *key)
{
	if (Kernel::alive())
		area().held.erase(key);
}

void serve(const void *key, struct device *dev)
{
	auto &held = area().held;
	auto it = held.find(key);
	if (it != held.end() && dev)
		it->second.dev = dev;
}

void split(const void *key, const void *part, std::function<std::string()> what)
{
	HeldArea &a = area();
	auto it = a.held.find(key);
	if (it == a.held.end())
		return;
	Held h = it->second;
	h.seq = a.seq++;
	h.what = std::move(what);
	a.held[part] = std::move(h);
}

Binding::Binding(struct device *dev)
{
	auto &binding = area().binding;
	const task_struct *self = sched().current();
	auto it = binding.find(self);
	saved_ = it == binding.end() ? nullptr : it->second;
	binding[self] = dev;
}

Binding::~Binding()
{
	auto &binding = area().binding;
	if (saved_)
		binding[sched().current()] = saved_;
	else
		binding.erase(sched().current());
}

void report_left(struct device *dev, const std::string &who, const char *after)
{
	auto left = take_out([dev](const Held &h) { return h.dev == dev; });
	for (const auto &[key, h] : left)
		report(who + ": " + h.what() + " still held after " + after, h);
	release(left);
}

void report_left_by_module(const ModuleSpan &mod, const std::string &name)
{
	// What serves a device is its driver's to give back, checked when it
	// lets go of the device: the code that took it may be another driver's
	// probe run from this module's init.
	auto pick = [&mod](const Held &h) { return !h.dev && mod.owns(h.module, h.caller); };
	auto left = take_out(pick);
	for (const auto &[key, h] : left)
		report("module " + name + " exited with " + h.what() + " still held", h);
	release(left);
}

} // namespace vesk::held
