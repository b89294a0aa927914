// Module parameters under /sys/module, and the pins that open files hold on
// the module behind their operations.
#include <linux/module.h>

#include "core/boot_hooks.h"
#include "fs/hooks.h"
#include "fs/params.h"
#include "loader.h"

namespace vesk {
namespace {
BootHook module_files(33, [] {
	modules().observers.push_back([](LoadedModule &lm, bool loaded) {
		const char *name = lm.mod->name.c_str();
		if (!loaded) {
			params::remove_module(name);
			return;
		}
		for (auto *p : lm.image->params)
			if (p->kp.perm)
				params::add_file(name, &p->kp);
	});
	fs::hooks().module_get = try_module_get;
	fs::hooks().module_put = module_put;
});
} // namespace
} // namespace vesk
