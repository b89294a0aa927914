/*
 * Runs a program as a child process with stdout and stderr going to anonymous memory files and
 * stdin on /dev/null. It waits for the child, then reads both files back into an Outcome.
 * splashwright puts the tool's binary in front of the arguments.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace splashwright_test
{

namespace
{

std::string drain(int fd)
{
	std::string text;
	char buffer[65536];
	// The offset shared across the fork sits at the end of what the child wrote, so the file is
	// read from the start.
	lseek(fd, 0, SEEK_SET);
	for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
		text.append(buffer, static_cast<size_t>(n));
	close(fd);
	return text;
}

} // namespace

Outcome run(const std::vector<std::string> &argv, const std::function<void()> &in_child)
{
	int out = memfd_create("stdout", 0), err = memfd_create("stderr", 0);
	if (out < 0 || err < 0)
		throw std::runtime_error("memfd_create failed");
	// Flushing before the fork keeps buffered stdio output from being written by both processes.
	std::fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork failed");
	if (pid == 0) {
		dup2(out, 1);
		dup2(err, 2);
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		alarm(60);
		if (in_child)
			in_child();
		std::vector<char *> args;
		for (const std::string &arg : argv)
			args.push_back(const_cast<char *>(arg.c_str()));
		args.push_back(nullptr);
		// If exec fails, the reason goes to the captured stderr and the exit status is 127.
		execvp(args[0], args.data());
		std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
		_exit(127);
	}
	int status = 0;
	// waitpid is retried whenever a signal interrupts it.
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	Outcome outcome;
	outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	outcome.out = drain(out);
	outcome.err = drain(err);
	return outcome;
}

Outcome splashwright(const std::vector<std::string> &args, const std::function<void()> &in_child)
{
	std::vector<std::string> argv{SPLASHWRIGHT_BIN};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, in_child);
}

} // namespace splashwright_test
