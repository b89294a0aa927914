// One sleep from the screen going off to the wake and the hold after it.
#include "cycle_fixture.h"

#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <sys/syscall.h>

namespace
{
// Two-CPU interrupt table for the fake /proc/interrupts. The wake cases look names up in it: 53
// has the brcmf_host_wake action, 5 is a prefix of both 53 and 153, and 77 has no action column
// after its trigger type.
const char *const interrupts = "           CPU0       CPU1\n"
			       "  5:        120          0     GICv3  27 Level     arch_timer\n"
			       " 53:          3          0     GICv3  41 Level     brcmf_host_wake\n"
			       "153:          9          0     GICv3 141 Edge      mcu_mbox\n"
			       " 77:          0          0     GICv3  99 Edge\n"
			       "IPI0:        10         12       Rescheduling interrupts\n";

// Outcome queued for the next faked write to the state file. The write blocks for block_ms and
// leaves irq as the recorded wake interrupt; std::nullopt gives the "no interrupt" reason that the
// tests expect.
StateOutcome wake_by(std::optional<std::string> irq, int block_ms = 0)
{
	StateOutcome o;
	o.block_ms = block_ms;
	o.keep_irq = false;
	o.wake_irq = std::move(irq);
	return o;
}

// Outcome for a state write that fails with errno err. It is used with EPERM to make the
// deep-sleep write fail.
StateOutcome fails_with(int err)
{
	StateOutcome o;
	o.err = err;
	return o;
}

// "slept X s, woken by R" → X, or NAN when the line differs.
double slept_seconds(const std::string &text, const std::string &reason)
{
	double s;
	char rest[256];
	// %255[^\n] takes the rest of the line into the 256-byte buffer and leaves room for its NUL. A
	// line with a different reason or layout gives NAN, and every comparison with NAN is false, so
	// an EXPECT_GE on it fails. For example, "slept 0.21 s, woken by no interrupt" with reason "no
	// interrupt" gives 0.21.
	if (sscanf(text.c_str(), "slept %lf s, woken by %255[^\n]", &s, rest) != 2 || reason != rest)
		return NAN;
	return s;
}

// Seconds of wake hold left in a status line. 24 is the length of the marker, and std::stod stops
// at the first character that is not part of a number, so "held after a wake for 29.8 s more"
// gives 29.8. A status without the marker gives 0.
double held_for(const std::string &status)
{
	auto at = status.find(", held after a wake for ");
	if (at == std::string::npos)
		return 0;
	return std::stod(status.substr(at + 24));
}
} // namespace

TEST_F(Cycle, OneSleepInOrderThenTheHold)
{
	sb->write_file("/proc/interrupts", interrupts);
	power().set_count("1234");
	// The wake reports no interrupt after a 200 ms block, so the sleep message must show at least
	// 0.2 s.
	power().queue_state(wake_by(std::nullopt, 200));
	run("wake_hold=30\n");
	int w = state_write();
	ASSERT_GE(w, 0) << d->transcript();
	int slept = d->wait_line_prefix("Message", "slept ");
	ASSERT_GE(slept, 0) << d->transcript();
	EXPECT_GE(slept_seconds(d->lines()[slept].text, "no interrupt"), 0.2)
		<< d->lines()[slept].text;
	EXPECT_GE(d->find_line("DEBUG", "sleeping (wakeup_count 1234)"), 0) << d->transcript();

	// Keeps every write and each completed wakeup_count read that returned data, in journal order.
	// The expected list pins the sequence: read the count, write the same value back without its
	// newline, then write freeze, with no other write in between.
	std::vector<std::string> seen;
	for (auto &a : power().journal())
		if (a.op == "write" || (a.op == "done" && a.file == "wakeup_count" && a.result > 0 &&
					!a.data.empty()))
			seen.push_back(a.file + " " + a.op + " " + a.data);
	std::vector<std::string> want = {"wakeup_count done 1234\n", "wakeup_count write 1234",
					 "state write freeze"};
	EXPECT_EQ(seen, want);

	std::string s = status();
	// The hold starts at the wake and the status is read a little later, so the time left must lie
	// in (25, 30] of the 30 s wake_hold. The 5 s allow for a slow test run.
	EXPECT_EQ(s.rfind("screen off, nothing holds it, held after a wake for ", 0), 0u) << s;
	EXPECT_GT(held_for(s), 25.0);
	EXPECT_LE(held_for(s), 30.0);
}

