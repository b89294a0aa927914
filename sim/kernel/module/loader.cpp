/*
 * Loads and unloads module shared objects for the simulated kernel, and answers which modules
 * serve a given device. modprobe walks the modules.dep hard dependencies depth first, opens each
 * object with dlopen, finds the image it registered, loads soft "pre:" dependencies, applies the
 * command-line and caller parameters, tells the observers, then runs init under a ModuleContext.
 * rmmod reverses this: it runs exit, reports and removes callbacks still pointing into the object,
 * tells the observers, unpins dependencies and closes the handle. A separate one-time scan opens
 * every module to copy its OF and PCI device tables. The C-facing refcount calls at the end work
 * on the same ModuleArea records.
 */
#include "loader.h"

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/mod_devicetable.h>

#include "../base/held.h"
#include "../core/boot_hooks.h"
#include "../core/module_context.h"
#include "../core/sched.h"
#include "../core/workqueue_internal.h"
#include "leftovers.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#ifndef VESK_DEFAULT_MODULE_DIR
#define VESK_DEFAULT_MODULE_DIR "modules"
#endif

namespace vesk {

namespace {

// Records are created on first use and never erased here, so one name always yields the same
// struct module pointer, across an rmmod and a later modprobe too.
std::map<std::string, std::unique_ptr<struct module>> &module_records()
{
	static std::map<std::string, std::unique_ptr<struct module>> records;
	return records;
}

// The layout of an "of" device table entry, as the kernel defines it.
struct of_id_layout {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

using DepTable = std::map<std::string, std::vector<std::string>>;

// modules.dep, read once per module directory: it changes only with a build.
const DepTable &read_deps()
{
	// Keyed by directory: try_emplace reports fresh only on the first call for a directory, and
	// only that call parses the file.
	static std::map<std::string, DepTable> by_dir;
	auto [it, fresh] = by_dir.try_emplace(module_dir());
	DepTable &deps = it->second;
	if (!fresh)
		return deps;
	// A missing file reads as zero lines, which caches an empty table: every module then has no
	// hard dependencies.
	std::ifstream in(it->first + "/modules.dep");
	std::string line;
	while (std::getline(in, line)) {
		auto colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		std::istringstream rest(line.substr(colon + 1));
		std::string d;
		// A line "a: b c" gives deps["a"] = {"b", "c"}. A line with nothing after the colon still
		// creates an empty entry, which device_tables then opens too.
		auto &list = deps[line.substr(0, colon)];
		while (rest >> d)
			list.push_back(d);
	}
	return deps;
}

// Collects the words after each "pre:" up to a "post:", across all softdep strings in order. "pre:
// a b post: c" gives {a, b}, and words before any "pre:" are ignored.
std::vector<std::string> softdeps_pre(const ModuleImage &img)
{
	std::vector<std::string> pre;
	for (const auto &s : img.softdeps) {
		std::istringstream in(s);
		std::string word;
		bool in_pre = false;
		while (in >> word) {
			if (word == "pre:")
				in_pre = true;
			else if (word == "post:")
				in_pre = false;
			else if (in_pre)
				pre.push_back(word);
		}
	}
	return pre;
}

// Applies the words in order. A word without '=' passes nullptr to set, which param_set_bool reads
// as true. Every parameter with a matching name is set. The first failure returns at once, leaving
// earlier words applied. An unknown name is only warned about.
int apply_args(LoadedModule &lm, const std::string &args)
{
	std::istringstream in(args);
	std::string word;
	while (in >> word) {
		auto eq = word.find('=');
		std::string key = word.substr(0, eq);
		std::string val = eq == std::string::npos ? "" : word.substr(eq + 1);
		bool found = false;
		for (auto *p : lm.image->params) {
			if (key != p->kp.name)
				continue;
			found = true;
			int err = p->kp.ops->set(eq == std::string::npos ? nullptr : val.c_str(), &p->kp);
			if (err) {
				printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", lm.mod->name.c_str(),
				       val.c_str(), key.c_str());
				return err;
			}
		}
		if (!found)
			printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", lm.mod->name.c_str(),
			       key.c_str());
	}
	return 0;
}

// "module.param=value" words of the kernel command line become that module's
// options, given to it at every load (a word without '=' sets a flag).
BootHook cmdline_options(33, [] {
	std::istringstream in(Kernel::get().config().cmdline);
	std::string word;
	ModuleArea &area = modules();
	while (in >> word) {
		auto dot = word.find('.');
		auto eq = word.find('=');
		if (dot == std::string::npos || dot == 0 || (eq != std::string::npos && eq < dot) ||
		    word.find('/') < dot)
			continue;
		std::string name = word.substr(0, dot);
		std::replace(name.begin(), name.end(), '-', '_');
		std::string &opts = area.options[name];
		// Repeated words for one module accumulate, space-separated, and apply_args later applies
		// them in that order.
		opts += (opts.empty() ? "" : " ") + word.substr(dot + 1);
	}
});

int load_one(const std::string &name, const std::string &args, std::set<std::string> &stack);

bool module_file_exists(const std::string &name)
{
	return access((module_dir() + "/" + name + ".ko").c_str(), F_OK) == 0;
}

// A missing soft dependency is skipped without a word, as modprobe does.
int load_deps(const std::vector<std::string> &names, std::set<std::string> &stack, bool soft = false)
{
	for (const auto &d : names) {
		if (module_loaded(d))
			continue;
		if (soft && !module_file_exists(d))
			continue;
		int err = load_one(d, "", stack);
		if (err)
			return err;
	}
	return 0;
}

// An already loaded name succeeds at once. The stack holds the names whose dependencies are being
// loaded, so meeting one of them again is a cycle and gives -ELOOP.
int load_one(const std::string &name, const std::string &args, std::set<std::string> &stack)
{
	ModuleArea &area = modules();
	if (area.loaded.count(name))
		return 0;
	if (!stack.insert(name).second)
		return -ELOOP;
	std::string path = module_dir() + "/" + name + ".ko";
	auto found = read_deps().find(name);
	std::vector<std::string> hard = found == read_deps().end() ? std::vector<std::string>{} : found->second;
	int err = load_deps(hard, stack);
	if (err)
		return err;
	// RTLD_GLOBAL lets modules opened later resolve symbols against this one. Its hard
	// dependencies are already open by now.
	void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
	if (!h) {
		printk(KERN_ERR "modprobe: FATAL: Module %s not found: %s\n", name.c_str(), dlerror());
		return -ENOENT;
	}
	// An object that registered no image under this name is closed again and reported as -ENOEXEC.
	ModuleImage *img = find_image(name);
	if (!img) {
		dlclose(h);
		return -ENOEXEC;
	}
	// Soft "pre:" dependencies load first but are not pinned by this module.
	err = load_deps(softdeps_pre(*img), stack, true);
	if (err) {
		dlclose(h);
		return err;
	}
	LoadedModule lm;
	lm.mod = __vesk_module(name.c_str());
	lm.handle = h;
	lm.image = img;
	lm.deps = hard;
	// Parameters are pointed at this module's record before any value is set.
	for (auto *p : img->params)
		p->kp.mod = lm.mod;
	// Command-line options go first and the caller's args after, so a caller's word is applied
	// after a command-line word for the same parameter.
	std::string all_args = area.options.count(name) ? area.options[name] + " " + args : args;
	err = apply_args(lm, all_args);
	if (err) {
		dlclose(h);
		return err;
	}
	// The record exists before init runs, so observers and init see it. It is not yet live, so
	// try_module_get on it fails until init succeeds.
	auto &slot = area.loaded.emplace(name, std::move(lm)).first->second;
	for (auto &obs : area.observers)
		obs(slot, true);
	if (img->init) {
		ModuleContext ctx(slot.mod);
		err = img->init();
	}
	// On failure the observers are told of the removal and the record and handle go. Dependencies
	// loaded for it stay loaded but unpinned.
	if (err) {
		for (auto &obs : area.observers)
			obs(slot, false);
		area.loaded.erase(name);
		dlclose(h);
		return err;
	}
	// Only a successful init makes the module live, adds it to load_order and pins its hard
	// dependencies. Soft dependencies are never pinned.
	slot.live = true;
	area.load_order.push_back(name);
	for (const auto &d : hard)
		area.loaded.at(d).refcount++;
	stack.erase(name);
	return 0;
}

} // namespace

