// The walk the bus iterators share: from the entry after a given one.
#pragma once

#include <algorithm>
#include <type_traits>
#include <vector>

namespace vesk::base {

// Calls fn on each entry of a snapshot of the list (fn may register or
// remove entries), starting after start (from the first without one; from
// none when start is not listed), until fn returns non-zero. Returns that
// value, or 0.
template <typename T, typename Fn>
int walk_after(std::vector<T *> list, std::type_identity_t<const T *> start, Fn fn)
{
	auto it = list.begin();
	if (start) {
		it = std::find(list.begin(), list.end(), start);
		if (it != list.end())
			++it;
	}
	for (; it != list.end(); ++it) {
		int ret = fn(*it);
		if (ret)
			return ret;
	}
	return 0;
}

} // namespace vesk::base
