// The network core's state, shared by its files.
#pragma once

#include "core/kernel.h"

#include <unordered_set>

struct sk_buff;

namespace vesk::net {

struct SkbArea : Area {
	std::unordered_set<sk_buff *> live;
	void late_shutdown() override;
};
SkbArea &skbs();

} // namespace vesk::net
