/*
 * Stores reports in arrival order and tells on_report of each one once it is stored; take()
 * empties the list by swapping it out.
 */
#include "protocol_checker.h"

namespace vesk::hw {

void ProtocolChecker::report(std::string_view model, std::string text)
{
	violations_.push_back({std::string(model), std::move(text)});
	if (on_report)
		on_report(violations_.back());
}

std::vector<ProtocolViolation> ProtocolChecker::take()
{
	std::vector<ProtocolViolation> out;
	out.swap(violations_);
	return out;
}

} // namespace vesk::hw
