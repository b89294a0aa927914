// One private world per test: a mount namespace with its own /proc, /sys,
// /run and /etc, a system bus and the test user's session bus (private
// dbus-daemons), mock services and the fake /sys/power.
#pragma once

#include "daemon_process.h"
#include "fake_sys_power.h"
#include "harness_step.h"
#include "mock_bus.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <stdexcept>

// The machine cannot give this process a sandbox (no namespaces, no FUSE).
struct SandboxUnavailable : std::runtime_error {
	using std::runtime_error::runtime_error;
};

constexpr unsigned test_uid = 4242;
constexpr unsigned other_uid = 4343;

class Sandbox
{
public:
	// Empty when the sandbox can be built, else why not (the test skips).
	static std::string unavailable();

	Sandbox();
	~Sandbox();
	Sandbox(const Sandbox &) = delete;
	Sandbox &operator=(const Sandbox &) = delete;

	// Files the daemon reads.
	void write_file(const std::string &path, const std::string &text);
	void remove_file(const std::string &path);
	void conf(const std::string &text) { write_file("/etc/dozewarden.conf", text); }

	// The session bus of uid at /run/user/UID/bus, served by a dbus-daemon
	// running as that user; mocks on it are reached by session().
	void start_session_bus(unsigned uid = test_uid);
	void stop_session_bus();
	// A socket at /run/user/UID/bus, served by uid, that accepts and never
	// answers; with auth_reply it sends that after the client's first line,
	// then nothing more. Its log: "accepted\n" per connection, "closed\n"
	// when the client has closed or shut one down.
	void start_hanging_session_bus(unsigned uid = test_uid, const std::string &auth_reply = "");
	std::string hanging_bus_log() const;

	// logind's seat0: the active session's user, or none.
	void set_active_user(std::optional<unsigned> uid);
	void set_screensaver(bool present, bool active);
	void screensaver_active_changed(GVariant *params);

	MockBus &system() { return *system_; }
	MockBus &session() { return *session_; }
	FakeSysPower &power() { return *power_; }

	std::string system_address() const { return "unix:path=/run/dbus/system_bus_socket"; }
	std::string service_dir() const { return "/run/sandbox/services"; }

	// Starts the real dozewarden; refuses unless /sys/power is the fake.
	// stdio_fd, when given, becomes its standard output and error.
	std::unique_ptr<DaemonProcess> start(const std::vector<std::string> &args = {"--verbose"},
					     const std::vector<std::string> &extra_env = {},
					     bool drop_wake_alarm = false, int stdio_fd = -1);
	std::string daemon_binary() const;
	// Environment that preloads the wall-clock shift (see set_clock_offset).
	static std::vector<std::string> clock_shift_env();
	// Shift the daemon's wall clock so that it now reads real + offset.
	void set_clock_offset(long long ns);

private:
	void build_proc();
	void start_system_bus();
	pid_t spawn_bus(const std::string &config, unsigned uid);
	void install_logind();

	pid_t system_bus_pid_ = -1;
	pid_t session_bus_pid_ = -1;
	pid_t hanging_pid_ = -1;
	std::unique_ptr<MockBus> system_;
	std::unique_ptr<MockBus> session_;
	std::unique_ptr<FakeSysPower> power_;
	bool screensaver_owned_ = false;
	bool screensaver_active_ = false;
};
