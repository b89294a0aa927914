// dozewarden: suspend the handset while the user's screen is off.
#include "config.h"
#include "daemon_state.h"
#include "session.h"
#include "signals.h"
#include "sleep_cycle.h"
#include "system_bus.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <sys/timerfd.h>
#include <unistd.h>

// One start-up line giving the settings in force once the key file, the kernel word and the
// options have all been applied.
static void log_summary(void)
{
	g_message("%s: %s %u s after the screen goes off, %u s awake after a wake (%u s after "
		  "Wi-Fi)%s%s%s%s",
		  ds.enabled ? "on" : "OFF", ds.deep ? "deep sleep" : "sleep", ds.delay,
		  ds.wake_hold, ds.wifi_hold,
		  ds.aod_clock ? ", AOD clock alarm every minute (hour with the panel's clock)" : "",
		  ds.before_sleep ? ", first running " : "", ds.before_sleep ? ds.before_sleep : "",
		  ds.test_end ? ", test run" : "");
}

int main(int argc, char **argv)
{
	setlocale(LC_ALL, "");
	Options opts{};
	g_autoptr(GError) err = nullptr;
	// Exit status 2 means a bad command line; 1 means the system bus or the alarm clock is
	// missing.
	if (!parse_options(&argc, &argv, &opts, &err)) {
		g_printerr("%s\n", err->message);
		return 2;
	}
	if (opts.verbose)
		g_log_set_debug_enabled(TRUE);

	// Each later layer overrides the earlier ones, so the command line has the last word over the
	// kernel word and the key file.
	load_config(DOZEWARDEN_CONF);
	apply_kernel_word();
	apply_options(&opts);
	g_free(opts.state);

	ds.system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
	if (!ds.system_bus) {
		g_printerr("system bus: %s\n", err->message);
		return 1;
	}
	// A CLOCK_REALTIME_ALARM timer wakes the system from suspend. TFD_NONBLOCK lets alarm_fired
	// read it without blocking when it has not expired.
	ds.alarm_fd = timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK);
	if (ds.alarm_fd < 0) {
		g_printerr("CLOCK_REALTIME_ALARM: %s\n", g_strerror(errno));
		return 1;
	}

	ds.main_loop = g_main_loop_new(nullptr, FALSE);
	add_signal_sources();
	guint shutdown_sub = subscribe_prepare_for_shutdown(ds.system_bus);

	// A daemon started during shutdown would have missed the PrepareForShutdown notice, so systemd
	// is asked once. The subscription is made first so that no notice falls in the gap, and it may
	// already have set shutting_down.
	if (system_stopping(ds.system_bus) && !ds.shutting_down)
		enter_shutdown();

	log_summary();

	// Checked once now, then every poll seconds. The timeout stays because session_check returns
	// G_SOURCE_CONTINUE on every path.
	session_check(nullptr);
	guint poll_source = g_timeout_add_seconds(ds.poll, session_check, nullptr);

	g_main_loop_run(ds.main_loop);

	// Counting the screen as on bumps generation, cancels the attempt timer and runs a pending
	// after_sleep before teardown.
	if (ds.session_bus) {
		drop_session_bus();
		set_screen_off(FALSE);
	}

	g_source_remove(poll_source);
	cancel_try();
	g_dbus_connection_signal_unsubscribe(ds.system_bus, shutdown_sub);
	if (ds.sess_connecting)
		g_cancellable_cancel(ds.sess_connecting);
	g_clear_object(&ds.sess_connecting);
	g_clear_object(&ds.before_proc);
	g_clear_pointer(&ds.main_loop, g_main_loop_unref);
	g_clear_object(&ds.system_bus);
	close(ds.alarm_fd);
	g_free(ds.before_sleep);
	g_free(ds.after_sleep);
	g_free(ds.held);
	g_strfreev(ds.deep_hook);
	return 0;
}