std::string module_dir()
{
	const std::string &dir = Kernel::get().config().module_dir;
	// An empty configured directory falls back to the built-in default.
	return dir.empty() ? VESK_DEFAULT_MODULE_DIR : dir;
}

ModuleArea &modules()
{
	return Kernel::get().area<ModuleArea>();
}

bool module_loaded(const std::string &name)
{
	return modules().loaded.count(name) != 0;
}

int modprobe(const std::string &name, const std::string &args)
{
	std::set<std::string> stack;
	return load_one(name, args, stack);
}

int rmmod(const std::string &name)
{
	ModuleArea &area = modules();
	auto it = area.loaded.find(name);
	if (it == area.loaded.end())
		return -ENOENT;
	LoadedModule &lm = it->second;
	if (lm.refcount) {
		printk(KERN_ERR "rmmod: ERROR: Module %s is in use\n", name.c_str());
		return -EBUSY;
	}
	// A module with init but no exit stays loaded for good. One with neither can be removed.
	if (lm.image->init && !lm.image->exit)
		return -EBUSY; /* a module without exit cannot be removed */
	// Cleared before exit runs, so try_module_get fails during and after exit.
	lm.live = false;
	if (lm.image->exit) {
		ModuleContext ctx(lm.mod);
		lm.image->exit();
	}
	// Callbacks into the module must be gone before its code is unmapped:
	// each one left is reported and taken out, not left to crash later.
	ModuleSpan span;
	span.token = lm.mod;
	struct link_map *map = nullptr;
	// The link map is what ModuleSpan::contains compares addresses against, to find callbacks that
	// point into this object.
	if (dlinfo(lm.handle, RTLD_DI_LINKMAP, &map) == 0)
		span.object = map;
	held::report_left_by_module(span, name);
	std::vector<std::string> left = work_left_by_module(span);
	for (auto &what : irqs_left_by_module(span))
		left.push_back(std::move(what));
	for (auto &what : notifiers_left_by_module(span))
		left.push_back(std::move(what));
	for (auto &what : skbs_left_by_module(span))
		left.push_back(std::move(what));
	// Each leftover, from pending work, IRQs, notifiers and socket buffers, is logged as a BUG and
	// filed under "work-at-exit".
	for (const auto &what : left) {
		std::string text = "module " + name + " exited with " + what;
		printk(KERN_ERR "BUG: %s\n", text.c_str());
		report_bug("work-at-exit", text);
	}
	report_leaks_of_module(span, name);
	for (auto &obs : area.observers)
		obs(lm, false);
	// Pins taken at load are given back. A dependency that is already gone is skipped.
	for (const auto &d : lm.deps)
		if (area.loaded.count(d))
			area.loaded.at(d).refcount--;
	// The handle is copied because erasing the record destroys lm. dlclose comes last, so the
	// object stays mapped while exit, the reports and the observers run.
	void *h = lm.handle;
	area.loaded.erase(it);
	area.load_order.erase(std::find(area.load_order.begin(), area.load_order.end(), name));
	dlclose(h);
	return 0;
}

