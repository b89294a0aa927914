/*
 * Runs the daemon binary as a child with its standard output and error on one pipe, while a reader
 * thread splits that stream into log lines for LogStore. A second pipe lets the destructor stop
 * the reader: it kills the child if it still runs, waits for the exit and for the output's end,
 * then stops and joins the reader.
 */
#include "daemon_process.h"

#include "harness_step.h"

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

DaemonProcess::DaemonProcess(const std::string &binary, const std::vector<std::string> &args,
			     const std::vector<std::string> &env,
			     const std::function<void()> &pre_exec)
{
	int fds[2];
	// Both pipes are close-on-exec; dup2 below gives the child's 1 and 2 copies without that flag,
	// so only those survive exec.
	if (pipe2(fds, O_CLOEXEC) < 0)
		throw std::runtime_error("pipe");
	if (pipe2(stop_reader_, O_CLOEXEC) < 0) {
		close(fds[0]);
		close(fds[1]);
		throw std::runtime_error("pipe");
	}
	std::vector<char *> argv, envp;
	argv.push_back(const_cast<char *>(binary.c_str()));
	for (auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	for (auto &e : env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);

	pid_ = fork();
	if (pid_ < 0)
		throw std::runtime_error("fork");
	if (pid_ == 0) {
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		sigset_t all;
		sigemptyset(&all);
		// The child inherits the parent's signal mask across fork and exec; it is emptied so the
		// daemon starts with every signal deliverable.
		sigprocmask(SIG_SETMASK, &all, nullptr);
		if (pre_exec)
			pre_exec();
		execve(binary.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	// With the write end closed here, the reader sees end of file once the child and every process
	// holding its output have closed it.
	close(fds[1]);
	reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

DaemonProcess::~DaemonProcess()
{
	harness_step("stopping dozewarden");
	if (!exited_) {
		kill(pid_, SIGKILL);
		if (wait_exit(std::chrono::seconds(20)) < 0)
			harness_fault("dozewarden (pid " + std::to_string(pid_) +
				      ") still ran 20 s after SIGKILL");
	}
	// A process the daemon started may still hold its output open.
	harness_step("waiting for the end of dozewarden's output");
	if (!wait_eof(std::chrono::seconds(20)))
		harness_fault("dozewarden's output still open 20 s after it ended: "
			      "a process it started holds it");
	// Wakes the reader's poll in case it is still waiting on the output.
	if (write(stop_reader_[1], "x", 1) != 1)
		harness_fault("cannot stop the reader of dozewarden's output");
	reader_.join();
	close(stop_reader_[0]);
	close(stop_reader_[1]);
	harness_step("dozewarden gone");
}

void DaemonProcess::signal(int sig)
{
	kill(pid_, sig);
}

int DaemonProcess::wait_exit(std::chrono::milliseconds limit)
{
	if (exited_)
		return status_;
	auto end = Clock::now() + limit;
	for (;;) {
		int st;
		pid_t r = waitpid(pid_, &st, WNOHANG);
		if (r == pid_) {
			exited_ = true;
			// A killed child reports 128 + signal, e.g. 137 after SIGKILL; the status is kept
			// because a reaped pid cannot be waited for again.
			status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			return status_;
		}
		if (Clock::now() >= end)
			return -1;
		usleep(5000);
	}
}

void DaemonProcess::read_output(int fd)
{
	// "(dozewarden:PID): dozewarden-DEBUG: 12:00:00.000: text" and the like
	static const std::regex log_re(
		R"(^(?:\(\S+:\d+\): )?dozewarden-(\w+)(?: \*\*)?: \d\d:\d\d:\d\d\.\d\d\d: (.*)$)");
	std::string buf;
	char chunk[4096];
	for (;;) {
		pollfd p[2] = {{fd, POLLIN, 0}, {stop_reader_[0], POLLIN, 0}};
		if (poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (p[1].revents)
			break;
		ssize_t n = read(fd, chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		buf.append(chunk, static_cast<size_t>(n));
		size_t nl;
		// A line split across chunks stays in buf until its newline arrives.
		while ((nl = buf.find('\n')) != std::string::npos) {
			std::string raw = buf.substr(0, nl);
			buf.erase(0, nl + 1);
			if (raw.empty())
				continue;
			std::smatch m;
			LogLine line;
			// m[1] is the level, e.g. "DEBUG", m[2] the text; lines of another shape keep an empty
			// level and their whole text.
			if (std::regex_match(raw, m, log_re))
				line = {m[1], m[2]};
			else
				line = {"", raw};
			add(std::move(line));
		}
	}
	close(fd);
	end();
}
