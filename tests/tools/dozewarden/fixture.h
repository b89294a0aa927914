// A test with its own sandbox; skipped with the reason when none can be had.
#pragma once

#include "sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

// A test still running after this long aborts, naming the step it hung
// in, before ctest's time-out would end it without a word.
constexpr unsigned hang_limit_s = 90;

class DozewardenTest : public ::testing::Test
{
protected:
	static void on_hang(int)
	{
		const char *what = current_harness_step();
		auto say = [](const char *text) {
			if (write(2, text, strlen(text)) < 0)
				_exit(125);
		};
		say("\ndozewarden test hung, still running after the watchdog's limit, while ");
		say(what);
		say("\n");
		abort();
	}

	void SetUp() override
	{
		signal(SIGALRM, on_hang);
		alarm(hang_limit_s);
		std::string why = Sandbox::unavailable();
		if (!why.empty())
			GTEST_SKIP() << why;
		try {
			sb = std::make_unique<Sandbox>();
		} catch (const SandboxUnavailable &e) {
			GTEST_SKIP() << "no sandbox on this machine: " << e.what();
		} catch (const std::exception &e) {
			FAIL() << e.what();
		}
	}

	void TearDown() override
	{
		d.reset();
		sb.reset();
		alarm(0);
		for (auto &fault : take_harness_faults())
			ADD_FAILURE() << fault;
	}

	// Start the daemon and wait for its summary line.
	DaemonProcess &start(const std::vector<std::string> &args = {"--verbose"})
	{
		d = sb->start(args);
		summary = d->wait_match([](const LogLine &l) {
			return l.level == "Message" &&
			       (l.text.rfind("on: ", 0) == 0 || l.text.rfind("OFF: ", 0) == 0);
		});
		return *d;
	}

	// SIGUSR1 and its status line.
	std::string status()
	{
		size_t from = d->lines().size();
		d->signal(SIGUSR1);
		int i = d->wait_line_prefix("Message", "screen ", from);
		return i < 0 ? "(no status line)\n" + d->transcript() : d->lines()[i].text;
	}

	// The file's text once it reads want, or what it holds when the wait ends.
	static std::string wait_file(const char *path, const std::string &want)
	{
		std::string text;
		for (int i = 0; i < 2000 && text != want; i++) {
			g_autofree char *c = nullptr;
			if (g_file_get_contents(path, &c, nullptr, nullptr))
				text = c;
			if (text != want)
				usleep(5000);
		}
		return text;
	}

	std::unique_ptr<Sandbox> sb;
	std::unique_ptr<DaemonProcess> d;
	int summary = -1;
};
