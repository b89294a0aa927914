// The kernel log ring as tests and the handset read it.
#pragma once

#include "../core/kernel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vesk {
struct LogRecord {
	int level;
	uint64_t ts_ns;
	std::string text;
};

struct LogArea : Area {
	std::vector<LogRecord> records;
	bool echo = false;
	std::string dmesg() const;
};

LogArea &log();
} // namespace vesk
