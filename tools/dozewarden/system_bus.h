// The system bus: systemd's state and logind's shutdown notice.
#pragma once

#include <gio/gio.h>

// systemd's SystemState is "stopping". Any failure counts as not stopping.
// Safe from any thread: it uses only the shared system-bus connection.
gboolean system_stopping(GDBusConnection *bus);

// No attempt from now on (until PrepareForShutdown(false)).
void enter_shutdown(void);

guint subscribe_prepare_for_shutdown(GDBusConnection *bus);
