/*
 * Hooks Unix signals into the main loop: SIGTERM and SIGINT stop it, and SIGUSR1 logs the screen
 * state, what holds the system awake and any hold time left after a wake.
 */
#include "signals.h"

#include "blockers.h"
#include "daemon_state.h"

#include <csignal>
#include <glib-unix.h>

static gboolean on_quit(gpointer)
{
	g_main_loop_quit(ds.main_loop);
	return G_SOURCE_REMOVE;
}

static gboolean on_usr1(gpointer)
{
	g_autofree char *what = blocker();
	const char *screen = ds.screen_off ? "off"
			     : !ds.session_bus ? "unknown (no session)"
					       : "on";
	g_autofree char *rest = nullptr;
	// hold_until is in monotonic microseconds; for example, 2500000 left is logged as 2.5 s more,
	// and a hold that has ended adds nothing.
	gint64 left = ds.hold_until - g_get_monotonic_time();
	if (left >= 1)
		rest = g_strdup_printf(", held after a wake for %.1f s more",
				       static_cast<double>(left) / 1000000.0);
	g_message("screen %s, %s%s%s", screen, what ? "held by " : "nothing holds it",
		  what ? what : "", rest ? rest : "");
	return G_SOURCE_CONTINUE;
}

void add_signal_sources(void)
{
	g_unix_signal_add(SIGTERM, on_quit, nullptr);
	g_unix_signal_add(SIGINT, on_quit, nullptr);
	g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
}
