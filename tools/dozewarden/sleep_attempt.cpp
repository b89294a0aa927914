// One attempt: the count read and the sleep in workers, their results on the
// main loop.
#include "config.h"
#include "blockers.h"
#include "daemon_state.h"
#include "session.h"
#include "sleep_cycle.h"
#include "sleep_job.h"
#include "small_files.h"
#include "system_bus.h"
#include "wake_irq.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstring>
#include <sys/timerfd.h>
#include <unistd.h>

static void on_slept(GObject *, GAsyncResult *res, gpointer);

// busy stays TRUE until the done callback clears it. The task owns job and frees it with g_free,
// and the local reference can go because the running thread keeps the task alive.
static void run_worker(SleepJob *job, GTaskThreadFunc func, GAsyncReadyCallback done)
{
	ds.busy = TRUE;
	GTask *task = g_task_new(nullptr, nullptr, done, nullptr);
	g_task_set_task_data(task, job, g_free);
	g_task_run_in_thread(task, func);
	g_object_unref(task);
}

// when is an absolute realtime second; 0 leaves it_value zero, which disarms the timer.
static void arm_alarm(gint64 when)
{
	itimerspec its{};
	its.it_value.tv_sec = when;
	if (timerfd_settime(ds.alarm_fd, TFD_TIMER_ABSTIME, &its, nullptr) < 0)
		g_warning("clock alarm: %s", g_strerror(errno));
}

static void disarm_alarm(void)
{
	itimerspec its{};
	timerfd_settime(ds.alarm_fd, 0, &its, nullptr);
}

// The alarm for the always-on clock, and its log fragment.
static gint64 aod_alarm(const char **fragment)
{
	*fragment = "";
	// 0 unless aod_clock is set and some DSI panel reports its power state as On.
	if (!ds.aod_clock || !any_file_starts_with("/sys/class/drm/card*-DSI-*/dpms", "On"))
		return 0;
	gint64 period = 60;
	*fragment = ", AOD clock alarm";
	if (any_file_starts_with("/sys/bus/mipi-dsi/devices/*/self_clock", "analog")) {
		period = 3600;
		*fragment = ", the panel's clock, alarm on the hour";
	}
	gint64 now = g_get_real_time() / G_USEC_PER_SEC;
	// The next whole period boundary: now 125 with period 60 gives 60 * 2 + 60 = 180, and now
	// exactly 120 also gives 180.
	return period * (now / period) + period;
}

static void on_count(GObject *, GAsyncResult *res, gpointer)
{
	// busy is cleared before the deferred session check, which would otherwise wait again.
	ds.busy = FALSE;
	GTask *task = G_TASK(res);
	auto *job = static_cast<SleepJob *>(g_task_get_task_data(task));
	g_autoptr(GError) err = nullptr;
	run_deferred_session_check();

	if (!g_task_propagate_boolean(task, &err)) {
		g_warning("%s", err->message);
		// A failed count read tries again after poll seconds.
		schedule(seconds_to_ms(ds.poll));
		return;
	}
	// The screen came on, or came on and went off again (a new generation). Only a screen that is
	// still off starts over with the full delay.
	if (job->generation != ds.generation || !ds.screen_off) {
		if (ds.screen_off)
			schedule(seconds_to_ms(ds.delay));
		return;
	}
	if (ds.shutting_down)
		return;

	// Blockers are checked again after the count read, so one that appeared in the meantime still
	// holds the system awake.
	g_autofree char *what = blocker();
	note_held(what);
	if (what) {
		schedule(seconds_to_ms(ds.poll));
		return;
	}

	// A fresh job for the sleep worker, since the old one belongs to the finished count task; the
	// copy keeps the generation and the count just read.
	auto *next = g_new0(SleepJob, 1);
	*next = *job;
	next->deep = ds.deep;
	next->alarm_fd = ds.alarm_fd;

	const char *fragment = "";
	gint64 when = aod_alarm(&fragment);
	// The test end wins when there is no AOD alarm or when it comes first; for example, AOD at 180
	// and test end at 150 give 150.
	if (ds.test_end && (!when || ds.test_end < when))
		when = ds.test_end;
	arm_alarm(when);

	g_debug("sleeping%s (wakeup_count %s%s)", next->deep ? ", deep" : "", next->count,
		fragment);
	run_worker(next, sleep_thread, on_slept);
}

