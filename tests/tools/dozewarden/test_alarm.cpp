// The always-on-display clock alarm: its time as the kernel holds it while
// the system sleeps, and alarm wakes told apart from real ones.
#include "cycle_fixture.h"

#include <cmath>
#include <optional>
#include <sys/timerfd.h>

namespace
{
const char *const dpms = "/sys/class/drm/card0-DSI-1/dpms";
const char *const self_clock = "/sys/bus/mipi-dsi/devices/19060000.dsi.0/self_clock";

struct AlarmCase {
	const char *name;
	const char *conf;
	const char *dpms; // nullptr: no DSI connector
	const char *self_clock;
	std::vector<std::string> args;
	long period;      // 0: no alarm; -1: the test-run end
	std::string note; // the debug line's fragment
};

std::ostream &operator<<(std::ostream &os, const AlarmCase &c)
{
	return os << c.name;
}

const AlarmCase alarm_cases[] = {
	{"lit_panel_next_minute", "", "On\n", nullptr, {}, 60, ", AOD clock alarm"},
	{"panel_clock_off", "", "On\n", "off\n", {}, 60, ", AOD clock alarm"},
	{"analog_panel_clock_hour", "", "On\n", "analog 10:08\n", {}, 3600,
	 ", the panel's clock, alarm on the hour"},
	{"panel_dark", "", "Off\n", "analog\n", {}, 0, ""},
	{"no_connector", "", nullptr, nullptr, {}, 0, ""},
	{"clock_alarm_off", "aod_clock=false\n", "On\n", nullptr, {}, 0, ""},
	{"test_run_end_without_panel", "", "Off\n", nullptr, {"--for", "30"}, -1, ""},
	{"test_run_end_before_the_hour", "", "On\n", "analog\n", {"--for", "30"}, -1,
	 ", the panel's clock, alarm on the hour"},
};

class Alarm : public Cycle, public ::testing::WithParamInterface<AlarmCase>
{
};
} // namespace

