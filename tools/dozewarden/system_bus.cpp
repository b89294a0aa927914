/*
 * Tracks shutdown. system_stopping asks systemd synchronously whether it is stopping, and the
 * PrepareForShutdown handler sets or clears shutting_down. enter_shutdown removes the attempt
 * timer, and a cancelled shutdown restarts attempts when the screen is off and no worker is busy.
 */
#include "system_bus.h"

#include "daemon_state.h"
#include "sleep_cycle.h"

#include <cstring>

gboolean system_stopping(GDBusConnection *bus)
{
	// A 1 s limit, since sleep_thread calls this right before it writes the sleep state.
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
		bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
		"org.freedesktop.DBus.Properties", "Get",
		g_variant_new("(ss)", "org.freedesktop.systemd1.Manager", "SystemState"),
		G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
	if (!reply)
		return FALSE;
	g_autoptr(GVariant) v = nullptr;
	g_variant_get(reply, "(v)", &v);
	return g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) &&
	       strcmp(g_variant_get_string(v, nullptr), "stopping") == 0;
}

void enter_shutdown(void)
{
	ds.shutting_down = TRUE;
	cancel_try();
	g_message("the system is shutting down: no more sleeps");
}

static void on_prepare_for_shutdown(GDBusConnection *, const char *, const char *, const char *,
				    const char *, GVariant *params, gpointer)
{
	if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)")))
		return;
	gboolean start;
	g_variant_get(params, "(b)", &start);
	// TRUE announces a shutdown; FALSE means an announced one was cancelled.
	if (start) {
		if (!ds.shutting_down)
			enter_shutdown();
		return;
	}
	if (ds.shutting_down) {
		g_message("shutdown cancelled: sleeping again");
		ds.shutting_down = FALSE;
	}
	if (ds.screen_off && !ds.busy)
		schedule(0);
}

guint subscribe_prepare_for_shutdown(GDBusConnection *bus)
{
	return g_dbus_connection_signal_subscribe(
		bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
		"PrepareForShutdown", "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
		on_prepare_for_shutdown, nullptr, nullptr);
}
