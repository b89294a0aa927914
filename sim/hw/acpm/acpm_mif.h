// The ACPM firmware's memory-interface (MIF) frequency control, as the
// application processor sees it: a current level and a request to change it.
#pragma once

#include <cstdint>
#include <vector>

namespace vesk::hw {

class AcpmMif {
public:
	AcpmMif();

	// The rate the memory interface runs at now, in Hz.
	uint64_t rate_hz() const { return rate_hz_; }
	// Asks for a rate: the firmware takes the lowest level at or above it
	// (the highest level when none is). Returns 0 or a negative errno.
	int request_rate(uint64_t hz);
	// The level request_rate() would pick.
	uint64_t level_for(uint64_t hz) const;

	// Bootloader state and faults.
	void set_rate_hz(uint64_t hz) { rate_hz_ = hz; }
	// The next requests fail with this errno (0: they succeed).
	void fail_requests(int err) { fail_err_ = err; }
	const std::vector<uint64_t> &levels() const { return levels_; }
	// Every rate change the firmware made, in order.
	const std::vector<uint64_t> &history() const { return history_; }

private:
	std::vector<uint64_t> levels_;
	uint64_t rate_hz_;
	int fail_err_ = 0;
	std::vector<uint64_t> history_;
};

} // namespace vesk::hw
