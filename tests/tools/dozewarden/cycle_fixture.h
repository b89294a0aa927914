// A daemon that follows a screen that is off, sleeping against the fake
// /sys/power; every state write blocks until the test lets it return.
#pragma once

#include "fixture.h"

#include <cmath>
#include <dirent.h>
#include <fstream>
#include <optional>

// The alarm timer as the kernel's fdinfo shows it. Sound only while armed:
// after a disarm the rest may still count down to the old expiry.
struct AlarmInfo {
	long long remaining_ns;
	std::string flags;        // "settime flags"
	unsigned long long ticks; // expiries not yet read
};

// One timerfd_settime call on the alarm timer, as the daemon made it (with
// Sandbox::clock_shift_env() only).
struct AlarmSet {
	int flags;
	long long sec, nsec;
	bool operator==(const AlarmSet &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const AlarmSet &a)
{
	return os << "{flags " << a.flags << ", " << a.sec << " s " << a.nsec << " ns}";
}

class Cycle : public DozewardenTest
{
protected:
	static constexpr const char *base_conf =
		"[sleep]\nboot_grace=0\ndelay=0\nwake_hold=0\nwifi_hold=0\naod_hold=0\npoll=1\n";

	void SetUp() override
	{
		DozewardenTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		StateOutcome wait;
		wait.until_released = true;
		sb->power().default_state(wait);
	}

	DaemonProcess &run(const std::string &conf_extra = "",
			   const std::vector<std::string> &args = {"--verbose"},
			   const std::vector<std::string> &env = {})
	{
		sb->conf(std::string(base_conf) + conf_extra);
		sb->start_session_bus();
		sb->set_screensaver(true, true);
		sb->set_active_user(test_uid);
		d = sb->start(args, env);
		return *d;
	}

	FakeSysPower &power() { return sb->power(); }

	// Index of the next write of text to state, from journal index from.
	int state_write(size_t from = 0, const std::string &text = "")
	{
		return power().wait_for(
			[&](const PowerAccess &a) {
				return a.file == "state" && a.op == "write" &&
				       (text.empty() || a.data == text);
			},
			from);
	}

	// The daemon's CLOCK_REALTIME_ALARM timer, as the kernel shows it.
	std::optional<AlarmInfo> alarm()
	{
		std::string dir = "/proc/.real/" + std::to_string(d->pid()) + "/fdinfo";
		DIR *dd = opendir(dir.c_str());
		std::optional<AlarmInfo> found;
		while (dirent *e = dd ? readdir(dd) : nullptr) {
			std::ifstream f(dir + "/" + e->d_name);
			std::string line, flags;
			bool alarm_clock = false;
			long long sec = 0, nsec = 0;
			unsigned long long ticks = 0;
			while (std::getline(f, line)) {
				if (line == "clockid: 8")
					alarm_clock = true;
				else if (line.rfind("settime flags: ", 0) == 0)
					flags = line.substr(15);
				else if (line.rfind("it_value: (", 0) == 0)
					sscanf(line.c_str(), "it_value: (%lld, %lld)", &sec, &nsec);
				else if (line.rfind("ticks: ", 0) == 0)
					ticks = std::stoull(line.substr(7));
			}
			if (alarm_clock)
				found = AlarmInfo{sec * 1000000000LL + nsec, flags, ticks};
		}
		if (dd)
			closedir(dd);
		return found;
	}

	// Every timerfd_settime call on the alarm timer so far, in order.
	static std::vector<AlarmSet> alarm_sets()
	{
		std::ifstream f("/run/sandbox/alarm-settime");
		std::vector<AlarmSet> sets;
		AlarmSet a{};
		while (f >> a.flags >> a.sec >> a.nsec)
			sets.push_back(a);
		return sets;
	}

	// Wait until the alarm has fired: an expiry the daemon has not read yet
	// (a rest of 0 alone could be an old expiry after a disarm); bounded.
	bool wait_alarm_fired()
	{
		for (int i = 0; i < 4000; i++) {
			auto a = alarm();
			if (a && a->ticks > 0)
				return true;
			usleep(5000);
		}
		return false;
	}

	static double wall_now()
	{
		return static_cast<double>(g_get_real_time()) / 1e6;
	}

	// With Sandbox::clock_shift_env(): set the daemon's wall clock so that it
	// reads at (seconds since the epoch) now.
	void set_daemon_clock(double at)
	{
		long long real_ns = g_get_real_time() * 1000LL;
		clock_offset_ns = static_cast<long long>(at * 1e9) - real_ns;
		sb->set_clock_offset(clock_offset_ns);
	}

	// The daemon's wall clock, in seconds.
	double daemon_now() const
	{
		return static_cast<double>(g_get_real_time() * 1000LL + clock_offset_ns) / 1e9;
	}

	// Set the daemon's clock lead seconds before a whole minute (one or two
	// minutes ahead of where it is).
	void near_minute(double lead)
	{
		set_daemon_clock(std::floor(daemon_now() / 60 + 2) * 60 - lead);
	}

	long long clock_offset_ns = 0;
};
