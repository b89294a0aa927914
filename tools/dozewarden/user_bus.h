// A connection to a user's own session bus, made safely from a root daemon.
#pragma once

#include <gio/gio.h>

// Connect to "unix:path=/run/user/UID/bus" without blocking the caller:
// the socket must belong to uid, the connect runs under the user's effective
// uid, gid and groups (a switch of a few syscalls, back to root at once), the
// peer must be the user's, and the authentication and Hello run off the main
// loop, bounded to 2000 ms in all. An error's message may carry the bus's
// own words, unescaped.
void user_bus_connect(guint32 uid, GCancellable *cancellable, GAsyncReadyCallback callback,
		      gpointer user_data);
GDBusConnection *user_bus_connect_finish(GAsyncResult *result, GError **error);
