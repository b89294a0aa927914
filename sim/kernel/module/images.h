// What the module objects opened in this process declare about themselves
// (init and exit, parameters, dependencies, aliases). Filled by static
// registrations when an object is opened, emptied when it is closed.
#pragma once

#include <linux/module.h>

#include <map>
#include <string>
#include <vector>

namespace vesk {

struct ModuleImage {
	initcall_t init = nullptr;
	exitcall_t exit = nullptr;
	std::string license, description, author;
	std::vector<std::string> softdeps, aliases, firmware;
	std::vector<std::pair<const void *, std::string>> device_tables; // table, bus type
	std::vector<vesk_param_decl *> params;
	std::map<std::string, std::string> param_desc;
};

// The image registered under a module name, or null.
ModuleImage *find_image(const std::string &name);
// Every registered image, by name.
const std::map<std::string, ModuleImage> &images();

} // namespace vesk