void ModuleArea::unload()
{
	// Unload as a clean shutdown would, newest first, so exit paths run.
	while (!load_order.empty()) {
		std::string name = load_order.back();
		// A failed rmmod is retried once with the refcount forced to zero, so a module another
		// module still pins goes anyway.
		if (rmmod(name)) {
			// Still used: drop it without its exit rather than loop.
			auto &lm = loaded.at(name);
			lm.refcount = 0;
			rmmod(name);
		}
	}
}

namespace {

struct DeviceTables {
	// A compatible string maps to every module whose OF table lists it.
	std::map<std::string, std::vector<std::string>> by_compat;
	// Copies of each module's PCI table, terminator included.
	std::vector<std::pair<std::vector<pci_device_id>, std::string>> pci;
};

// Every module's device tables, read once per process, opening each object
// after its dependencies as depmod would.
const DeviceTables &device_tables()
{
	// Filled once per process, on the first query.
	static DeviceTables tables;
	static bool scanned = false;
	if (scanned)
		return tables;
	scanned = true;
	const DepTable &deps = read_deps();
	std::vector<void *> opened;
	std::set<std::string> done;
	// Depth first: a module's dependencies are opened before it, so their symbols are there when
	// it is opened. done stops repeats and cycles.
	std::function<void(const std::string &)> open_one = [&](const std::string &n) {
		/* A module loaded already is opened once more: its tables count too. */
		if (!done.insert(n).second)
			return;
		if (auto dit = deps.find(n); dit != deps.end())
			for (const auto &d : dit->second)
				open_one(d);
		// Objects that fail to open are skipped. One without an image stays open but adds nothing.
		void *h = dlopen((module_dir() + "/" + n + ".ko").c_str(), RTLD_NOW | RTLD_GLOBAL);
		if (!h)
			return;
		opened.push_back(h);
		ModuleImage *img = find_image(n);
		if (!img)
			return;
		for (const auto &[table, type] : img->device_tables) {
			if (type == "of") {
				// The table ends at the first entry whose compatible and name are both empty.
				for (auto *id = static_cast<const of_id_layout *>(table); id->compatible[0] || id->name[0];
				     id++)
					tables.by_compat[id->compatible].push_back(n);
			} else if (type == "pci") {
				std::vector<pci_device_id> ids;
				// The table ends at the first entry with vendor, subvendor and class_mask all
				// zero.
				for (auto *id = static_cast<const pci_device_id *>(table);
				     id->vendor || id->subvendor || id->class_mask; id++)
					ids.push_back(*id);
				// The zeroed terminator lets a matcher walk the copy as it would the original
				// table.
				ids.push_back({});
				tables.pci.emplace_back(std::move(ids), n);
			}
		}
	};
	for (const auto &[n, d] : deps)
		open_one(n);
	// Closed newest first, so each object goes before the ones it depends on. Only copies are
	// kept: names as std::string and the PCI ids by value.
	for (auto it = opened.rbegin(); it != opened.rend(); ++it)
		dlclose(*it);
	return tables;
}

} // namespace

