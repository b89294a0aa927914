// The kernel log ring as tests and the handset read it.
#pragma once

#include "../core/kernel.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct task_struct;

namespace vesk {
struct LogRecord {
	int level;
	uint64_t ts_ns;
	std::string text; // without the final newline
};

struct LogArea : Area {
	std::vector<LogRecord> records;
	// Records kept; the oldest go first, as in the kernel's ring.
	size_t capacity = 1 << 17;
	// Echo to the console: records below console_loglevel, as they complete.
	bool echo = false;
	int console_loglevel = 7;
	std::function<void(std::string_view line)> console; // default: stderr

	// "[    1.234567] text" per line, as dmesg prints the ring.
	std::string dmesg() const;
	// A record whose text is exactly this line.
	bool has(const std::string &line) const;
	static std::string format(const LogRecord &r);

	// The last record still takes KERN_CONT text from its task.
	bool open = false;
	const task_struct *open_task = nullptr;
	bool echo_pending = false;
	void emit(const LogRecord &r);
	void close();
};

LogArea &log();
} // namespace vesk