namespace
{
// One wake interrupt and what the daemon must make of it under wake_hold=30 and wifi_hold=10. The
// "woken by" text names the IRQ's action from the table when the IRQ is found there, and only the
// brcmf_host_wake line gets the shorter wifi hold.
struct WakeCase {
	const char *name;
	std::optional<std::string> irq;
	bool interrupts_readable;
	std::string reason;
	double hold; // wake_hold 30, wifi_hold 10
};

// Prints the case name so that failure messages show which case ran.
std::ostream &operator<<(std::ostream &os, const WakeCase &c)
{
	return os << c.name;
}

// 5 must match the " 5:" row, not 53 or 153. 77 falls back to the last column, "Edge". 99 is not
// in the table and shows the number alone. With the file removed, 53 has no name, so it is not
// seen as the wifi line and keeps the 30 s hold.
const WakeCase wake_cases[] = {
	{"no_recorded_interrupt", std::nullopt, true, "no interrupt", 30},
	{"wifi_host_wake", "53", true, "IRQ 53 (brcmf_host_wake)", 10},
	{"other_interrupt", "153", true, "IRQ 153 (mcu_mbox)", 30},
	{"number_prefix_not_confused", "5", true, "IRQ 5 (arch_timer)", 30},
	{"line_without_action", "77", true, "IRQ 77 (Edge)", 30},
	{"unknown_interrupt", "99", true, "IRQ 99", 30},
	{"interrupts_unreadable", "53", false, "IRQ 53", 30},
};

class Wake : public Cycle, public ::testing::WithParamInterface<WakeCase>
{
};
} // namespace

TEST_P(Wake, ReasonAndHold)
{
	const WakeCase &c = GetParam();
	// Each case sets /proc/interrupts itself, so the readable cases see the table and the last
	// case sees no file.
	if (c.interrupts_readable)
		sb->write_file("/proc/interrupts", interrupts);
	else
		sb->remove_file("/proc/interrupts");
	power().queue_state(wake_by(c.irq));
	run("wake_hold=30\nwifi_hold=10\n");
	int slept = d->wait_line_prefix("Message", "slept ");
	ASSERT_GE(slept, 0) << d->transcript();
	EXPECT_FALSE(std::isnan(slept_seconds(d->lines()[slept].text, c.reason)))
		<< d->lines()[slept].text;
	// The remaining hold is read after the wake and must be within 5 s below the case's hold; for
	// example, 10 s cases must fall in (5, 10].
	double left = held_for(status());
	EXPECT_GT(left, c.hold - 5);
	EXPECT_LE(left, c.hold);
}

// The case name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Dozewarden, Wake, ::testing::ValuesIn(wake_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cycle, DeepSleepSequenceAndHookArguments)
{
	// the hook leaves its arguments in a file and a mark in the journal
	sb->write_file("/run/sandbox/hook.sh", "echo \"$@\" >> /run/sandbox/hook.log\n"
					       "cat /sys/power/pm_wakeup_irq > /dev/null 2>&1\n"
					       "head -c1 /sys/power/state > /dev/null\n");
	power().queue_state(wake_by(std::nullopt));
	// the hold after the wake keeps a second attempt's hook out of the log
	run("state=deep\ndeep_hook=/bin/sh /run/sandbox/hook.sh 'two words'\nwake_hold=60\n");
	ASSERT_GE(d->wait_line_prefix("Message", "slept "), 0) << d->transcript();
	EXPECT_GE(d->find_line("DEBUG", "sleeping, deep (wakeup_count 1)"), 0) << d->transcript();
	// The quoted 'two words' reaches the hook as one argument ahead of prepare and resume. Resume
	// carries 0 after a sleep that completed.
	EXPECT_EQ(wait_file("/run/sandbox/hook.log", "two words prepare\ntwo words resume 0\n"),
		  "two words prepare\ntwo words resume 0\n");

	// Writes keep their file and data. Each read of the state file is done only by the hook
	// script, so it marks where the hook ran.
	std::vector<std::string> seen;
	for (auto &a : power().journal()) {
		if (a.op == "write")
			seen.push_back(a.file + " " + a.data);
		else if (a.op == "read" && a.file == "state")
			seen.push_back("hook");
	}
	// Expected order: hook prepare, switch mem_sleep to deep, write the count back, write mem to
	// state, switch mem_sleep back to s2idle after the wake, then hook resume.
	std::vector<std::string> want = {"hook",
					 "mem_sleep deep",
					 "wakeup_count 1",
					 "state mem",
					 "mem_sleep s2idle",
					 "hook"};
	// Only the first six entries are compared, so anything a later attempt adds does not matter. A
	// shorter journal still fails the comparison.
	seen.resize(std::min(seen.size(), want.size()));
	EXPECT_EQ(seen, want);
}

