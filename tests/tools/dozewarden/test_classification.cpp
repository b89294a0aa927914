// How each outcome of an attempt is classified: the log line, the hold
// before the next attempt, and the state the next attempt writes.
#include "cycle_fixture.h"

#include <cerrno>

namespace
{
// Each row is one outcome of the first attempt: `setup` arranges the fake power files before the
// daemon starts, `conf` is the key-file text handed to `run`, `level` and `text` give the log line
// expected, and `next_state` is what the following attempt writes to state.
struct Row {
	const char *name;
	const char *conf;
	std::function<void(FakeSysPower &)> setup;
	const char *level;
	std::string text;
	std::string next_state; // empty: not checked
};

// Prints only the row's name, so a failing parameter is shown by name.
std::ostream &operator<<(std::ostream &os, const Row &r)
{
	return os << r.name;
}

// Builds an outcome that carries only the errno, with every other field left at its default.
StateOutcome fails(int err)
{
	StateOutcome o;
	o.err = err;
	return o;
}

// Key-file text that selects deep sleep. Rows with an empty `conf` keep the default freeze.
const char *const deep = "state=deep\n";

// Deep rows that end in a DEBUG cancel (EOPNOTSUPP, EBUSY) try "mem" again. EPERM, EACCES, ENODEV
// and an unopenable mem_sleep log a WARNING and fall back to "freeze". Rows with an empty
// `next_state` skip that check.
const Row rows[] = {
	{"state_busy", "", [](FakeSysPower &p) { p.queue_state(fails(EBUSY)); }, "DEBUG",
	 "sleep cancelled by a wakeup event (Device or resource busy)", "freeze"},
	{"state_invalid", "", [](FakeSysPower &p) { p.queue_state(fails(EINVAL)); }, "DEBUG",
	 "sleep cancelled by a wakeup event (Invalid argument)", "freeze"},
	{"count_changed_since_read", "", [](FakeSysPower &p) { p.count_events_after_reads(true); },
	 "DEBUG", "sleep cancelled by a wakeup event (Invalid argument)", ""},
	{"deep_firmware_refusal", deep, [](FakeSysPower &p) { p.queue_state(fails(EOPNOTSUPP)); },
	 "DEBUG", "deep sleep refused by the firmware (an interrupt was pending)", "mem"},
	{"deep_not_permitted", deep, [](FakeSysPower &p) { p.queue_state(fails(EPERM)); },
	 "WARNING", "deep sleep refused (Operation not permitted): s2idle from now on", "freeze"},
	{"deep_access_denied", deep, [](FakeSysPower &p) { p.queue_state(fails(EACCES)); },
	 "WARNING", "deep sleep refused (Permission denied): s2idle from now on", "freeze"},
	{"deep_no_device", deep, [](FakeSysPower &p) { p.queue_state(fails(ENODEV)); }, "WARNING",
	 "deep sleep refused (No such device): s2idle from now on", "freeze"},
	{"deep_mem_sleep_unopenable", deep, [](FakeSysPower &p) { p.fail_open("mem_sleep", EACCES); },
	 "WARNING", "deep sleep refused (Permission denied): s2idle from now on", "freeze"},
	{"deep_mem_sleep_short_write", deep,
	 [](FakeSysPower &p) { p.fail_write("mem_sleep", 0, true); }, "WARNING",
	 "suspend: Input/output error", ""},
	{"deep_busy", deep, [](FakeSysPower &p) { p.queue_state(fails(EBUSY)); }, "DEBUG",
	 "sleep cancelled by a wakeup event (Device or resource busy)", "mem"},
	{"freeze_not_permitted", "", [](FakeSysPower &p) { p.queue_state(fails(EPERM)); }, "WARNING",
	 "suspend: Operation not permitted", "freeze"},
	{"freeze_not_supported", "", [](FakeSysPower &p) { p.queue_state(fails(EOPNOTSUPP)); },
	 "WARNING", "suspend: Operation not supported", "freeze"},
	{"state_io_error", "", [](FakeSysPower &p) { p.queue_state(fails(EIO)); }, "WARNING",
	 "suspend: Input/output error", "freeze"},
	{"state_short_write", "",
	 [](FakeSysPower &p) {
		 // A short write with no errno is still reported as an Input/output error.
		 StateOutcome o;
		 o.short_write = true;
		 p.queue_state(o);
	 },
	 "WARNING", "suspend: Input/output error", "freeze"},
	{"count_short_write", "", [](FakeSysPower &p) { p.fail_write("wakeup_count", 0, true); },
	 "WARNING", "suspend: Input/output error", ""},
	{"state_unopenable", "", [](FakeSysPower &p) { p.fail_open("state", ENOENT); }, "WARNING",
	 "suspend: No such file or directory", ""},
};

class Classification : public Cycle, public ::testing::WithParamInterface<Row>
{
};
} // namespace

TEST_P(Classification, LogHoldAndNextAttempt)
{
	const Row &r = GetParam();
	r.setup(power());
	run(r.conf);
	// The wakeup_count read marks the start of an attempt. `second` is the next such read after
	// `first`, and the gap between their timestamps is the hold.
	int first = power().wait_for("wakeup_count", "read");
	ASSERT_GE(first, 0) << d->transcript();
	ASSERT_GE(d->wait_line(r.level, r.text), 0) << d->transcript();
	int second = power().wait_for("wakeup_count", "read", first + 1);
	ASSERT_GE(second, 0) << d->transcript();
	auto j = power().journal();
	// every row holds at least a second (a cancel 1 s, a failure `poll` = 1 s)
	EXPECT_GE(j[second].mono_us - j[first].mono_us, 1000000);
	if (!r.next_state.empty()) {
		// Looks up the state write that belongs to the attempt starting at `second`.
		int w = state_write(second);
		ASSERT_GE(w, 0) << d->transcript();
		EXPECT_EQ(power().journal()[w].data, r.next_state);
	}
	// a deep attempt puts mem_sleep back before the next one
	std::string mem_sleep = "s2idle", pending;
	// Only the journal entries of the first attempt, from `first` up to `second`, are scanned.
	for (int i = first; i < second; i++) {
		if (j[i].file != "mem_sleep")
			continue;
		if (j[i].op == "write")
			pending = j[i].data;
		if (j[i].op == "done" && j[i].result == static_cast<int>(pending.size()))
			mem_sleep = pending;
	}
	EXPECT_EQ(mem_sleep, "s2idle");
	// None of these outcomes may be reported as a completed sleep.
	EXPECT_EQ(d->find_line("Message", "slept 0.0 s, woken by no interrupt"), -1);
}

INSTANTIATE_TEST_SUITE_P(Dozewarden, Classification, ::testing::ValuesIn(rows),
			 [](const auto &info) { return std::string(info.param.name); });
