// Module parameters as files under /sys/module/NAME/parameters.
#pragma once

#include <linux/moduleparam.h>

namespace vesk::params {

// Creates /sys/module/MODULE/parameters/NAME for a parameter whose perm is
// not 0; reads go to ops->get, writes to ops->set under the parameter lock.
int add_file(const char *module, const struct kernel_param *kp);
// Removes /sys/module/MODULE (at module unload).
void remove_module(const char *module);

} // namespace vesk::params