TEST_F(Cycle, DeepRefusalRunsTheHookWithTheErrorAndFallsBack)
{
	sb->write_file("/run/sandbox/hook.sh", "echo \"$@\" >> /run/sandbox/hook.log\n");
	// With the state write refused, the hook's resume gets 1 and a freeze write follows.
	power().queue_state(fails_with(EPERM));
	run("state=deep\ndeep_hook=/bin/sh /run/sandbox/hook.sh\n");
	ASSERT_GE(state_write(0, "freeze"), 0) << d->transcript();
	EXPECT_EQ(wait_file("/run/sandbox/hook.log", "prepare\nresume 1\n"), "prepare\nresume 1\n");
}

TEST_F(Cycle, DeepHookFailuresAreWarningsOnly)
{
	power().queue_state(wake_by(std::nullopt));
	// A hook that exits with status 3 gives one warning per phase, and mem is still written to
	// state.
	run("state=deep\ndeep_hook=/bin/sh -c 'exit 3'\n");
	ASSERT_GE(d->wait_line("WARNING", "deep_hook prepare: Child process exited with code 3"), 0)
		<< d->transcript();
	ASSERT_GE(d->wait_line("WARNING", "deep_hook resume: Child process exited with code 3"), 0)
		<< d->transcript();
	EXPECT_GE(state_write(0, "mem"), 0);
}

TEST_F(Cycle, MemSleepUnopenableRunsResumeMinusOne)
{
	sb->write_file("/run/sandbox/hook.sh", "echo \"$@\" >> /run/sandbox/hook.log\n");
	// When mem_sleep cannot be opened, the hook still runs prepare and its resume gets -1. Mem is
	// never written to state, and the attempt falls back to freeze.
	power().fail_open("mem_sleep", EACCES);
	run("state=deep\ndeep_hook=/bin/sh /run/sandbox/hook.sh\n");
	ASSERT_GE(state_write(0, "freeze"), 0) << d->transcript();
	EXPECT_EQ(wait_file("/run/sandbox/hook.log", "prepare\nresume -1\n"), "prepare\nresume -1\n");
	for (auto &a : power().journal())
		EXPECT_FALSE(a.file == "state" && a.data == "mem");
}

TEST_F(Cycle, SystemStoppingDuringTheCountRead)
{
	// The count read blocks in the fake, so the system state can change while the read is in
	// flight.
	power().block_count_reads(true);
	run();
	ASSERT_GE(power().wait_for("wakeup_count", "read"), 0) << d->transcript();
	sb->system().property("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
			      "SystemState", g_variant_new_string("stopping"));
	// The read is released after the stopping state is set, so its result must be discarded: one
	// message, no state write, and the later screen-off does not start another read. The journal
	// therefore shows exactly one count read.
	power().release_count_reads();
	ASSERT_GE(d->wait_line("Message", "the system is shutting down: no more sleeps"), 0)
		<< d->transcript();
	// still stopped after a screen-off and a SIGUSR1 round trip
	sb->set_screensaver(true, false);
	int on = d->wait_line("DEBUG", "screen on");
	ASSERT_GE(on, 0) << d->transcript();
	sb->set_screensaver(true, true);
	ASSERT_GE(d->wait_line("DEBUG", "screen off", on), 0) << d->transcript();
	EXPECT_EQ(status(), "screen off, nothing holds it");
	EXPECT_EQ(d->count_lines("Message", "the system is shutting down: no more sleeps"), 1u);
	size_t reads = 0;
	for (auto &a : power().journal()) {
		EXPECT_NE(a.file, "state");
		reads += a.file == "wakeup_count" && a.op == "read";
	}
	EXPECT_EQ(reads, 1u);
}

