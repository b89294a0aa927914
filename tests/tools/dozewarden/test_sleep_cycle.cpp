// One sleep from the screen going off to the wake and the hold after it.
#include "cycle_fixture.h"

#include <cerrno>
#include <cmath>
#include <sys/syscall.h>

namespace
{
const char *const interrupts = "           CPU0       CPU1\n"
			       "  5:        120          0     GICv3  27 Level     arch_timer\n"
			       " 53:          3          0     GICv3  41 Level     brcmf_host_wake\n"
			       "153:          9          0     GICv3 141 Edge      mcu_mbox\n"
			       " 77:          0          0     GICv3  99 Edge\n"
			       "IPI0:        10         12       Rescheduling interrupts\n";

StateOutcome wake_by(std::optional<std::string> irq, int block_ms = 0)
{
	StateOutcome o;
	o.block_ms = block_ms;
	o.keep_irq = false;
	o.wake_irq = std::move(irq);
	return o;
}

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
	if (sscanf(text.c_str(), "slept %lf s, woken by %255[^\n]", &s, rest) != 2 || reason != rest)
		return NAN;
	return s;
}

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
	power().queue_state(wake_by(std::nullopt, 200));
	run("wake_hold=30\n");
	int w = state_write();
	ASSERT_GE(w, 0) << d->transcript();
	int slept = d->wait_line_prefix("Message", "slept ");
	ASSERT_GE(slept, 0) << d->transcript();
	EXPECT_GE(slept_seconds(d->lines()[slept].text, "no interrupt"), 0.2)
		<< d->lines()[slept].text;
	EXPECT_GE(d->find_line("DEBUG", "sleeping (wakeup_count 1234)"), 0) << d->transcript();

	std::vector<std::string> seen;
	for (auto &a : power().journal())
		if (a.op == "write" || (a.op == "done" && a.file == "wakeup_count" && a.result > 0 &&
					!a.data.empty()))
			seen.push_back(a.file + " " + a.op + " " + a.data);
	std::vector<std::string> want = {"wakeup_count done 1234\n", "wakeup_count write 1234",
					 "state write freeze"};
	EXPECT_EQ(seen, want);

	std::string s = status();
	EXPECT_EQ(s.rfind("screen off, nothing holds it, held after a wake for ", 0), 0u) << s;
	EXPECT_GT(held_for(s), 25.0);
	EXPECT_LE(held_for(s), 30.0);
}

namespace
{
struct WakeCase {
	const char *name;
	std::optional<std::string> irq;
	bool interrupts_readable;
	std::string reason;
	double hold; // wake_hold 30, wifi_hold 10
};

std::ostream &operator<<(std::ostream &os, const WakeCase &c)
{
	return os << c.name;
}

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
	double left = held_for(status());
	EXPECT_GT(left, c.hold - 5);
	EXPECT_LE(left, c.hold);
}

INSTANTIATE_TEST_SUITE_P(Dozewarden, Wake, ::testing::ValuesIn(wake_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cycle, DeepSleepSequenceAndHookArguments)
{
	// the hook leaves its arguments in a file and a mark in the journal
	sb->write_file("/run/sandbox/hook.sh", "echo \"$@\" >> /run/sandbox/hook.log\n"
					       "cat /sys/power/pm_wakeup_irq > /dev/null 2>&1\n"
					       "head -c1 /sys/power/state > /dev/null\n");
	power().queue_state(wake_by(std::nullopt));
	run("state=deep\ndeep_hook=/bin/sh /run/sandbox/hook.sh 'two words'\n");
	ASSERT_GE(d->wait_line_prefix("Message", "slept "), 0) << d->transcript();
	EXPECT_GE(d->find_line("DEBUG", "sleeping, deep (wakeup_count 1)"), 0) << d->transcript();
	EXPECT_EQ(wait_file("/run/sandbox/hook.log", "two words prepare\ntwo words resume 0\n"),
		  "two words prepare\ntwo words resume 0\n");

	std::vector<std::string> seen;
	for (auto &a : power().journal()) {
		if (a.op == "write")
			seen.push_back(a.file + " " + a.data);
		else if (a.op == "read" && a.file == "state")
			seen.push_back("hook");
	}
	std::vector<std::string> want = {"hook",
					 "mem_sleep deep",
					 "wakeup_count 1",
					 "state mem",
					 "mem_sleep s2idle",
					 "hook"};
	seen.resize(std::min(seen.size(), want.size()));
	EXPECT_EQ(seen, want);
}

TEST_F(Cycle, DeepRefusalRunsTheHookWithTheErrorAndFallsBack)
{
	sb->write_file("/run/sandbox/hook.sh", "echo \"$@\" >> /run/sandbox/hook.log\n");
	power().queue_state(fails_with(EPERM));
	run("state=deep\ndeep_hook=/bin/sh /run/sandbox/hook.sh\n");
	ASSERT_GE(state_write(0, "freeze"), 0) << d->transcript();
	EXPECT_EQ(wait_file("/run/sandbox/hook.log", "prepare\nresume 1\n"), "prepare\nresume 1\n");
}

TEST_F(Cycle, DeepHookFailuresAreWarningsOnly)
{
	power().queue_state(wake_by(std::nullopt));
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
	power().fail_open("mem_sleep", EACCES);
	run("state=deep\ndeep_hook=/bin/sh /run/sandbox/hook.sh\n");
	ASSERT_GE(state_write(0, "freeze"), 0) << d->transcript();
	EXPECT_EQ(wait_file("/run/sandbox/hook.log", "prepare\nresume -1\n"), "prepare\nresume -1\n");
	for (auto &a : power().journal())
		EXPECT_FALSE(a.file == "state" && a.data == "mem");
}
