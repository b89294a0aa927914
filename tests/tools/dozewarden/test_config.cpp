// Key file, kernel word and options, as the summary line and warnings show
// them; start-up failures and exit statuses.
#include "fixture.h"

#include <sys/stat.h>

namespace
{
// Suffix of the summary whenever aod_clock is left on. Cases that set aod_clock=false drop it.
const std::string aod = ", AOD clock alarm every minute (hour with the panel's clock)";
// The daemon reads its key file from this path, and each key-file warning starts with it.
const std::string conf_path = "/etc/dozewarden.conf";

// `cmdline` becomes /proc/cmdline, `args` follow --verbose on the command line, and `summary` must
// equal the summary line's text exactly.
struct ConfigCase {
	const char *name;
	const char *conf; // nullptr: no key file
	const char *cmdline;
	std::vector<std::string> args;
	std::string summary;
	std::vector<std::string> warnings; // exact, or a prefix ending in "…"
	bool conf_is_directory = false;    // a key file that cannot be read
};

std::ostream &operator<<(std::ostream &os, const ConfigCase &c)
{
	return os << c.name;
}

// "bad_and_negative_values" shows that unparsable, negative or zero values keep their defaults
// (delay 5, wake_hold 5), while wifi_hold=7 is taken. "option_state_capital_silent" shows that a
// bad --state falls back to freeze without the warning the key gives. "test_run_over_kernel_word"
// shows that --for keeps sleep on despite vesk.nosleep.
const ConfigCase config_cases[] = {
	{"defaults", nullptr, "console=ttySAC0 quiet", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod, {}},
	{"kernel_word", nullptr, "quiet vesk.nosleep root=/dev/sda", {},
	 "OFF: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod, {}},
	{"kernel_word_whole_only", nullptr, "quiet vesk.nosleepy xvesk.nosleep", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod, {}},
	{"test_run_over_kernel_word", nullptr, "vesk.nosleep", {"--for", "60"},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod +
		 ", test run",
	 {}},
	{"key_disabled", "[sleep]\nenabled=false\n", "", {},
	 "OFF: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod, {}},
	{"bad_and_negative_values", "[sleep]\ndelay=abc\nwake_hold=-3\nwifi_hold=7\npoll=0\n", "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (7 s after Wi-Fi)" + aod, {}},
	{"values_and_commands",
	 "[sleep]\ndelay=12\nwake_hold=0\naod_clock=false\nbefore_sleep=  /bin/echo \"a b\"  \n", "", {},
	 "on: sleep 12 s after the screen goes off, 0 s awake after a wake (2 s after Wi-Fi)"
	 ", first running /bin/echo \"a b\"",
	 {}},
	{"empty_before_sleep", "[sleep]\nbefore_sleep=   \n", "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod, {}},
	{"state_deep", "[sleep]\nstate = deep \n", "", {},
	 "on: deep sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod, {}},
	{"state_capital_warns", "[sleep]\nstate=Deep\n", "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod,
	 {conf_path + ": state=Deep is neither freeze nor deep: freeze"}},
	{"option_state_capital_silent", "[sleep]\nstate=deep\n", "", {"--state", "Deep"},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod, {}},
	{"option_state_over_key", "[sleep]\nstate=freeze\n", "", {"--state=deep"},
	 "on: deep sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod, {}},
	{"bad_deep_hook", "[sleep]\ndeep_hook=/bin/hook 'open\n", "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod,
	 {conf_path + ": deep_hook: …"}},
	{"malformed_key_file", "[sleep\ndelay=9\n", "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod,
	 {conf_path + ": …"}},
	// a file that fails to load counts as a whole: nothing read before the
	// fault applies
	{"bad_line_after_keys",
	 "[sleep]\nenabled=false\nstate=deep\ndelay=3\nwake_hold=9\naod_clock=false\n"
	 "before_sleep=/bin/true\nthis is no key\n",
	 "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod,
	 {conf_path + ": Key file contains line “this is no key” which is not a "
		      "key-value pair, group, or comment"}},
	{"bad_line_first", "this is no key\n[sleep]\nenabled=false\ndelay=3\n", "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod,
	 {conf_path + ": Key file contains line “this is no key”…"}},
	{"invalid_utf8_line", "[sleep]\nstate=deep\nwifi_hold=8\n\xff\xfe\n", "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod,
	 {conf_path + ": Key file contains line “\ufffd\ufffd”…"}},
	{"unreadable", nullptr, "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod,
	 {conf_path + ": Not a regular file"}, true},
	{"escapes_decoded", "[sleep]\nbefore_sleep=/bin/echo\\tx\n", "", {},
	 "on: sleep 5 s after the screen goes off, 5 s awake after a wake (2 s after Wi-Fi)" + aod +
		 ", first running /bin/echo\tx",
	 {}},
};

class Config : public DozewardenTest, public ::testing::WithParamInterface<ConfigCase>
{
};

// A `want` ending in "…" is a prefix test on the text before it; any other `want` must match
// exactly. For example, "p: …" matches "p: anything".
bool matches(const std::string &text, const std::string &want)
{
	const std::string ellipsis = "…";
	// The ellipsis is several UTF-8 bytes, so the suffix is compared over its byte length. The
	// size check keeps `compare` in range when `want` is shorter than that.
	if (want.size() >= ellipsis.size() &&
	    want.compare(want.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0)
		return text.rfind(want.substr(0, want.size() - ellipsis.size()), 0) == 0;
	return text == want;
}
} // namespace

TEST_P(Config, SummaryAndWarnings)
{
	const ConfigCase &c = GetParam();
	// A directory at the key-file path cannot be read as a file and should give the "Not a regular
	// file" warning.
	if (c.conf_is_directory)
		ASSERT_EQ(mkdir(conf_path.c_str(), 0755), 0);
	else if (c.conf)
		sb->conf(c.conf);
	// /proc/cmdline is written for every case, even as a bare newline.
	sb->write_file("/proc/cmdline", std::string(c.cmdline) + "\n");
	std::vector<std::string> args = {"--verbose"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	start(args);
	// `summary` is the index of the summary line in the daemon's output.
	ASSERT_GE(summary, 0) << d->transcript();
	EXPECT_EQ(d->lines()[summary].text, c.summary);

	// Warnings are compared in order and one to one, so both their count and their sequence
	// matter.
	std::vector<std::string> warnings;
	for (auto &l : d->lines())
		if (l.level == "WARNING")
			warnings.push_back(l.text);
	ASSERT_EQ(warnings.size(), c.warnings.size()) << d->transcript();
	for (size_t i = 0; i < warnings.size(); i++)
		EXPECT_TRUE(matches(warnings[i], c.warnings[i])) << warnings[i];

	// A clean SIGTERM must end with status 0 in every case.
	d->signal(SIGTERM);
	EXPECT_EQ(d->wait_exit(), 0) << d->transcript();
}

INSTANTIATE_TEST_SUITE_P(Dozewarden, Config, ::testing::ValuesIn(config_cases),
			 [](const auto &info) { return std::string(info.param.name); });

namespace
{
// `env` is extra environment for the daemon, `drop_wake_alarm` is passed straight to `sb->start`,
// and `status` is the exit status expected.
struct StartFailure {
	const char *name;
	std::vector<std::string> args;
	std::vector<std::string> env;
	bool drop_wake_alarm;
	int status;
	std::string output; // the one line on standard error (prefix ending in "…")
};

std::ostream &operator<<(std::ostream &os, const StartFailure &c)
{
	return os << c.name;
}

// Command-line errors exit with 2. Failures reaching the system bus or the alarm clock exit with
// 1.
const StartFailure start_failures[] = {
	{"unknown_option", {"--bogus"}, {}, false, 2, "Unknown option --bogus"},
	{"bad_for_value", {"--for", "soon"}, {}, false, 2, "Cannot parse integer value “soon” for --for"},
	{"no_system_bus", {}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/sandbox/no-bus"}, false, 1,
	 "system bus: …"},
	{"no_wake_alarm_capability", {}, {}, true, 1, "CLOCK_REALTIME_ALARM: Operation not permitted"},
};

class StartUp : public DozewardenTest, public ::testing::WithParamInterface<StartFailure>
{
};
} // namespace

TEST_P(StartUp, FailsWithStatusAndOneLine)
{
	const StartFailure &c = GetParam();
	// Started through `sb->start` with the case's arguments, environment and flag rather than the
	// fixture's `start`.
	d = sb->start(c.args, c.env, c.drop_wake_alarm);
	EXPECT_EQ(d->wait_exit(), c.status);
	// Output is read to its end before the lines are counted, so a late second line would still be
	// seen.
	d->wait_eof();
	std::vector<std::string> out;
	for (auto &l : d->lines())
		out.push_back(l.text);
	ASSERT_EQ(out.size(), 1u) << d->transcript();
	EXPECT_TRUE(matches(out[0], c.output)) << out[0];
}

INSTANTIATE_TEST_SUITE_P(Dozewarden, StartUp, ::testing::ValuesIn(start_failures),
			 [](const auto &info) { return std::string(info.param.name); });

// With SystemState already "stopping", the shutdown message must appear before the summary line.
TEST_F(DozewardenTest, SystemAlreadyStoppingAtStart)
{
	sb->system().property("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
			      "SystemState", g_variant_new_string("stopping"));
	start();
	int stop = d->find_line("Message", "the system is shutting down: no more sleeps");
	ASSERT_GE(stop, 0) << d->transcript();
	EXPECT_LT(stop, summary);
}

// A SystemState that is not a string is not taken as "stopping".
TEST_F(DozewardenTest, SystemStateOfAnotherTypeIsNotStopping)
{
	sb->system().property("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
			      "SystemState", g_variant_new_int32(7));
	start();
	ASSERT_GE(summary, 0);
	EXPECT_EQ(d->find_line("Message", "the system is shutting down: no more sleeps"), -1);
}

TEST_F(DozewardenTest, PrepareForShutdownStopsAndResumesAttempts)
{
	start();
	auto &sys = sb->system();
	// a wrong argument type is ignored, like a non-boolean ActiveChanged
	sys.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
		 g_variant_new("(s)", "yes"));
	sys.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
		 g_variant_new("(b)", TRUE));
	int down = d->wait_line("Message", "the system is shutting down: no more sleeps");
	ASSERT_GE(down, 0) << d->transcript();
	// A second TRUE while already stopped must not repeat the message, as the count below checks.
	// FALSE then resumes sleeping.
	sys.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
		 g_variant_new("(b)", TRUE));
	sys.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
		 g_variant_new("(b)", FALSE));
	int up = d->wait_line("Message", "shutdown cancelled: sleeping again", down);
	ASSERT_GE(up, 0) << d->transcript();
	EXPECT_EQ(d->count_lines("Message", "the system is shutting down: no more sleeps"), 1u);
	d->signal(SIGTERM);
	EXPECT_EQ(d->wait_exit(), 0);
}