TEST_F(Cycle, BlockerHoldsUntilItClears)
{
	// A RUNNING playback substream holds the system awake. Once it reads SETUP the blocker clears
	// and the attempt goes on to the state write, and the awake message appears only once.
	sb->write_file("/proc/asound/card0/pcm0p/sub0/status", "state: RUNNING\n");
	run();
	ASSERT_GE(d->wait_line("Message", "awake: audio (card0 pcm0p)"), 0) << d->transcript();
	EXPECT_EQ(status(), "screen off, held by audio (card0 pcm0p)");
	sb->write_file("/proc/asound/card0/pcm0p/sub0/status", "state: SETUP\n");
	int clear = d->wait_line("Message", "nothing holds it awake now");
	ASSERT_GE(clear, 0) << d->transcript();
	EXPECT_GE(state_write(), 0);
	EXPECT_EQ(d->count_lines("Message", "awake: audio (card0 pcm0p)"), 1u);
}

TEST_F(Cycle, StatusLineWithBlockerAndHold)
{
	power().queue_state(wake_by(std::nullopt));
	run("wake_hold=30\n");
	ASSERT_GE(d->wait_line_prefix("Message", "slept "), 0) << d->transcript();
	// The capture substream starts draining after the wake. The status then names the blocker
	// before the hold and ends with " s more", which is seven characters.
	sb->write_file("/proc/asound/card1/pcm0c/sub0/status", "state: DRAINING\n");
	std::string s = status();
	const std::string head = "screen off, held by audio (card1 pcm0c), held after a wake for ";
	ASSERT_EQ(s.rfind(head, 0), 0u) << s;
	EXPECT_EQ(s.substr(s.size() - 7), " s more") << s;
	double left = std::stod(s.substr(head.size()));
	EXPECT_GT(left, 25.0);
	EXPECT_LE(left, 30.0);
}

TEST_F(Cycle, CountReadFailureIsRetried)
{
	// Count reads fail with EIO until cleared, and the warning carries the strerror text. A state
	// write after clearing shows that the read was tried again.
	power().fail_count_reads(EIO);
	run();
	ASSERT_GE(d->wait_line("WARNING", "wakeup_count: Input/output error"), 0) << d->transcript();
	power().fail_count_reads(0);
	EXPECT_GE(state_write(), 0) << d->transcript();
}

TEST_F(Cycle, SignalsStayOutOfTheWorkers)
{
	power().block_count_reads(true);
	run();
	ASSERT_GE(power().wait_for("wakeup_count", "read"), 0) << d->transcript();
	// SIGUSR1 to every thread of the daemon while the read waits in the kernel
	std::string tasks = "/proc/.real/" + std::to_string(d->pid()) + "/task";
	// Three rounds of tgkill reach each thread listed under task, skipping the dot entries. The
	// status Message shows the signal was handled, the blocked read must not see an "interrupted"
	// journal entry, and no warning may be logged.
	for (int round = 0; round < 3; round++) {
		DIR *dir = opendir(tasks.c_str());
		ASSERT_NE(dir, nullptr);
		while (dirent *e = readdir(dir))
			if (e->d_name[0] != '.')
				syscall(SYS_tgkill, d->pid(), atoi(e->d_name), SIGUSR1);
		closedir(dir);
	}
	EXPECT_GE(d->wait_line("Message", "screen off, nothing holds it"), 0);
	power().release_count_reads();
	ASSERT_GE(state_write(), 0) << d->transcript();
	for (auto &a : power().journal())
		EXPECT_NE(a.op, "interrupted") << a.file;
	for (auto &l : d->lines())
		EXPECT_NE(l.level, "WARNING") << l.text;
}

TEST_F(Cycle, UserSwitchWaitsForTheWorker)
{
	power().block_count_reads(true);
	run();
	ASSERT_GE(power().wait_for("wakeup_count", "read"), 0) << d->transcript();
	// The user switches while the count read blocks. The daemon must wait for the worker before it
	// tries the new session bus, so the connection failure appears only after the read is
	// released.
	sb->set_active_user(other_uid);
	int waiting = d->wait_line("DEBUG", "session bus of uid 4343: waiting for the sleep worker");
	ASSERT_GE(waiting, 0) << d->transcript();
	const std::string refused =
		"session bus of uid 4343: Could not connect: No such file or directory";
	EXPECT_EQ(d->find_line("DEBUG", refused), -1);
	power().release_count_reads();
	int tried = d->wait_line("DEBUG", refused, waiting);
	EXPECT_GE(tried, 0) << d->transcript();
	// the count read of the old screen-off period is dropped
	for (auto &a : power().journal())
		EXPECT_NE(a.file, "state");
}

