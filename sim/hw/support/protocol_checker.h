// Where models report a driver's misuse of the hardware (a read of a
// write-only FIFO port, a chip accessed while unpowered). Tests assert on the
// reports; the handset prints them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::hw {

struct ProtocolViolation {
	std::string model;
	std::string text;
	bool operator==(const ProtocolViolation &) const = default;
};

class ProtocolChecker {
public:
	void report(std::string_view model, std::string text);
	const std::vector<ProtocolViolation> &violations() const { return violations_; }
	// Hands the reports over and forgets them.
	std::vector<ProtocolViolation> take();
	bool empty() const { return violations_.empty(); }
	// Also told of every report as it comes (the handset's log).
	std::function<void(const ProtocolViolation &)> on_report;

private:
	std::vector<ProtocolViolation> violations_;
};

} // namespace vesk::hw
