/*
 * Keeps a sorted table of memory-interface levels and the current rate. request_rate maps the
 * requested Hz to a level through level_for and logs the change, unless a failure errno is set.
 */
#include "acpm_mif.h"

#include <algorithm>

namespace vesk::hw {

AcpmMif::AcpmMif()
	: levels_{421000000, 546000000, 676000000, 845000000, 1014000000, 1352000000, 1539000000,
		  1794000000, 2093000000},
	  rate_hz_(2093000000)
{
}

uint64_t AcpmMif::level_for(uint64_t hz) const
{
	// For example, 900000000 gives 1014000000, and anything above 2093000000 gives the top level.
	auto it = std::lower_bound(levels_.begin(), levels_.end(), hz);
	return it == levels_.end() ? levels_.back() : *it;
}

int AcpmMif::request_rate(uint64_t hz)
{
	if (fail_err_)
		return -fail_err_;
	rate_hz_ = level_for(hz);
	history_.push_back(rate_hz_);
	return 0;
}

} // namespace vesk::hw