TEST_P(Alarm, ArmedWhileTheStateWriteBlocks)
{
	const AlarmCase &c = GetParam();
	if (c.dpms)
		sb->write_file(dpms, c.dpms);
	if (c.self_clock)
		sb->write_file(self_clock, c.self_clock);
	std::vector<std::string> args = {"--verbose"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	// 10:20 past an hour: no whole minute or hour comes while the test runs
	set_daemon_clock(std::floor(wall_now() / 3600 + 1) * 3600 + 620);
	double started = daemon_now();
	run(c.conf, args, Sandbox::clock_shift_env());
	ASSERT_GE(state_write(), 0) << d->transcript();
	// the kernel's view: the timer's rest, and the clock read around it
	double before = daemon_now();
	auto a = alarm();
	double after = daemon_now();
	ASSERT_TRUE(a) << "no CLOCK_REALTIME_ALARM timer";
	EXPECT_GE(d->wait_line("DEBUG", "sleeping (wakeup_count 1" + c.note + ")"), 0)
		<< d->transcript();
	// the daemon's view: its one settime call of this attempt
	auto sets = alarm_sets();
	ASSERT_EQ(sets.size(), 1u) << ::testing::PrintToString(sets);
	if (c.period == 0) {
		EXPECT_EQ(sets[0].sec, 0) << sets[0];
		EXPECT_EQ(sets[0].nsec, 0) << sets[0];
		return;
	}
	EXPECT_EQ(sets[0].flags, TFD_TIMER_ABSTIME);
	EXPECT_EQ(sets[0].nsec, 0);
	if (c.period > 0) {
		EXPECT_EQ(sets[0].sec, (static_cast<long>(started) / c.period + 1) * c.period);
	} else {
		EXPECT_GE(sets[0].sec, static_cast<long>(started) + 30);
		EXPECT_LE(sets[0].sec, static_cast<long>(before) + 30);
	}
	// and the kernel holds that expiry, absolute, while the write blocks
	EXPECT_EQ(a->flags, "01");
	double rest = static_cast<double>(a->remaining_ns) / 1e9;
	EXPECT_GE(static_cast<double>(sets[0].sec), before + rest - 0.05);
	EXPECT_LE(static_cast<double>(sets[0].sec), after + rest + 0.05);
}

INSTANTIATE_TEST_SUITE_P(Dozewarden, Alarm, ::testing::ValuesIn(alarm_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cycle, AlarmWakesAreParts)
{
	sb->write_file(dpms, "On\n");
	sb->write_file("/proc/interrupts", " 53:   3   GICv3  41 Level     brcmf_host_wake\n");
	// each count read waits until the daemon's clock is 2 s before a minute
	power().block_count_reads(true);
	run("wake_hold=30\nwifi_hold=10\n", {"--verbose"}, Sandbox::clock_shift_env());
	size_t from = 0;
	for (int part = 0; part < 4; part++) {
		int read = power().wait_for("wakeup_count", "read", from);
		ASSERT_GE(read, 0) << "part " << part << "\n" << d->transcript();
		near_minute(2.0);
		power().release_count_reads();
		int w = state_write(read);
		ASSERT_GE(w, 0) << "part " << part << "\n" << d->transcript();
		ASSERT_TRUE(wait_alarm_fired()) << "part " << part;
		power().release_state();
		from = w + 1;
	}
	// four alarm wakes logged nothing; now a packet wakes it
	power().block_count_reads(false);
	power().release_count_reads();
	int w = state_write(from);
	ASSERT_GE(w, 0) << d->transcript();
	for (auto &l : d->lines())
		EXPECT_NE(l.text.rfind("slept ", 0), 0u) << l.text;
	power().set_wakeup_irq("53");
	power().release_state();
	int slept = d->wait_line_prefix("Message", "slept ");
	ASSERT_GE(slept, 0) << d->transcript();
	std::string text = d->lines()[slept].text;
	double seconds;
	char rest[128];
	ASSERT_EQ(sscanf(text.c_str(), "slept %lf s in 5 parts (AOD alarm), woken by %127[^\n]",
			 &seconds, rest),
		  2)
		<< text;
	EXPECT_STREQ(rest, "IRQ 53 (brcmf_host_wake)");
	// all five writes count, each at least as long as the fake saw it block
	double blocked = 0;
	std::optional<long long> write_at;
	for (auto &a : power().journal()) {
		if (a.file == "state" && a.op == "write")
			write_at = a.mono_us;
		else if (a.file == "state" && a.op == "done" && write_at)
			blocked += static_cast<double>(a.mono_us - *write_at) / 1e6;
	}
	EXPECT_GE(seconds + 0.05, blocked) << text;
	EXPECT_GE(blocked, 1.0);
	std::string s = status();
	auto at = s.find(", held after a wake for ");
	ASSERT_NE(at, std::string::npos) << s;
	double held = std::stod(s.substr(at + 24));
	EXPECT_GT(held, 5.0);
	EXPECT_LE(held, 10.0);
}

TEST_F(Cycle, AlarmAfterTheScreenWentOnIsARealWake)
{
	sb->write_file(dpms, "On\n");
	power().block_count_reads(true);
	run("", {"--verbose"}, Sandbox::clock_shift_env());
	ASSERT_GE(power().wait_for("wakeup_count", "read"), 0) << d->transcript();
	near_minute(2.0);
	power().release_count_reads();
	ASSERT_GE(state_write(), 0) << d->transcript();
	ASSERT_TRUE(wait_alarm_fired());
	sb->set_screensaver(true, false);
	ASSERT_GE(d->wait_line("DEBUG", "screen on"), 0);
	size_t before = power().journal().size();
	power().release_state();
	int slept = d->wait_line_prefix("Message", "slept ");
	ASSERT_GE(slept, 0) << d->transcript();
	EXPECT_EQ(d->lines()[slept].text.find(" parts "), std::string::npos);
	// not retried while the screen is on
	EXPECT_EQ(status(), "screen on, nothing holds it");
	for (size_t i = before; i < power().journal().size(); i++)
		EXPECT_NE(power().journal()[i].file, "wakeup_count");
}

// A test run of 30 s whose end comes lead seconds after the first count read
// returns: the daemon's clock starts just after a whole second S, so the end
// is S + 30 (later only when the start took a second or more).
class TestRun : public Cycle
{
protected:
	DaemonProcess &run_until_end(const std::string &conf_extra, double lead)
	{
		double start = std::floor(wall_now()) + 1.001;
		set_daemon_clock(start);
		power().block_count_reads(true);
		auto env = Sandbox::clock_shift_env();
		run(conf_extra, {"--verbose", "--for", "30"}, env);
		if (power().wait_for("wakeup_count", "read") >= 0)
			set_daemon_clock(std::floor(start) + 30 - lead);
		power().block_count_reads(false);
		power().release_count_reads();
		return *d;
	}
};

TEST_F(TestRun, EndsWhileAsleep)
{
	sb->write_file(dpms, "Off\n");
	run_until_end("", 2.0);
	ASSERT_GE(state_write(), 0) << d->transcript();
	ASSERT_TRUE(wait_alarm_fired());
	power().release_state();
	int slept = d->wait_line_prefix("Message", "slept ");
	ASSERT_GE(slept, 0) << d->transcript();
	EXPECT_EQ(d->lines()[slept].text.find(" parts "), std::string::npos);
	int over = d->wait_line("Message", "test run over: staying awake", slept);
	ASSERT_GE(over, 0) << d->transcript();
	size_t writes = 0;
	for (auto &a : power().journal())
		writes += a.file == "state" && a.op == "write";
	EXPECT_EQ(writes, 1u);
}

TEST_F(TestRun, NoStateWriteAfterTheAlarmExpired)
{
	// the deep hook's prepare step outlasts the test run, whose end is the alarm
	sb->write_file("/run/sandbox/slow.sh",
		       "[ \"$1\" = prepare ] || exit 0\n"
		       "i=0\n"
		       "while [ ! -e /run/sandbox/alarm-fired ] && [ $i -lt 600 ]; do\n"
		       "\tsleep 0.05; i=$((i + 1))\n"
		       "done\n");
	run_until_end("state=deep\ndeep_hook=/bin/sh /run/sandbox/slow.sh\n", 2.0);
	ASSERT_GE(d->wait_line("DEBUG", "sleeping, deep (wakeup_count 1)"), 0) << d->transcript();
	ASSERT_TRUE(wait_alarm_fired());
	sb->write_file("/run/sandbox/alarm-fired", "");
	ASSERT_GE(d->wait_line("DEBUG", "sleep cancelled by a wakeup event (Device or resource busy)"),
		  0)
		<< d->transcript();
	ASSERT_GE(d->wait_line("Message", "test run over: staying awake"), 0) << d->transcript();
	std::vector<std::string> writes;
	for (auto &a : power().journal())
		if (a.op == "write")
			writes.push_back(a.file + " " + a.data);
	std::vector<std::string> want = {"mem_sleep deep", "wakeup_count 1", "mem_sleep s2idle"};
	EXPECT_EQ(writes, want);
}
