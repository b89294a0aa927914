// The daemon's log lines as they arrive, whichever way they come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct LogLine {
	std::string level; // "Message", "WARNING", "DEBUG", "ERROR"; empty for plain output
	std::string text;
};

class LogStore
{
public:
	std::vector<LogLine> lines();
	// Index of the first line at or after from with this level and text.
	int wait_line(const std::string &level, const std::string &text, size_t from = 0,
		      std::chrono::milliseconds limit = std::chrono::seconds(20));
	int wait_line_prefix(const std::string &level, const std::string &prefix, size_t from = 0,
			     std::chrono::milliseconds limit = std::chrono::seconds(20));
	int find_line(const std::string &level, const std::string &text, size_t from = 0);
	size_t count_lines(const std::string &level, const std::string &text);
	std::string transcript();
	int wait_match(const std::function<bool(const LogLine &)> &m, size_t from = 0,
		       std::chrono::milliseconds limit = std::chrono::seconds(20));
	// All output read (the process and its children closed it).
	bool wait_eof(std::chrono::milliseconds limit = std::chrono::seconds(20));

protected:
	void add(LogLine line);
	void end();

private:
	std::mutex mu_;
	std::condition_variable cv_;
	std::vector<LogLine> lines_;
	bool eof_ = false;
};
