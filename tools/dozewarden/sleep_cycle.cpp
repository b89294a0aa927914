/*
 * Gates each sleep attempt. A single timeout, try_source, calls try_sleep; schedule replaces it
 * and cancel_try removes it, so at most one is ever pending. try_sleep checks the test end,
 * enabled, busy, the screen, shutdown, the boot grace, the hold, blockers and before_sleep in
 * turn. Each failed gate either reschedules for when it could pass or just returns, and passing
 * them all starts an attempt.
 */
#include "sleep_cycle.h"

#include "blockers.h"
#include "config.h"
#include "daemon_state.h"

#include <ctime>

void cancel_try(void)
{
	if (ds.try_source) {
		g_source_remove(ds.try_source);
		ds.try_source = 0;
	}
}

void schedule(guint ms)
{
	cancel_try();
	ds.try_source = g_timeout_add(ms, try_sleep, nullptr);
}

// Holds only ever extend: 10 s followed by 1 s still leaves 10 s.
void hold(guint32 seconds)
{
	gint64 until = g_get_monotonic_time() + static_cast<gint64>(seconds) * G_USEC_PER_SEC;
	if (until > ds.hold_until)
		ds.hold_until = until;
}

void note_held(const char *text)
{
	// g_strcmp0 treats two nullptrs as equal, so only real changes are logged.
	if (g_strcmp0(text, ds.held) == 0)
		return;
	if (text)
		g_message("awake: %s", text);
	else
		g_message("nothing holds it awake now");
	set_text(&ds.held, text);
}

// Whole milliseconds from now to a later monotonic time, plus one.
static guint ms_until(gint64 until, gint64 now)
{
	// The +1 keeps the timer from firing early: 1500 µs gives 1 + 1 = 2 ms.
	gint64 ms = (until - now) / 1000 + 1;
	return ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
}

static double boot_seconds(void)
{
	timespec ts{};
	clock_gettime(CLOCK_BOOTTIME, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static void on_before_done(GObject *src, GAsyncResult *res, gpointer)
{
	g_autoptr(GError) err = nullptr;
	if (!g_subprocess_wait_check_finish(G_SUBPROCESS(src), res, &err))
		g_warning("before_sleep: %s", err->message);
	// Only the current child clears before_proc.
	if (G_SUBPROCESS(src) == ds.before_proc)
		g_clear_object(&ds.before_proc);
	// The wait for before_sleep is over, so try again at once unless a worker is busy.
	if (ds.screen_off && !ds.busy)
		schedule(0);
}

static void start_before_sleep(void)
{
	ds.before_pending = FALSE;
	g_autoptr(GError) err = nullptr;
	g_auto(GStrv) argv = nullptr;
	if (!g_shell_parse_argv(ds.before_sleep, nullptr, &argv, &err)) {
		g_warning("before_sleep: %s", err->message);
		return;
	}
	GSubprocess *proc = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &err);
	if (!proc) {
		g_warning("before_sleep: %s", err->message);
		return;
	}
	ds.before_proc = proc;
	// before_sleep gets at most 20 s; after that, try_sleep goes on without it.
	ds.before_deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
	ds.after_pending = TRUE;
	g_subprocess_wait_check_async(proc, nullptr, on_before_done, nullptr);
}

gboolean try_sleep(gpointer)
{
	// Zeroed first because the source ends by returning G_SOURCE_REMOVE, and cancel_try must not
	// remove it a second time.
	ds.try_source = 0;

	if (ds.test_end && g_get_real_time() / G_USEC_PER_SEC >= ds.test_end) {
		g_message("test run over: staying awake");
		ds.test_end = 0;
		ds.enabled = FALSE;
	}
	// None of these gates reschedules: going off, a worker finishing and a cancelled shutdown each
	// call schedule themselves, and a disabled daemon stays idle.
	if (!ds.enabled || ds.busy || !ds.screen_off || ds.shutting_down)
		return G_SOURCE_REMOVE;

	gint64 now = g_get_monotonic_time();
	double uptime = boot_seconds();

	if (uptime < ds.boot_grace) {
		// For example, a grace of 60 s at uptime 59.95 s gives 50 ms plus a 100 ms margin, so 150
		// ms.
		auto rest = static_cast<guint32>((ds.boot_grace - uptime) * 1000);
		schedule(rest > G_MAXUINT - 100 ? G_MAXUINT : rest + 100);
		return G_SOURCE_REMOVE;
	}
	if (ds.hold_until > now) {
		schedule(ms_until(ds.hold_until, now));
		return G_SOURCE_REMOVE;
	}

	g_autofree char *what = blocker();
	note_held(what);
	if (what) {
		schedule(seconds_to_ms(ds.poll));
		return G_SOURCE_REMOVE;
	}

	// Starts at most once per off period, and only after every gate above has passed.
	if (ds.before_pending && !ds.before_proc)
		start_before_sleep();
	if (ds.before_proc && ds.before_deadline > now) {
		schedule(ms_until(ds.before_deadline, now));
		return G_SOURCE_REMOVE;
	}

	start_attempt();
	return G_SOURCE_REMOVE;
}
