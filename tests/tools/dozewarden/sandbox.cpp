/*
 * Builds a throw-away root environment for one test in a private mount namespace: tmpfs over /run,
 * /sys and /proc, an overlay on /etc and the FUSE fake at /sys/power. It also runs a real
 * dbus-daemon as system bus, with a MockBus answering for logind and systemd, and on request a
 * session bus, either real or one that never finishes authenticating. The constructor builds these
 * in dependency order and the destructor removes them in reverse. Forked children get PDEATHSIG,
 * and the daemon under test starts only once its /sys/power proves to be the fake.
 */
#include "sandbox.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <linux/capability.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#ifndef DOZEWARDEN_BINARY
#error DOZEWARDEN_BINARY must name the daemon under test
#endif

namespace
{
// Compared with statfs's f_type for /sys/power, to tell that a FUSE file system is mounted there.
constexpr long fuse_super_magic = 0x65735546;
bool sandbox_made = false;
ino_t host_mnt_ns = 0;

void must(int rc, const std::string &what)
{
	if (rc < 0)
		throw std::runtime_error(what + ": " + strerror(errno));
}

// A failure of the machine, not of the daemon: the test skips.
void need(int rc, const std::string &what)
{
	if (rc < 0)
		throw SandboxUnavailable(what + ": " + strerror(errno));
}

void mount_tmpfs(const char *where, const char *mode = "mode=0755")
{
	need(mount("sandbox", where, "tmpfs", MS_NOSUID | MS_NODEV, mode),
	     std::string("tmpfs on ") + where);
}

void mkdirs(const std::string &path, mode_t mode = 0755)
{
	// Creates each prefix that ends at a slash, then the whole path, and ignores errors such as an
	// existing directory. "/run/sandbox/etc-upper" makes /run, /run/sandbox and
	// /run/sandbox/etc-upper.
	for (size_t i = 1; i <= path.size(); i++)
		if (i == path.size() || path[i] == '/')
			mkdir(path.substr(0, i).c_str(), mode);
}

void write_text(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::trunc);
	f << text;
	if (!f)
		throw std::runtime_error("cannot write " + path);
}

std::string bus_config(const std::string &listen, const std::string &extra)
{
	// Any user may own, send to and eavesdrop on anything. extra goes after the auth element,
	// which is where the system bus puts its servicedir.
	return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
	       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
	       "<busconfig><listen>" +
	       listen + "</listen><auth>EXTERNAL</auth>" + extra +
	       "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
	       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
	       "<allow receive_sender=\"*\"/></policy></busconfig>\n";
}

