// A user-space program on the virtual handset that looks at the video
// codec's nodes: their cards and formats, and a stream's header parsed.
#pragma once

#include "fs/user.h"

#include <string>
#include <vector>

namespace vesk::handset {

// Appends what it saw to `report`; empty on success, else what failed.
// Without codec nodes it reports nothing, unless they are `expected`: then
// a missing decoder or encoder node fails.
std::string probe_codec(User &user, std::vector<std::string> &report, bool expected = false);

} // namespace vesk::handset
