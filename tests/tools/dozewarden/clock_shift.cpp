// Preloaded into the daemon by tests that need the wall clock near a whole
// minute: CLOCK_REALTIME reads, and absolute realtime timerfd expiries, are
// shifted by the nanoseconds in /run/sandbox/clock-offset (none: no shift).
// Every timerfd_settime on a CLOCK_REALTIME_ALARM timer is also noted in
// /run/sandbox/alarm-settime as "FLAGS SECONDS NANOSECONDS", the expiry as
// the daemon asked for it: after a disarm the kernel's fdinfo may still show
// the old expiry, so only these calls tell what the daemon armed.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace
{
constexpr int max_fd = 1024;
bool realtime_fd[max_fd];
bool alarm_fd[max_fd];

long long offset_ns()
{
	int fd = open("/run/sandbox/clock-offset", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	char buf[32];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = '\0';
	return strtoll(buf, nullptr, 10);
}

bool is_realtime(clockid_t id)
{
	return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_REALTIME_ALARM;
}

void shift(timespec *ts, long long ns)
{
	long long t = ts->tv_sec * 1000000000LL + ts->tv_nsec + ns;
	ts->tv_sec = t / 1000000000LL;
	ts->tv_nsec = t % 1000000000LL;
}

void note_alarm(int flags, const timespec &at)
{
	int fd = open("/run/sandbox/alarm-settime", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	char line[64];
	int n = snprintf(line, sizeof(line), "%d %lld %ld\n", flags,
			 static_cast<long long>(at.tv_sec), at.tv_nsec);
	if (write(fd, line, static_cast<size_t>(n)) != n)
		abort();
	close(fd);
}

template <typename F> F real(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" {
int clock_gettime(clockid_t id, timespec *ts)
{
	static auto next = real<int (*)(clockid_t, timespec *)>("clock_gettime");
	int rc = next(id, ts);
	if (rc == 0 && is_realtime(id))
		shift(ts, offset_ns());
	return rc;
}

int gettimeofday(timeval *tv, void *tz)
{
	static auto next = real<int (*)(timeval *, void *)>("gettimeofday");
	int rc = next(tv, tz);
	if (rc == 0) {
		long long us = tv->tv_sec * 1000000LL + tv->tv_usec + offset_ns() / 1000;
		tv->tv_sec = us / 1000000;
		tv->tv_usec = us % 1000000;
	}
	return rc;
}

time_t time(time_t *out)
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	if (out)
		*out = ts.tv_sec;
	return ts.tv_sec;
}

int timerfd_create(clockid_t id, int flags)
{
	static auto next = real<int (*)(clockid_t, int)>("timerfd_create");
	int fd = next(id, flags);
	if (fd >= 0 && fd < max_fd) {
		realtime_fd[fd] = is_realtime(id);
		alarm_fd[fd] = id == CLOCK_REALTIME_ALARM;
	}
	return fd;
}

int timerfd_settime(int fd, int flags, const itimerspec *value, itimerspec *old)
{
	static auto next = real<int (*)(int, int, const itimerspec *, itimerspec *)>(
		"timerfd_settime");
	bool known = fd >= 0 && fd < max_fd;
	if (known && alarm_fd[fd] && value)
		note_alarm(flags, value->it_value);
	if (!known || !realtime_fd[fd] || !(flags & TFD_TIMER_ABSTIME) || !value ||
	    (value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0))
		return next(fd, flags, value, old);
	itimerspec moved = *value;
	shift(&moved.it_value, -offset_ns());
	return next(fd, flags, &moved, old);
}
}