// Only the count read runs in a worker here; on_count carries on from the main loop.
void start_attempt(void)
{
	auto *job = g_new0(SleepJob, 1);
	job->generation = ds.generation;
	job->alarm_fd = ds.alarm_fd;
	run_worker(job, count_thread, on_count);
}

// A non-blocking read gets a nonzero count only once the alarm has expired. The timer is disarmed
// either way, so a leftover alarm cannot fire during the next sleep.
static gboolean alarm_fired(void)
{
	guint64 expirations = 0;
	ssize_t n = read(ds.alarm_fd, &expirations, sizeof(expirations));
	disarm_alarm();
	return n == sizeof(expirations) && expirations != 0;
}

// A wake that counts: it logs the total over all AOD parts, resets them, and holds for wifi_hold
// or wake_hold depending on whether wake_irq reported Wi-Fi. Two AOD alarms, for example, are
// logged as 3 parts.
static void real_wake(void)
{
	gboolean wifi = FALSE;
	g_autofree char *reason = wake_irq(&wifi);
	if (ds.aod_parts)
		g_message("slept %.1f s in %u parts (AOD alarm), woken by %s", ds.slept_total,
			  ds.aod_parts + 1, reason);
	else
		g_message("slept %.1f s, woken by %s", ds.slept_total, reason);
	ds.aod_parts = 0;
	ds.slept_total = 0.0;
	hold(wifi ? ds.wifi_hold : ds.wake_hold);
}

// Turns the worker's errno into a hold. EINVAL and EBUSY (a stale count, or the alarm already
// expired) and a deep sleep the firmware refused try again after 1 s. A deep sleep that is not
// permitted falls back to s2idle for good. Any other failure waits poll seconds.
static void classify(const SleepJob *job, gboolean fired)
{
	int err = job->err;
	if (err == EINVAL || err == EBUSY) {
		g_debug("sleep cancelled by a wakeup event (%s)", g_strerror(err));
		hold(1);
	} else if (err == EOPNOTSUPP && job->deep) {
		g_debug("deep sleep refused by the firmware (an interrupt was pending)");
		hold(1);
	} else if (job->deep && (err == EPERM || err == EACCES || err == ENODEV)) {
		g_warning("deep sleep refused (%s): s2idle from now on", g_strerror(err));
		ds.deep = FALSE;
		hold(1);
	} else if (err == 0) {
		ds.slept_total += job->slept;
		// FALSE once the test end has passed, so the test's own alarm ends the AOD chain as a real
		// wake.
		gboolean in_test = !ds.test_end || g_get_real_time() / G_USEC_PER_SEC < ds.test_end;
		// Woken by its own alarm while the screen stayed off in the same generation: this counts
		// as one AOD part, stays up for aod_hold and then sleeps on.
		if (fired && ds.screen_off && job->generation == ds.generation && in_test) {
			ds.aod_parts++;
			hold(ds.aod_hold);
		} else {
			real_wake();
		}
	} else {
		g_warning("suspend: %s", g_strerror(err));
		hold(ds.poll);
	}
}

static void on_slept(GObject *, GAsyncResult *res, gpointer)
{
	ds.busy = FALSE;
	auto *job = static_cast<SleepJob *>(g_task_get_task_data(G_TASK(res)));
	run_deferred_session_check();

	if (ds.shutting_down)
		return;
	// The worker sets ESHUTDOWN when systemd is stopping; nothing is rescheduled after that.
	if (job->err == ESHUTDOWN) {
		enter_shutdown();
		return;
	}
	classify(job, alarm_fired());
	// schedule(0) goes back through try_sleep, whose hold gate sets the real delay.
	if (ds.screen_off)
		schedule(0);
}
