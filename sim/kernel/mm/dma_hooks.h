// Where the device model plugs its devres into dmam_alloc_coherent: the hook
// behaves as devm_add_action_or_reset (on failure it has run the action).
#pragma once

#include <functional>

struct device;

namespace vesk {
extern std::function<int(struct device *, void (*)(void *), void *)> devm_action_hook;
}
