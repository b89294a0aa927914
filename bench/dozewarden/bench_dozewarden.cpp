// dozewarden's cost at rest and its speed into sleep, measured on the real
// binary in the test sandbox (root, a mount namespace, FUSE).
//   idle_minute: one real minute with `poll` at its default, the user's
//     screen on: peak RSS, CPU time and thread wakeups (context switches),
//     the last scaled to an hour.
//   screen_off_to_state_write: ActiveChanged(true) to the write to the fake
//     /sys/power/state, minus `delay`.
#include "sandbox.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace
{
// Shared by both benchmarks: the first to run starts the sandbox and daemon, the other reuses
// them, and main drops them after all benchmarks end.
std::unique_ptr<Sandbox> sandbox;
std::unique_ptr<DaemonProcess> daemon_proc;
constexpr int delay_s = 1;

// Returns the number after "key:" on the first line that starts with it, or 0 when no line does or
// the file cannot be read.
long status_field(const std::string &path, const std::string &key)
{
	std::ifstream f(path);
	std::string line;
	while (std::getline(f, line))
		if (line.rfind(key + ":", 0) == 0)
			return std::stol(line.substr(key.size() + 1));
	return 0;
}

// utime + stime of the whole process, in ms
double cpu_ms(pid_t pid)
{
	std::ifstream f("/proc/.real/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(f)), {});
	// The command name in parentheses may hold spaces, so parsing starts two characters after the
	// last ')', at field 3 of the stat line.
	std::istringstream rest(stat.substr(stat.rfind(')') + 2));
	std::string field;
	long utime = 0, stime = 0;
	for (int i = 3; rest >> field; i++) {
		// Fields 14 and 15 are utime and stime in clock ticks, turned into ms below with the tick
		// rate.
		if (i == 14)
			utime = std::stol(field);
		if (i == 15) {
			stime = std::stol(field);
			break;
		}
	}
	return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Sums voluntary and involuntary context switches over each entry of the task directory, skipping
// names starting with '.'. A directory that cannot be opened gives 0.
long switches(pid_t pid)
{
	std::string dir = "/proc/.real/" + std::to_string(pid) + "/task";
	long n = 0;
	DIR *d = opendir(dir.c_str());
	while (dirent *e = d ? readdir(d) : nullptr) {
		if (e->d_name[0] == '.')
			continue;
		std::string st = dir + "/" + e->d_name + "/status";
		n += status_field(st, "voluntary_ctxt_switches") +
		     status_field(st, "nonvoluntary_ctxt_switches");
	}
	if (d)
		closedir(d);
	return n;
}

// Returns at once when a daemon already exists. It configures zero boot_grace and wake_hold and a
// delay of delay_s, makes state writes wait until released, and sets up the session bus,
// screensaver and active user. It counts as started only when the daemon logs the line it waits
// for.
bool start_daemon()
{
	if (daemon_proc)
		return true;
	if (!Sandbox::unavailable().empty())
		return false;
	sandbox = std::make_unique<Sandbox>();
	sandbox->conf("[sleep]\nboot_grace=0\nwake_hold=0\ndelay=" + std::to_string(delay_s) +
		      "\n");
	StateOutcome wait;
	wait.until_released = true;
	sandbox->power().default_state(wait);
	sandbox->start_session_bus();
	sandbox->set_screensaver(true, false);
	sandbox->set_active_user(test_uid);
	daemon_proc = sandbox->start({"--verbose"});
	return daemon_proc->wait_line("Message", "following the screen of uid 4242") >= 0;
}

void idle_minute(benchmark::State &state)
{
	if (!start_daemon()) {
		state.SkipWithError(Sandbox::unavailable().c_str());
		return;
	}
	pid_t pid = daemon_proc->pid();
	std::string status = "/proc/.real/" + std::to_string(pid) + "/status";
	for (auto _ : state) {
		double cpu0 = cpu_ms(pid);
		long sw0 = switches(pid);
		std::this_thread::sleep_for(std::chrono::seconds(60));
		state.counters["cpu_ms"] = cpu_ms(pid) - cpu0;
		// The difference covers one minute, so times 60 scales it to an hour: 12 switches become
		// 720.
		state.counters["wakeups_per_hour"] = static_cast<double>(switches(pid) - sw0) * 60;
	}
	// VmHWM is the daemon's peak resident set in kB over its whole life, not just this minute.
	state.counters["rss_kB"] = static_cast<double>(status_field(status, "VmHWM"));
}

void screen_off_to_state_write(benchmark::State &state)
{
	if (!start_daemon()) {
		state.SkipWithError(Sandbox::unavailable().c_str());
		return;
	}
	FakeSysPower &power = sandbox->power();
	for (auto _ : state) {
		// Only journal entries from this index on count, so writes from earlier iterations are not
		// taken for this one's.
		size_t from = power.journal().size();
		timespec t0{};
		clock_gettime(CLOCK_MONOTONIC, &t0);
		sandbox->set_screensaver(true, true);
		int i = power.wait_for("state", "write", from);
		if (i < 0) {
			state.SkipWithError("no state write");
			return;
		}
		long long start_us = t0.tv_sec * 1000000LL + t0.tv_nsec / 1000;
		// mono_us is compared with t0 in microseconds, and delay_s is taken off: a write 1.003 s
		// after the screen went off records 3 ms.
		double late_ms =
			(power.journal()[i].mono_us - start_us) / 1000.0 - delay_s * 1000.0;
		state.SetIterationTime(late_ms / 1000.0);
		size_t lines = daemon_proc->lines().size();
		// Turns the screen back on and releases the held state write so the daemon's sleep
		// returns. It then waits for a "slept " line after the recorded lines, so the next
		// iteration starts awake.
		sandbox->set_screensaver(true, false);
		daemon_proc->wait_line_prefix("Message", "slept ", lines, std::chrono::seconds(0));
		power.release_state();
		daemon_proc->wait_line_prefix("Message", "slept ", lines);
	}
}
} // namespace

BENCHMARK(idle_minute)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(screen_off_to_state_write)
	->Iterations(5)
	->UseManualTime()
	->Unit(benchmark::kMillisecond);

// daemon_proc is reset before sandbox, so the daemon goes before the sandbox it was started in.
int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	daemon_proc.reset();
	sandbox.reset();
	return 0;
}
