// modprobe and rmmod for the running machine: module objects are opened with
// dlopen, so a reload starts from fresh data as the kernel's does.
#pragma once

#include "../core/kernel.h"
#include "images.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

struct pci_device_id;

struct module {
	std::string name;
};

namespace vesk {

struct LoadedModule {
	struct module *mod;
	void *handle = nullptr;
	ModuleImage *image = nullptr;
	std::vector<std::string> deps; // modules this one needs (loaded before it)
	unsigned int refcount = 0;
	bool live = false;
};

struct ModuleArea : Area {
	std::map<std::string, LoadedModule> loaded;
	std::vector<std::string> load_order;
	// Told after a module's parameters are set up and before it goes away.
	std::vector<std::function<void(LoadedModule &, bool loaded)>> observers;
	// Parameter values given on the kernel command line or by the handset, by module.
	std::map<std::string, std::string> options;
	void unload() override;
};

ModuleArea &modules();

// Loads a module and what it depends on; args: "name=value ..." parameters.
// Returns 0 or a negative errno (-ENOENT: no such module).
int modprobe(const std::string &name, const std::string &args = "");
// Unloads a module; -EBUSY while used by another module or referenced.
int rmmod(const std::string &name);
bool module_loaded(const std::string &name);
// Module names whose device tables match a device-tree compatible.
std::vector<std::string> modules_for_compatible(const std::string &compatible);
// Module names with a PCI device table that `matches` accepts.
std::vector<std::string> modules_for_pci(const std::function<bool(const struct pci_device_id *)> &matches);
std::string module_dir();

} // namespace vesk