std::vector<std::string> modules_for_compatible(const std::string &compatible)
{
	const auto &by_compat = device_tables().by_compat;
	auto it = by_compat.find(compatible);
	return it == by_compat.end() ? std::vector<std::string>{} : it->second;
}

// matches is called once per copied PCI table. A module with two PCI tables can therefore appear
// twice.
std::vector<std::string> modules_for_pci(const std::function<bool(const struct pci_device_id *)> &matches)
{
	std::vector<std::string> out;
	for (const auto &[ids, name] : device_tables().pci)
		if (matches(ids.data()))
			out.push_back(name);
	return out;
}

} // namespace vesk

struct module *__vesk_module(const char *name)
{
	/* Built-in code has no module, as THIS_MODULE is NULL in the kernel image. */
	if (!strcmp(name, "kernel"))
		return nullptr;
	auto &rec = vesk::module_records()[name];
	if (!rec) {
		rec = std::make_unique<struct module>();
		rec->name = name;
	}
	return rec.get();
}

const char *module_name(const struct module *mod)
{
	return mod ? mod->name.c_str() : "kernel";
}

bool try_module_get(struct module *mod)
{
	// Built-in code (null) is always available. A module that is missing or not live (still in
	// init, or in exit) cannot be pinned.
	if (!mod)
		return true;
	auto &area = vesk::modules();
	auto it = area.loaded.find(mod->name);
	if (it == area.loaded.end() || !it->second.live)
		return false;
	it->second.refcount++;
	return true;
}

void __module_get(struct module *mod)
{
	// Unlike try_module_get, this also pins a module that is not live.
	if (mod && vesk::module_loaded(mod->name))
		vesk::modules().loaded.at(mod->name).refcount++;
}

void module_put(struct module *mod)
{
	if (mod && vesk::module_loaded(mod->name)) {
		auto &lm = vesk::modules().loaded.at(mod->name);
		// A put at zero warns and leaves the count at zero.
		if (!WARN_ON(lm.refcount == 0))
			lm.refcount--;
	}
}

unsigned int module_refcount(struct module *mod)
{
	if (!mod || !vesk::module_loaded(mod->name))
		return 0;
	return vesk::modules().loaded.at(mod->name).refcount;
}
