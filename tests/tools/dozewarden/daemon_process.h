// The real dozewarden binary as a child process, its log lines collected.
#pragma once

#include "log_store.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class DaemonProcess : public LogStore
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

private:
	void read_output(int fd);

	pid_t pid_ = -1;
	int stop_reader_[2] = {-1, -1};
	int status_ = -1;
	bool exited_ = false;
	std::thread reader_;
};
