// The seeds of a sweep of shaken schedules: 1 to N, where VESK_SHAKE_SEEDS
// overrides the sweep's own N (the sanitizer run keeps sweeps short, a
// hunt for a rare interleaving widens them). A parameterised sweep keeps
// its list of cases and skips those past the override, so that ctest's
// list does not depend on the environment it was first made in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace vesk::test {

inline unsigned shake_seeds(unsigned full)
{
	const char *n = std::getenv("VESK_SHAKE_SEEDS");
	return n && *n ? (unsigned)std::strtoul(n, nullptr, 0) : full;
}

inline auto seed_range(unsigned full)
{
	return ::testing::Range<uint64_t>(1, uint64_t(full) + 1);
}

inline bool seed_swept(uint64_t seed, unsigned full)
{
	return seed <= shake_seeds(full);
}

inline std::string seed_name(const ::testing::TestParamInfo<uint64_t> &info)
{
	return "seed" + std::to_string(info.param);
}

} // namespace vesk::test