TEST_F(Cycle, BeforeSleepCommandRunsFirstAndOnce)
{
	// The command sleeps 0.3 s before writing, so if the count read had started before the command
	// finished, the file would not exist yet at the check below.
	run("before_sleep=/bin/sh -c 'sleep 0.3; echo ran >> /run/sandbox/before'\n");
	int read = power().wait_for("wakeup_count", "read");
	ASSERT_GE(read, 0) << d->transcript();
	EXPECT_EQ(wait_file("/run/sandbox/before", "ran\n"), "ran\n");
	g_autofree char *text = nullptr;
	// it had finished when the count was read
	ASSERT_TRUE(g_file_get_contents("/run/sandbox/before", &text, nullptr, nullptr));
	// The first release lets the state write after this read through. The second lets the next
	// attempt reach its own count read, by which time a second run of the command would have added
	// a second "ran" line.
	power().release_state();
	ASSERT_GE(state_write(read + 1), 0);
	power().release_state();
	ASSERT_GE(power().wait_for("wakeup_count", "read", read + 1), 0);
	EXPECT_EQ(wait_file("/run/sandbox/before", "ran\n"), "ran\n");
}

namespace
{
// A before_sleep command that fails in one particular way, and the warning it must give.
struct BeforeFailure {
	const char *name;
	const char *command;
	std::string warning;
};

std::ostream &operator<<(std::ostream &os, const BeforeFailure &c)
{
	return os << c.name;
}

// The cases are a non-zero exit, a program that cannot be started, and an unbalanced quote that
// stops the command line from being split. Each warning passes on the underlying error text.
const BeforeFailure before_failures[] = {
	{"exits_non_zero", "/bin/sh -c 'exit 4'", "before_sleep: Child process exited with code 4"},
	{"cannot_start", "/run/sandbox/nothing-here",
	 "before_sleep: Failed to execute child process “/run/sandbox/nothing-here” (No such file "
	 "or directory)"},
	{"does_not_split", "/bin/echo 'open", "before_sleep: Text ended before matching quote was "
					      "found for '. (The text was “/bin/echo 'open”)"},
};

class BeforeSleep : public Cycle, public ::testing::WithParamInterface<BeforeFailure>
{
};
} // namespace

// Only the warning is expected; the attempt still reaches its state write.
TEST_P(BeforeSleep, FailureIsAWarningAndTheAttemptGoesOn)
{
	run(std::string("before_sleep=") + GetParam().command + "\n");
	ASSERT_GE(d->wait_line("WARNING", GetParam().warning), 0) << d->transcript();
	EXPECT_GE(state_write(), 0) << d->transcript();
}

INSTANTIATE_TEST_SUITE_P(Dozewarden, BeforeSleep, ::testing::ValuesIn(before_failures),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cycle, HugeDelayAndPollDoNotWrapAround)
{
	// 4294968 s is 704 ms more than 2^32 ms: a wrapped interval would be short
	sb->write_file("/proc/asound/card0/pcm0p/sub0/status", "state: RUNNING\n");
	// With a delay of 4294968 s, the count read must not start within 1.5 s of the screen going
	// off, as it would with a wrapped delay of 704 ms.
	run("delay=4294968\n");
	ASSERT_GE(d->wait_line("DEBUG", "screen off"), 0) << d->transcript();
	usleep(1500 * 1000);
	EXPECT_EQ(power().wait_for("wakeup_count", "read", 0, std::chrono::milliseconds(0)), -1);
	// The first daemon is stopped before the configuration is changed for the poll check.
	d.reset();
	sb->conf(std::string(base_conf) + "poll=4294968\n");
	d = sb->start();
	ASSERT_GE(d->wait_line("Message", "awake: audio (card0 pcm0p)"), 0) << d->transcript();
	size_t checks = 0;
	// Recounts the ListInhibitors calls on the system bus from scratch each time it is called. A
	// count that grows within 1.5 s while audio holds would show a short, wrapped poll interval,
	// and the blocker also keeps any wakeup_count access out of the journal.
	auto calls = [&] {
		checks = 0;
		for (auto &c : sb->system().calls())
			checks += c.member == "ListInhibitors";
		return checks;
	};
	size_t at_hold = calls();
	usleep(1500 * 1000);
	EXPECT_EQ(calls(), at_hold);
	for (auto &a : power().journal())
		EXPECT_NE(a.file, "wakeup_count");
}
