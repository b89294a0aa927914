// The real dozewarden binary as a child process, its log lines collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct LogLine {
	std::string level; // "Message", "WARNING", "DEBUG", "ERROR"; empty for plain output
	std::string text;
};

class DaemonProcess
{
public:
	using Clock = std::chrono::steady_clock;

	// pre_exec runs in the child between fork and exec (async-signal-safe only).
	DaemonProcess(const std::string &binary, const std::vector<std::string> &args,
		      const std::vector<std::string> &env, const std::function<void()> &pre_exec);
	~DaemonProcess();
	DaemonProcess(const DaemonProcess &) = delete;
	DaemonProcess &operator=(const DaemonProcess &) = delete;

	pid_t pid() const { return pid_; }
	void signal(int sig);
	// Exit status (or 128 + signal); -1 if it did not end within the limit.
	int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

	std::vector<LogLine> lines();
	// All output read (the process and its children closed it).
	bool wait_eof(std::chrono::milliseconds limit = std::chrono::seconds(20));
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

private:
	void read_output(int fd);

	pid_t pid_ = -1;
	int status_ = -1;
	bool exited_ = false;
	std::thread reader_;
	std::mutex mu_;
	std::condition_variable cv_;
	std::vector<LogLine> lines_;
	bool eof_ = false;
};
