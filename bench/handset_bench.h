// What the benchmarks of the booted handset share: virtual time units, the
// board loaded and booted, and a run skipped with the reason its setup failed.
#pragma once

#include "machine.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace vesk::bench {

inline constexpr uint64_t MS = 1'000'000ull, SECOND = 1000 * MS;

// A kernel that finds the build's firmware files.
inline KernelConfig with_firmware()
{
	KernelConfig c;
	c.firmware_dir = VESK_FIRMWARE_DIR;
	return c;
}

// The handset's board loaded into `m` and booted: "" or why not.
inline std::string boot_board(handset::Machine &m)
{
	std::string err;
	if (!m.load_board(VESK_BOARD_DTB, err))
		return err;
	if (m.boot())
		return "boot failed";
	return {};
}

// True when the setup said nothing; else the run is skipped with what it said.
inline bool set_up(benchmark::State &state, const std::string &err)
{
	if (err.empty())
		return true;
	state.SkipWithError(err.c_str());
	return false;
}

} // namespace vesk::bench