// dbus-daemon prints its address once it listens; the socket file alone
// appears at bind(), before listen(), and a client may be refused then.
void wait_for_address(int fd, pid_t pid)
{
	std::string got;
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		// Gives up after 30 s without data, at end of file, or on an error other than EINTR, and
		// the bus's stderr log then goes into the exception.
		int n = poll(&p, 1, 30000);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		char buf[256];
		ssize_t r = read(fd, buf, sizeof(buf));
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got.append(buf, static_cast<size_t>(r));
		// The printed address ends with a newline, so one complete line means the bus is
		// listening.
		if (got.find('\n') != std::string::npos) {
			close(fd);
			return;
		}
	}
	close(fd);
	std::ifstream log("/run/sandbox/buses.log");
	std::string why((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
	throw std::runtime_error("dbus-daemon " + std::to_string(pid) + " did not start: " + why);
}

bool reaped_within(pid_t pid, std::chrono::milliseconds limit)
{
	auto end = std::chrono::steady_clock::now() + limit;
	for (;;) {
		pid_t r = waitpid(pid, nullptr, WNOHANG);
		if (r == pid || (r < 0 && errno == ECHILD))
			return true;
		if (std::chrono::steady_clock::now() >= end)
			return false;
		usleep(5000);
	}
}

// SIGTERM, and SIGKILL when that has not ended it within the limit.
void stop_process(pid_t &pid, const char *what)
{
	if (pid <= 0)
		return;
	harness_step(what);
	kill(pid, SIGTERM);
	if (!reaped_within(pid, std::chrono::seconds(10))) {
		harness_fault(std::string(what) + ": pid " + std::to_string(pid) +
			      " still ran 10 s after SIGTERM, killed");
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	// Reset so that a later call, such as the destructor's after stop_session_bus(), does nothing.
	pid = -1;
}

// Holds only the pointer, which is why the text must outlive the step; the fixture's SIGALRM
// handler reads it without a lock.
std::atomic<const char *> step{"starting"};
std::mutex faults_mu;
std::vector<std::string> faults;
} // namespace

void harness_fault(const std::string &what)
{
	std::lock_guard lock(faults_mu);
	faults.push_back(what);
}

std::vector<std::string> take_harness_faults()
{
	std::lock_guard lock(faults_mu);
	return std::exchange(faults, {});
}

void harness_step(const char *what)
{
	step.store(what);
}

const char *current_harness_step()
{
	return step.load();
}

std::string Sandbox::unavailable()
{
	if (geteuid() != 0)
		return "the sandbox needs root (mount namespaces, FUSE, uid switches)";
	if (access("/dev/fuse", R_OK | W_OK) != 0)
		return "no /dev/fuse";
	if (access("/usr/bin/dbus-daemon", X_OK) != 0)
		return "no dbus-daemon";
	// unshare() and the mounts change this process's namespace for good, so a second sandbox would
	// be built on top of the first one's mounts.
	if (sandbox_made)
		return "one sandbox per process: run the tests through ctest or one at a time";
	return {};
}

std::string Sandbox::daemon_binary() const
{
	return DOZEWARDEN_BINARY;
}

Sandbox::Sandbox()
{
	sandbox_made = true;
	struct stat ns;
	must(stat("/proc/self/ns/mnt", &ns), "/proc/self/ns/mnt");
	// Recorded before unshare() so that refuse_unless_fake_sys_power() can tell the sandbox's
	// namespace from the host's.
	host_mnt_ns = ns.st_ino;
	// Only this thread moves; the test creates no thread before this.
	need(unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)");
	// Made private recursively, so the mounts below stay out of the host's namespace and the
	// host's later mounts do not show up here.
	need(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");

	mount_tmpfs("/run");
	mkdirs("/run/sandbox/etc-upper");
	mkdirs("/run/sandbox/etc-work");
	mkdirs(service_dir());
	mkdirs("/run/dbus");
	mkdirs("/run/user");
	// Writes to /etc land in a tmpfs upper layer under /run and leave the host's /etc as it was.
	need(mount("overlay", "/etc", "overlay", 0,
		   "lowerdir=/etc,upperdir=/run/sandbox/etc-upper,workdir=/run/sandbox/etc-work"),
	     "overlay on /etc");
	// the test users, so that the daemon finds their groups
	std::ofstream("/etc/passwd", std::ios::app)
		<< "vesktest:x:4242:4242::/nonexistent:/usr/sbin/nologin\n"
		<< "vesktwo:x:4343:4343::/nonexistent:/usr/sbin/nologin\n";
	std::ofstream("/etc/group", std::ios::app) << "vesktest:x:4242:\nvesktwo:x:4343:\n";
	// Removing the file in the overlay hides any host copy, so every test begins with no
	// configuration file.
	unlink("/etc/dozewarden.conf");

	mount_tmpfs("/sys");
	mkdirs("/sys/power");
	mkdirs("/sys/class/drm");
	mkdirs("/sys/bus/mipi-dsi/devices");
	build_proc();

	try {
		// A FUSE mount that cannot be made means the machine lacks support for it, so the test
		// skips instead of failing.
		power_ = std::make_unique<FakeSysPower>("/sys/power");
	} catch (const std::exception &e) {
		throw SandboxUnavailable(e.what());
	}
	harness_step("starting the system bus");
	start_system_bus();
	harness_step("connecting the system bus's mock");
	system_ = std::make_unique<MockBus>(system_address());
	install_logind();
	harness_step("running the test");
}

// /proc becomes a tmpfs of links into a private procfs mount, so that
// cmdline, interrupts and asound can be the test's own files.
void Sandbox::build_proc()
{
	mount_tmpfs("/proc");
	mkdirs("/proc/.real", 0555);
	need(mount("proc", "/proc/.real", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr),
	     "procfs");
	DIR *d = opendir("/proc/.real");
	if (!d)
		throw std::runtime_error("cannot list /proc/.real");
	// Every entry except the three replaced ones becomes a symlink into the real procfs. Pids that
	// appear later get no link here, which is why each forked child links its own /proc/<pid>.
	while (dirent *e = readdir(d)) {
		std::string name = e->d_name;
		if (name == "." || name == ".." || name == "cmdline" || name == "interrupts" ||
		    name == "asound")
			continue;
		symlink(("/proc/.real/" + name).c_str(), ("/proc/" + name).c_str());
	}
	closedir(d);
	mkdirs("/proc/asound");
	write_text("/proc/cmdline", "console=ttySAC0 quiet\n");
	write_text("/proc/interrupts", "           CPU0\n");
}

pid_t Sandbox::spawn_bus(const std::string &config, unsigned uid)
{
	std::string arg = "--config-file=" + config;
	constexpr int ready_fd = 9;
	const char *print = "--print-address=9";
	int ready[2];
	// CLOEXEC keeps the pipe out of unrelated children. The child clears it only on descriptor 9,
	// the number --print-address names, so the dbus-daemon it execs keeps just the write end.
	must(pipe2(ready, O_CLOEXEC), "pipe");
	pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("fork");
	if (pid == 0) {
		if (dup2(ready[1], ready_fd) < 0 || fcntl(ready_fd, F_SETFD, 0) < 0)
			_exit(123);
		char self[32];
		snprintf(self, sizeof(self), "/proc/%d", getpid());
		char target[48];
		snprintf(target, sizeof(target), "/proc/.real/%d", getpid());
		symlink(target, self);
		// setgroups and setresgid come first because once the uid is no longer root, the process
		// can no longer change its groups; uid 0 stays root.
		if (uid) {
			gid_t g = uid;
			if (setgroups(1, &g) < 0 || setresgid(uid, uid, uid) < 0 ||
			    setresuid(uid, uid, uid) < 0)
				_exit(126);
		}
		// gone with the test, even when it dies hung
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		int devnull = open("/dev/null", O_RDWR);
		int log = open("/run/sandbox/buses.log", O_WRONLY | O_CREAT | O_APPEND, 0666);
		dup2(devnull, 0);
		dup2(devnull, 1);
		dup2(log, 2);
		execl("/usr/bin/dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--nopidfile",
		      print, static_cast<char *>(nullptr));
		_exit(127);
	}
	// The parent closes its write end so that the read sees end of file if the child exits without
	// printing.
	close(ready[1]);
	try {
		wait_for_address(ready[0], pid);
	} catch (...) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		throw;
	}
	return pid;
}

void Sandbox::start_system_bus()
{
	write_text("/run/sandbox/system.conf",
		   bus_config("unix:path=/run/dbus/system_bus_socket",
			      "<servicedir>" + service_dir() + "</servicedir>"));
	system_bus_pid_ = spawn_bus("/run/sandbox/system.conf", 0);
}

void Sandbox::start_session_bus(unsigned uid)
{
	std::string dir = "/run/user/" + std::to_string(uid);
	// The runtime directory belongs to uid with mode 0700, so the dbus-daemon running as that user
	// can create its socket there; the config is made readable for it as well.
	mkdirs(dir, 0700);
	must(chown(dir.c_str(), uid, uid), "chown " + dir);
	std::string conf = "/run/sandbox/session-" + std::to_string(uid) + ".conf";
	write_text(conf, bus_config("unix:path=" + dir + "/bus", ""));
	chmod(conf.c_str(), 0644);
	harness_step("starting the session bus");
	session_bus_pid_ = spawn_bus(conf, uid);
	session_ = std::make_unique<MockBus>("unix:path=" + dir + "/bus");
	session_->on("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive",
		     [this](GVariant *) {
			     return MockReply::value(g_variant_new("(b)", screensaver_active_));
		     });
	session_->on("/org/gnome/SessionManager", "org.gnome.SessionManager", "IsInhibited",
		     [](GVariant *) { return MockReply::value(g_variant_new("(b)", FALSE)); });
	session_->own("org.gnome.SessionManager");
	screensaver_owned_ = false;
	harness_step("running the test");
}

void Sandbox::stop_session_bus()
{
	stop_process(session_bus_pid_, "stopping the session bus's dbus-daemon");
	session_.reset();
	screensaver_owned_ = false;
	harness_step("running the test");
}

namespace
{
constexpr const char *hanging_log = "/run/sandbox/hanging-bus.log";

// The hanging bus's loop, in a forked child: no allocation.
[[noreturn]] void serve_silently(int listener, int log, const char *reply, size_t reply_len)
{
	// Runs in a child forked from a process with other threads, any of which may have held the
	// allocator's lock at the fork, so only fixed arrays are used. It holds at most 64
	// descriptors, with the listener at index 0.
	constexpr size_t max = 64;
	pollfd fds[max];
	bool answered[max] = {};
	size_t n = 1;
	fds[0] = {listener, POLLIN, 0};
	auto note = [log](const char *what) {
		if (write(log, what, strlen(what)) < 0)
			_exit(122);
	};
	for (;;) {
		if (poll(fds, n, -1) < 0)
			continue;
		// Clients are walked from the last one down, so a removal moves an entry that has already
		// been visited. With n = 4 and slot 2 closing, fds[3] goes into slot 2, n becomes 3, and
		// the walk goes on with slot 1.
		for (size_t i = n - 1; i >= 1; i--) {
			if (!fds[i].revents)
				continue;
			char buf[512];
			ssize_t r = read(fds[i].fd, buf, sizeof(buf));
			if (r <= 0) {
				note("closed\n");
				close(fds[i].fd);
				fds[i] = fds[--n];
				answered[i] = answered[n];
				continue;
			}
			// Each client gets the reply once, after its first read that holds a newline, which is
			// the end of a D-Bus auth line. Anything later is read and left unanswered, and an
			// empty reply means no client is ever answered.
			if (reply_len && !answered[i] && memchr(buf, '\n', static_cast<size_t>(r))) {
				answered[i] = true;
				if (write(fds[i].fd, reply, reply_len) < 0)
					_exit(121);
			}
		}
		// New connections are accepted after the clients are served, and only while a slot is
		// free; until then they wait in the listen backlog.
		if ((fds[0].revents & POLLIN) && n < max) {
			int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
			if (c >= 0) {
				fds[n] = {c, POLLIN, 0};
				answered[n++] = false;
				note("accepted\n");
			}
		}
	}
}
} // namespace

void Sandbox::start_hanging_session_bus(unsigned uid, const std::string &auth_reply)
{
	std::string dir = "/run/user/" + std::to_string(uid);
	mkdirs(dir, 0700);
	must(chown(dir.c_str(), uid, uid), "chown " + dir);
	std::string path = dir + "/bus";
	unlink(path.c_str());
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
	// Truncated at each start, so hanging_bus_log() shows only this bus's accepts and closes.
	int log = open(hanging_log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
	must(log, hanging_log);
	int ready[2];
	must(pipe(ready), "pipe");
	hanging_pid_ = fork();
	if (hanging_pid_ == 0) {
		// The socket is bound after the switch to uid, so the socket file belongs to that user.
		if (setresgid(uid, uid, uid) < 0 || setresuid(uid, uid, uid) < 0)
			_exit(126);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
		    listen(fd, 16) < 0)
			_exit(125);
		// The parent blocks on this byte, which is written only after listen(), so no client
		// connects too early.
		if (write(ready[1], "x", 1) != 1)
			_exit(124);
		serve_silently(fd, log, auth_reply.data(), auth_reply.size());
	}
	close(log);
	close(ready[1]);
	char c;
	if (read(ready[0], &c, 1) != 1)
		throw std::runtime_error("the hanging bus did not start");
	close(ready[0]);
}

std::string Sandbox::hanging_bus_log() const
{
	std::ifstream f(hanging_log);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void Sandbox::install_logind()
{
	// Stands in for logind and systemd: both names are owned, the manager reports "running", and
	// there are no inhibitors and no active session.
	system_->own("org.freedesktop.login1");
	system_->own("org.freedesktop.systemd1");
	system_->property("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
			  "SystemState", g_variant_new_string("running"));
	system_->on("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors",
		    [](GVariant *) {
			    return MockReply::value(g_variant_new_parsed("(@a(ssssuu) [],)"));
		    });
	set_active_user(std::nullopt);
}

void Sandbox::set_active_user(std::optional<unsigned> uid)
{
	const char *seat = "/org/freedesktop/login1/seat/seat0";
	if (!uid) {
		// No session means the seat's ActiveSession is an empty id with the root object path.
		system_->property(seat, "org.freedesktop.login1.Seat", "ActiveSession",
				  g_variant_new("(so)", "", "/"));
		return;
	}
	// uid 4242 gives session id "c4242" at /org/freedesktop/login1/session/c4242, and its User
	// property is (4242, /org/freedesktop/login1/user/_4242).
	std::string id = "c" + std::to_string(*uid);
	std::string path = "/org/freedesktop/login1/session/" + id;
	system_->property(seat, "org.freedesktop.login1.Seat", "ActiveSession",
			  g_variant_new("(so)", id.c_str(), path.c_str()));
	std::string user_path = "/org/freedesktop/login1/user/_" + std::to_string(*uid);
	system_->property(path.c_str(), "org.freedesktop.login1.Session", "User",
			  g_variant_new("(uo)", *uid, user_path.c_str()));
}

void Sandbox::set_screensaver(bool present, bool active)
{
	// The value is stored before any signal goes out, so a GetActive prompted by ActiveChanged
	// sees the new state; the name is owned or released only when presence changes.
	screensaver_active_ = active;
	if (present && !screensaver_owned_) {
		session_->own("org.gnome.ScreenSaver");
		screensaver_owned_ = true;
	} else if (!present && screensaver_owned_) {
		session_->disown("org.gnome.ScreenSaver");
		screensaver_owned_ = false;
	}
	if (present)
		screensaver_active_changed(g_variant_new("(b)", active));
}

void Sandbox::screensaver_active_changed(GVariant *params)
{
	session_->emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", params);
}

void Sandbox::write_file(const std::string &path, const std::string &text)
{
	size_t slash = path.rfind('/');
	if (slash != std::string::npos && slash > 0)
		mkdirs(path.substr(0, slash));
	write_text(path, text);
}

void Sandbox::remove_file(const std::string &path)
{
	unlink(path.c_str());
}

static void refuse_unless_fake_sys_power()
{
	struct statfs fs;
	// All three checks must hold: a FUSE file system at /sys/power, a mountinfo line for that
	// mount point with the fuse.vesk-sys-power type, and a namespace other than the one recorded
	// before unshare(). Otherwise the daemon never starts, and so never touches the machine's own
	// /sys/power.
	bool fake = statfs("/sys/power", &fs) == 0 && fs.f_type == fuse_super_magic;
	std::ifstream info("/proc/self/mountinfo");
	std::string line;
	bool ours = false;
	while (std::getline(info, line))
		if (line.find(" /sys/power ") != std::string::npos &&
		    line.find(" - fuse.vesk-sys-power ") != std::string::npos)
			ours = true;
	struct stat mine;
	bool private_ns = stat("/proc/self/ns/mnt", &mine) == 0 && host_mnt_ns != 0 &&
			  mine.st_ino != host_mnt_ns;
	if (!fake || !ours || !private_ns)
		throw std::runtime_error(
			"refusing to start dozewarden: /sys/power is not the sandbox's fake");
}

std::unique_ptr<DaemonProcess> Sandbox::start(const std::vector<std::string> &args,
					      const std::vector<std::string> &extra_env,
					      bool drop_wake_alarm, int stdio_fd)
{
	refuse_unless_fake_sys_power();
	std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + system_address(),
					"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
	for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
		if (const char *v = getenv(keep))
			env.push_back(std::string(keep) + "=" + v);
	for (auto &e : extra_env) {
		// The key keeps its '=', so "LANG=C" replaces "LANG=C.UTF-8" but leaves alone a variable
		// whose name merely begins with LANG.
		std::string key = e.substr(0, e.find('=') + 1);
		std::erase_if(env, [&](const std::string &old) { return old.rfind(key, 0) == 0; });
		env.push_back(e);
	}
	return std::make_unique<DaemonProcess>(daemon_binary(), args, env, [drop_wake_alarm,
									    stdio_fd] {
		// Runs in the child before exec. It sends stdio to stdio_fd when one is given, makes the
		// child's own /proc link, and on request drops CAP_WAKE_ALARM from the bounding set so the
		// daemon cannot hold it after exec.
		if (stdio_fd >= 0 && (dup2(stdio_fd, 1) < 0 || dup2(stdio_fd, 2) < 0))
			_exit(120);
		char self[32], target[48];
		snprintf(self, sizeof(self), "/proc/%d", getpid());
		snprintf(target, sizeof(target), "/proc/.real/%d", getpid());
		symlink(target, self);
		if (drop_wake_alarm)
			prctl(PR_CAPBSET_DROP, CAP_WAKE_ALARM, 0, 0, 0);
		prctl(PR_SET_PDEATHSIG, SIGKILL);
	});
}

std::vector<std::string> Sandbox::clock_shift_env()
{
	// ASan otherwise refuses to start when another preloaded library comes before it, as
	// LD_PRELOAD does here; any existing options are kept in front.
	std::string asan = "verify_asan_link_order=0";
	if (const char *v = getenv("ASAN_OPTIONS"))
		asan = std::string(v) + ":" + asan;
	return {std::string("LD_PRELOAD=") + CLOCK_SHIFT_LIBRARY, "ASAN_OPTIONS=" + asan};
}

void Sandbox::set_clock_offset(long long ns)
{
	write_text("/run/sandbox/clock-offset.new", std::to_string(ns));
	// rename() replaces the file in one step, so a reader sees either the old offset or the new
	// one, never a half-written file.
	must(rename("/run/sandbox/clock-offset.new", "/run/sandbox/clock-offset"), "clock offset");
}

Sandbox::~Sandbox()
{
	if (hanging_pid_ > 0) {
		harness_step("stopping the hanging session bus");
		kill(hanging_pid_, SIGKILL);
		waitpid(hanging_pid_, nullptr, 0);
	}
	harness_step("closing the session bus's mock");
	// Each mock is closed before its dbus-daemon is stopped, and the FUSE mount is removed last,
	// after both buses are gone.
	session_.reset();
	stop_process(session_bus_pid_, "stopping the session bus's dbus-daemon");
	harness_step("closing the system bus's mock");
	system_.reset();
	stop_process(system_bus_pid_, "stopping the system bus's dbus-daemon");
	harness_step("unmounting the fake /sys/power");
	power_.reset();
	harness_step("sandbox gone");
}
